/*
 * Builds a SHORE solver whose ODF must stay non-negative, and runs it per voxel. The constraint
 * matrix C = B·T maps SHORE coefficients to ODF amplitudes: T converts them to SH of order lmax,
 * and B evaluates that SH on each odf8 hemisphere vertex. Solving delegates to IclsSolver, then
 * recomputes the residual from the design and packs FitDiagnostics.
 */
#include "core/shore/icls.hpp"

#include <span>

#include "core/shore/odf.hpp"
#include "zvf/sh/basis.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel {

Result<ShoreIclsSolver> ShoreIclsSolver::create(const Eigen::MatrixXd& a, const ShoreBasis& basis, std::uint32_t lmax,
                                                IclsOptions options) {
  const Eigen::MatrixXd t = shore_to_tournier_sh_matrix(basis, lmax);
  const auto& vertices = zvf::odf8_vertices_ras();
  // The span takes the first kOdf8Hemisphere vertices, so C gets one row per hemisphere direction.
  const std::span<const zvf::Vec3f> hemisphere(vertices.data(), zvf::kOdf8Hemisphere);
  const Eigen::MatrixXd b = zvf::sh2amp_cart(hemisphere, lmax).cast<double>();
  auto c = std::make_shared<const Eigen::MatrixXd>(b * t);
  auto icls = IclsSolver::create_with_ridge(a, std::move(c), options, std::nullopt);
  if (!icls) return fail(icls.error());
  ShoreIclsSolver s(std::move(*icls));
  s.n_constraint_dirs_ = zvf::kOdf8Hemisphere;
  s.lmax_ = lmax;
  return s;
}

FitDiagnostics ShoreIclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws,
                                           Eigen::Ref<Eigen::VectorXd> residual) const {
  const IclsResult r = icls_.solve_into(y, ws);
  // The residual is model minus data, A·x − y, with x left in ws.x by the ICLS solve.
  residual.noalias() = icls_.design() * ws.x;
  residual -= y;
  FitDiagnostics d;
  d.residual_l2 = residual.norm();
  // Alpha 0 and kind 3 mark this fit in the per-voxel diagnostics as the non-negative solver
  // rather than an L1 or L2 fit.
  d.alpha = 0.0;
  d.iterations = static_cast<std::uint32_t>(r.iterations);
  d.regularization_kind = 3;
  d.converged = r.converged;
  return d;
}

SolverFit ShoreIclsSolver::solve(const Eigen::VectorXd& y, IclsWorkspace& ws) const {
  // Sized to the design's row count (one per measurement); it is scratch and is discarded after
  // the call.
  Eigen::VectorXd residual(icls_.design().rows());
  const FitDiagnostics d = solve_into(y, ws, residual);
  return {ws.x, d};
}

}  // namespace vistrel

// The SHORE fit whose ODF is constrained to be non-negative on the odf8 hemisphere.
#pragma once

#include <cstdint>

#include "core/shore/basis.hpp"
#include "core/solver/icls.hpp"
#include "core/solver/solver.hpp"

namespace vistrel {

class ShoreIclsSolver {
 public:
  // lmax: the SH order of the constraint ODF (the largest even number <= radial_order in the fit).
  static Result<ShoreIclsSolver> create(const Eigen::MatrixXd& a, const ShoreBasis& basis, std::uint32_t lmax,
                                        IclsOptions options);

  // Coefficients land in ws.x; `residual` (N) is scratch.
  FitDiagnostics solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws,
                            Eigen::Ref<Eigen::VectorXd> residual) const;
  SolverFit solve(const Eigen::VectorXd& y, IclsWorkspace& ws) const;

  IclsWorkspace workspace() const { return IclsWorkspace::create(icls_.n_coeffs(), icls_.n_constraints()); }
  const IclsSolver& icls() const { return icls_; }
  std::size_t n_constraint_dirs() const { return n_constraint_dirs_; }
  std::uint32_t lmax() const { return lmax_; }

 private:
  explicit ShoreIclsSolver(IclsSolver s) : icls_(std::move(s)) {}
  IclsSolver icls_;
  std::size_t n_constraint_dirs_ = 0;
  std::uint32_t lmax_ = 0;
};

}  // namespace vistrel

/*
 * Turns the alpha-selection options into an AlphaStrategy and resolves it for one signal with a
 * FISTA solver. Fixed uses the given alpha, and alpha_ratio scales alpha_max. path_bic fits a
 * log-spaced path and keeps the lowest BIC. l2_anchored keeps the first path fit whose squared
 * residual stays within (1 + slack) times that of a Tikhonov reference. resolve rejects the
 * anchored strategy; resolve_with_l2_ref accepts every strategy.
 */
#include "core/solver/alpha.hpp"

#include <stdexcept>
#include <string>

#include "zvf/format.hpp"

namespace vistrel {
namespace {

AlphaFit zero_result(Eigen::Index k) {
  AlphaFit f;
  f.coefficients = Eigen::VectorXd::Zero(k);
  f.converged = true;
  return f;
}

AlphaFit from_fit(SolverFit&& fit, std::size_t n) {
  AlphaFit f;
  // BIC is computed while fit.first still holds the coefficients, before they are moved out below.
  f.bic = bic(fit.second.residual_l2, nonzero_count(fit.first), n);
  f.coefficients = std::move(fit.first);
  f.alpha = fit.second.alpha;
  f.residual_l2 = fit.second.residual_l2;
  f.iterations = fit.second.iterations;
  f.converged = fit.second.converged;
  return f;
}

}  // namespace

std::size_t nonzero_count(const Eigen::VectorXd& x) {
  std::size_t df = 0;
  // Only exact zeros are excluded, so the count serves as the degrees of freedom of the sparse
  // fit.
  for (Eigen::Index j = 0; j < x.size(); ++j) df += x[j] != 0.0;
  return df;
}

Result<AlphaStrategy> build_alpha_strategy(AlphaMode mode, std::uint64_t path_n_alphas, std::optional<double> path_eps,
                                           double alpha, double alpha_ratio, double slack) {
  // Holds the checks shared by the two path modes; the default eps differs, 0.001 for path_bic and
  // 1e-4 for l2_anchored.
  auto path = [&](double default_eps) -> Result<std::pair<std::uint64_t, double>> {
    if (path_n_alphas < 2)
      return fail(VistrelError::other("--path-n-alphas must be \u2265 2, got " + std::to_string(path_n_alphas)));
    const double eps = path_eps.value_or(default_eps);
    // The negated form also rejects NaN, which fails every comparison.
    if (!(eps > 0.0 && eps < 1.0)) return fail(VistrelError::other("--path-eps must lie in (0, 1), got " + zvf::fmt_float(eps)));
    return std::pair{path_n_alphas, eps};
  };
  switch (mode) {
    case AlphaMode::fixed: return AlphaStrategy{AlphaFixed{alpha}};
    case AlphaMode::alpha_ratio:
      if (!(alpha_ratio > 0.0 && alpha_ratio < 1.0))
        return fail(VistrelError::other("--alpha-ratio must lie in (0, 1), got " + zvf::fmt_float(alpha_ratio)));
      return AlphaStrategy{AlphaRatio{alpha_ratio}};
    case AlphaMode::path_bic: {
      auto p = path(0.001);
      if (!p) return fail(p.error());
      return AlphaStrategy{PathBic{p->first, p->second}};
    }
    case AlphaMode::l2_anchored: {
      auto p = path(1e-4);
      if (!p) return fail(p.error());
      if (!(slack >= 0.0)) return fail(VistrelError::other("--slack must be \u2265 0, got " + zvf::fmt_float(slack)));
      return AlphaStrategy{PathL2Anchored{slack, p->first, p->second}};
    }
  }
  // Reached only for a value outside the four listed modes.
  throw std::logic_error("unknown alpha mode");
}

AlphaFit resolve(const AlphaStrategy& strategy, FistaSolver& solver, const Eigen::MatrixXd& a, const Eigen::VectorXd& y) {
  const std::size_t n = static_cast<std::size_t>(a.rows());
  if (const auto* f = std::get_if<AlphaFixed>(&strategy)) {
    solver.set_alpha(f->alpha);
    return from_fit(solver.fit(y), n);
  }
  if (const auto* r = std::get_if<AlphaRatio>(&strategy)) {
    const double amax = alpha_max(a, y);
    // A zero alpha_max yields all-zero coefficients reported as converged, without calling the
    // solver.
    if (amax == 0.0) return zero_result(a.cols());
    solver.set_alpha(r->ratio * amax);
    return from_fit(solver.fit(y), n);
  }
  if (const auto* p = std::get_if<PathBic>(&strategy)) {
    const double amax = alpha_max(a, y);
    if (amax == 0.0) return zero_result(a.cols());
    const auto alphas = log_path(p->n, amax, p->eps);
    auto fits = solver.fit_path(y, alphas);
    std::size_t best = 0;
    double best_bic = 0.0;
    for (std::size_t i = 0; i < fits.size(); ++i) {
      const double b = bic(fits[i].second.residual_l2, nonzero_count(fits[i].first), n);
      // Strict < keeps the earliest fit among equal BICs.
      if (i == 0 || b < best_bic) {
        best = i;
        best_bic = b;
      }
    }
    return from_fit(std::move(fits[best]), n);
  }
  throw std::logic_error(
      "AlphaStrategy::PathL2Anchored requires a Tikhonov reference; call resolve_with_l2_ref(..) instead of resolve(..)");
}

AlphaFit resolve_with_l2_ref(const AlphaStrategy& strategy, FistaSolver& solver, const Eigen::MatrixXd& a,
                             const Eigen::VectorXd& y, const FitDiagnostics& l2_ref) {
  const auto* p = std::get_if<PathL2Anchored>(&strategy);
  if (!p) return resolve(strategy, solver, a, y);
  const std::size_t n = static_cast<std::size_t>(a.rows());
  const double amax = alpha_max(a, y);
  // Here the zero result is reported as not converged, unlike in resolve.
  if (amax == 0.0) {
    AlphaFit z = zero_result(a.cols());
    z.converged = false;
    return z;
  }
  const auto alphas = log_path(p->n, amax, p->eps);
  auto fits = solver.fit_path(y, alphas);
  // Example: slack 0.1 and a reference residual of 2 give 4.4, so a fit with residual 2.05
  // (squared 4.2025) qualifies.
  const double budget = (p->slack + 1.0) * (l2_ref.residual_l2 * l2_ref.residual_l2);
  // Returns the first fit in path order that is within budget.
  for (auto& f : fits)
    if (budget >= f.second.residual_l2 * f.second.residual_l2) return from_fit(std::move(f), n);
  // When no fit is within budget, the one with the smallest residual wins, the earliest on ties.
  std::size_t best = 0;
  for (std::size_t i = 1; i < fits.size(); ++i)
    if (fits[i].second.residual_l2 * fits[i].second.residual_l2 <
        fits[best].second.residual_l2 * fits[best].second.residual_l2)
      best = i;
  return from_fit(std::move(fits[best]), n);
}

}  // namespace vistrel

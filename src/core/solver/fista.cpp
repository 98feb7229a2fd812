/*
 * Solves the L1-regularised least-squares fit with FISTA at a fixed step of 1/L, where create
 * takes L = sigma_max^2 / N from an SVD of the design matrix. fit_with_warm_start alternates a
 * gradient step, a soft threshold and a momentum update until the relative step falls below tol or
 * max_iter is reached. fit_path runs a path by overwriting alpha_ and starting each point from the
 * previous solution. alpha_max, log_path and bic supply the alpha grid and the criterion used to
 * choose among path points.
 */
#include "core/solver/fista.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/SVD>

#include "core/cancel.hpp"
#include "zvf/ndarray.hpp"

namespace vistrel {

Result<FistaSolver> FistaSolver::create(const Eigen::MatrixXd& a, std::uint32_t max_iter, bool non_negative,
                                        double alpha0, double tol) {
  if (a.size() == 0) return fail(VistrelError::other("FISTA needs a non-empty design matrix"));
  FistaSolver s;
  s.a_ = std::make_shared<const Eigen::MatrixXd>(a);
  s.at_ = std::make_shared<const Eigen::MatrixXd>(a.transpose());
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(a);
  double sigma_max = 0.0;
  for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) {
    const double sv = svd.singularValues()[i];
    if (!std::isnan(sv) && sv > sigma_max) sigma_max = sv;
  }
  s.inv_n_ = 1.0 / static_cast<double>(a.rows());
  // The floor keeps 1/lc_ finite when every singular value is zero or NaN.
  s.lc_ = std::max(sigma_max * sigma_max * s.inv_n_, std::numeric_limits<double>::epsilon());
  s.alpha_ = std::max(alpha0, 1e-12);
  s.tol_ = tol;
  s.max_iter_ = max_iter;
  s.non_negative_ = non_negative;
  return s;
}

SolverFit FistaSolver::fit_with_warm_start(const Eigen::VectorXd& y, const Eigen::VectorXd* start) const {
  const Eigen::MatrixXd& a = *a_;
  const Eigen::MatrixXd& at = *at_;
  const Eigen::Index k = a.cols();
  Eigen::VectorXd x_prev = start && start->size() == k ? *start : Eigen::VectorXd::Zero(k);
  Eigen::VectorXd v = x_prev, x = x_prev, v_next(k), r(a.rows()), g(k);
  double t = 1.0;
  std::uint32_t iters = 0;
  bool converged = false;
  // The threshold in step units: with tau = 0.1, an entry of 0.25 becomes 0.15 and one of 0.05
  // becomes 0.
  const double tau = alpha_ / lc_;
  const double inv_lc = 1.0 / lc_;
  if (max_iter_ > 0) {
    for (;;) {
      r.noalias() = a * v;
      r -= y;
      g.noalias() = at * r;
      g *= inv_n_;
      // Scaling by 1/L turns x = v - g into a gradient step of length 1/L.
      g *= inv_lc;
      x = v - g;
      for (Eigen::Index j = 0; j < k; ++j) {
        const double xj = x[j];
        double s = xj > tau ? xj - tau : (xj < -tau ? xj + tau : 0.0);
        // The negated test also sends a NaN entry to zero.
        if (non_negative_ && !(s > 0.0)) s = 0.0;
        x[j] = s;
      }
      // From t = 1 this gives t_next of about 1.618, so the first momentum factor is 0.
      const double t_next = (std::sqrt(t * 4.0 * t + 1.0) + 1.0) * 0.5;
      v_next = x + ((t - 1.0) / t_next) * (x - x_prev);
      const double delta = (x - x_prev).norm();
      const double nu = std::max(x.norm(), 1e-12);
      ++iters;
      // The relative change is compared as tol > ratio, so a NaN ratio never counts as converged;
      // nu's floor avoids division by zero at x = 0.
      if (tol_ > delta / nu) {
        converged = true;
        break;
      }
      t = t_next;
      // Cancellation is polled only every 1024 iterations to keep the loop cheap.
      if (iters == max_iter_ || (iters % 1024 == 0 && cancel_requested())) break;
      x_prev = x;
      v = v_next;
    }
  }
  r.noalias() = a * x;
  r -= y;
  FitDiagnostics d;
  d.residual_l2 = r.norm();
  d.alpha = alpha_;
  d.iterations = iters;
  d.regularization_kind = 1;
  d.converged = converged;
  return {std::move(x), d};
}

std::vector<SolverFit> FistaSolver::fit_path(const Eigen::VectorXd& y, std::span<const double> alphas) {
  std::vector<SolverFit> out;
  out.reserve(alphas.size());
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    alpha_ = alphas[i];
    // The start pointer is read before push_back runs, and reserve keeps it valid.
    out.push_back(fit_with_warm_start(y, i == 0 ? nullptr : &out.back().first));
  }
  return out;
}

double alpha_max(const Eigen::MatrixXd& a, const Eigen::VectorXd& y) {
  if (a.rows() == 0) return 0.0;
  const Eigen::VectorXd aty = a.transpose() * y;
  double m = 0.0;
  for (Eigen::Index j = 0; j < aty.size(); ++j) {
    const double v = std::abs(aty[j]);
    if (!std::isnan(v) && v > m) m = v;
  }
  return m / static_cast<double>(a.rows());
}

void log_path_into(std::size_t n, double amax, double eps, std::vector<double>& out) {
  if (n < 2) throw std::logic_error("log_path requires n \u2265 2");
  if (!(amax > 0.0)) throw std::logic_error("log_path requires positive alpha_max");
  if (!(eps > 0.0 && eps < 1.0)) throw std::logic_error("log_path requires 0 < eps < 1");
  const double a = std::log(amax), b = std::log(eps * amax);
  zvf::resize_or_throw(out, n, "a regularisation path");
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::exp(a + (static_cast<double>(i) / static_cast<double>(n - 1)) * (b - a));
}

std::vector<double> log_path(std::size_t n, double amax, double eps) {
  std::vector<double> out;
  log_path_into(n, amax, eps, out);
  return out;
}

double bic(double residual_l2, std::size_t df, std::size_t n) {
  const double nn = static_cast<double>(n);
  // The DBL_MIN floor keeps the logarithm finite for an exact fit.
  return nn * std::log(std::max(residual_l2 * residual_l2, 2.2250738585072014e-308) / nn) +
         static_cast<double>(df) * std::log(nn);
}

}  // namespace vistrel

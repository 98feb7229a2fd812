// FISTA for the L1-regularised least-squares fit F(x) = ||A x - y||^2 / (2N) + alpha ||x||_1.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/solver/solver.hpp"

namespace vistrel {

class FistaSolver final : public Solver {
 public:
  // alpha0 is stored as max(alpha0, 1e-12). Fails on an empty design matrix.
  static Result<FistaSolver> create(const Eigen::MatrixXd& a, std::uint32_t max_iter, bool non_negative, double alpha0,
                                    double tol);

  // A start vector is used only when its length is K.
  SolverFit fit_with_warm_start(const Eigen::VectorXd& y, const Eigen::VectorXd* start) const;
  SolverFit fit(const Eigen::VectorXd& y) const override { return fit_with_warm_start(y, nullptr); }
  // One warm-started fit per alpha, in the given order; leaves the last alpha set.
  std::vector<SolverFit> fit_path(const Eigen::VectorXd& y, std::span<const double> alphas);

  double alpha() const { return alpha_; }
  void set_alpha(double a) { alpha_ = a; }
  double lipschitz() const { return lc_; }
  double tol() const { return tol_; }
  std::uint32_t max_iter() const { return max_iter_; }
  bool non_negative() const { return non_negative_; }
  const Eigen::MatrixXd& design() const { return *a_; }
  const Eigen::MatrixXd& design_t() const { return *at_; }

 private:
  std::shared_ptr<const Eigen::MatrixXd> a_, at_;
  double alpha_ = 0.0, tol_ = 0.0, lc_ = 0.0, inv_n_ = 0.0;
  std::uint32_t max_iter_ = 0;
  bool non_negative_ = false;
};

// max_j |(A^T y)_j| / N (NaN entries ignored); 0 when N = 0.
double alpha_max(const Eigen::MatrixXd& a, const Eigen::VectorXd& y);
// n values from alpha_max down to eps * alpha_max, geometrically.
std::vector<double> log_path(std::size_t n, double alpha_max, double eps);
// The same into a reused buffer.
void log_path_into(std::size_t n, double alpha_max, double eps, std::vector<double>& out);
// N ln(max(rho^2, DBL_MIN) / N) + df ln(N).
double bic(double residual_l2, std::size_t df, std::size_t n);

}  // namespace vistrel

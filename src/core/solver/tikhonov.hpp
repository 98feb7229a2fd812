// Regularised least squares with diagonal penalties (the SHORE L2 fit).
#pragma once

#include <span>

#include "core/error.hpp"
#include "core/solver/solver.hpp"

namespace vistrel {

class TikhonovSolver final : public Solver {
 public:
  // G = A^T A + lambda_n diag(radial) + lambda_l diag(angular); fails when G is not positive definite.
  static Result<TikhonovSolver> create(const Eigen::MatrixXd& a,
                                       const std::pair<Eigen::VectorXd, Eigen::VectorXd>& weights, double lambda_n,
                                       double lambda_l);

  SolverFit fit(const Eigen::VectorXd& y) const override;
  // Allocation-free form: x (K) receives the coefficients, residual (N) is scratch.
  FitDiagnostics fit_into(const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::Ref<Eigen::VectorXd> x,
                          Eigen::Ref<Eigen::VectorXd> residual) const;

  // The same fit for every column of y (N x B) at once: x (K x B), residual (N x B) and the residual
  // norms (B) are outputs. solve_columns computes x alone, the same x.
  void solve_columns(const Eigen::Ref<const Eigen::MatrixXd>& y, Eigen::Ref<Eigen::MatrixXd> x) const;
  void fit_columns(const Eigen::Ref<const Eigen::MatrixXd>& y, Eigen::Ref<Eigen::MatrixXd> x,
                   Eigen::Ref<Eigen::MatrixXd> residual, std::span<double> residual_l2) const;

  const Eigen::MatrixXd& design() const { return a_; }

 private:
  Eigen::MatrixXd a_, at_, l_;
};

}  // namespace vistrel

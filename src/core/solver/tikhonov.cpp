/*
 * Solves the penalised normal equations (A^T A + lambda_n diag(weights.first) + lambda_l
 * diag(weights.second)) x = A^T y for one signal or for a block of signals stored as columns.
 * create factors that matrix once into a lower Cholesky factor and keeps A and A^T beside it. Each
 * fit is then one product with A^T, two triangular solves with the stored factor, and one product
 * with A for the residual. Nothing in the object changes after create, so every fit reads the same
 * factor.
 */
#include "core/solver/tikhonov.hpp"

#include "core/solver/cholesky.hpp"

namespace vistrel {

Result<TikhonovSolver> TikhonovSolver::create(const Eigen::MatrixXd& a,
                                              const std::pair<Eigen::VectorXd, Eigen::VectorXd>& weights,
                                              double lambda_n, double lambda_l) {
  TikhonovSolver s;
  s.a_ = a;
  s.at_ = a.transpose();
  Eigen::MatrixXd g = s.at_ * a;
  // Both weight vectors need at least cols(A) entries, one penalty per coefficient on the
  // diagonal; with both lambdas zero G is plain A^T A.
  for (Eigen::Index j = 0; j < g.rows(); ++j) g(j, j) += lambda_n * weights.first[j];
  for (Eigen::Index j = 0; j < g.rows(); ++j) g(j, j) += lambda_l * weights.second[j];
  auto l = cholesky_lower(g);
  if (!l) return fail(VistrelError::fit("normal-equations matrix should be PD"));
  s.l_ = std::move(*l);
  return s;
}

FitDiagnostics TikhonovSolver::fit_into(const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::Ref<Eigen::VectorXd> x,
                                        Eigen::Ref<Eigen::VectorXd> residual) const {
  // x first holds the right-hand side A^T y, and the in-place solve overwrites it with the
  // coefficients, so x needs cols(A) entries.
  x.noalias() = at_ * y;
  cholesky_solve_in_place(l_, x);
  residual = y;
  residual.noalias() -= a_ * x;
  FitDiagnostics d;
  d.residual_l2 = residual.norm();
  d.alpha = 0.0;
  // A direct solve, so it counts as one iteration and always converged; alpha 0 and kind 2 follow
  // the FitDiagnostics legend.
  d.iterations = 1;
  d.regularization_kind = 2;
  d.converged = true;
  return d;
}

void TikhonovSolver::solve_columns(const Eigen::Ref<const Eigen::MatrixXd>& y, Eigen::Ref<Eigen::MatrixXd> x) const {
  x.noalias() = at_ * y;
  // L z = A^T y, then L^T x = z, for every column at once.
  l_.triangularView<Eigen::Lower>().solveInPlace(x);
  l_.transpose().triangularView<Eigen::Upper>().solveInPlace(x);
}

void TikhonovSolver::fit_columns(const Eigen::Ref<const Eigen::MatrixXd>& y, Eigen::Ref<Eigen::MatrixXd> x,
                                 Eigen::Ref<Eigen::MatrixXd> residual, std::span<double> residual_l2) const {
  solve_columns(y, x);
  residual = y;
  residual.noalias() -= a_ * x;
  // residual_l2 needs at least y.cols() entries.
  for (Eigen::Index c = 0; c < y.cols(); ++c) residual_l2[static_cast<std::size_t>(c)] = residual.col(c).norm();
}

SolverFit TikhonovSolver::fit(const Eigen::VectorXd& y) const {
  Eigen::VectorXd x(a_.cols()), r(a_.rows());
  const FitDiagnostics d = fit_into(y, x, r);
  return {std::move(x), d};
}

}  // namespace vistrel

#include "core/solver/cholesky.hpp"

#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

namespace vistrel {

std::optional<Eigen::MatrixXd> cholesky_lower(const Eigen::MatrixXd& m) {
  const Eigen::Index k = m.rows();
  if (m.cols() != k) return std::nullopt;
  Eigen::LLT<Eigen::MatrixXd> llt(m);
  if (llt.info() != Eigen::Success) return std::nullopt;
  Eigen::MatrixXd l = llt.matrixL();
  // Each pivot is judged against its own diagonal entry: what is left of m(i, i) once the earlier
  // columns are projected out. A strongly regularised entry next to small ones is no reason to fail.
  const double rel = static_cast<double>(k) * std::numeric_limits<double>::epsilon();
  for (Eigen::Index i = 0; i < k; ++i) {
    const double p = l(i, i) * l(i, i);
    if (!(p > rel * std::abs(m(i, i))) || !std::isfinite(p)) return std::nullopt;
  }
  return l;
}

void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::Ref<Eigen::VectorXd> b) {
  l.triangularView<Eigen::Lower>().solveInPlace(b);
  l.transpose().triangularView<Eigen::Upper>().solveInPlace(b);
}

}  // namespace vistrel

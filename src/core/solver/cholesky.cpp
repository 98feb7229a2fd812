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
  double max_diag = 0.0;
  for (Eigen::Index i = 0; i < k; ++i) max_diag = std::max(max_diag, std::abs(m(i, i)));
  const double floor = static_cast<double>(k) * std::numeric_limits<double>::epsilon() * max_diag;
  for (Eigen::Index i = 0; i < k; ++i) {
    const double p = l(i, i) * l(i, i);
    if (!(p > floor) || !std::isfinite(p)) return std::nullopt;
  }
  return l;
}

void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::Ref<Eigen::VectorXd> b) {
  l.triangularView<Eigen::Lower>().solveInPlace(b);
  l.transpose().triangularView<Eigen::Upper>().solveInPlace(b);
}

}  // namespace vistrel

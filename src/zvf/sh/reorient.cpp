/*
 * Builds the K x K matrix that re-expresses SH coefficients under a linear map of directions, and
 * applies such a matrix to rows of coefficients in place. sh_reorient_matrix lays out a spiral
 * point set u, maps each point by M and normalises it to v, evaluates the source basis at v and
 * the target basis at u, and solves the least-squares normal equations by Cholesky. Its row-major
 * result is the `x` that apply_sh_matrix_rows takes, with the same k.
 */
#include "zvf/sh/reorient.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Cholesky>

#include "zvf/sh/basis.hpp"

namespace vistrel::zvf {

ZvfResult<std::vector<double>> sh_reorient_matrix(unsigned lmax, std::string_view source, std::string_view target,
                                                  bool full_basis, const std::array<double, 9>& m) {
  // Both names are resolved with the same lmax and full_basis, so a size mismatch means the two
  // conventions count coefficients differently.
  auto src = basis_kind_from_dipy_name(source, lmax, full_basis);
  if (!src) return zvf_fail(src.error());
  auto dst = basis_kind_from_dipy_name(target, lmax, full_basis);
  if (!dst) return zvf_fail(dst.error());
  const std::size_t k = src->ncoeffs();
  if (dst->ncoeffs() != k)
    return zvf_fail(ZvfError::format("SH bases " + std::string(source) + " and " + std::string(target) +
                                     " differ in size at lmax " + std::to_string(lmax)));
  // At least 600 samples, and four per coefficient beyond that, keep the fit well overdetermined:
  // k = 45 gives 600, k = 200 gives 800.
  const std::size_t n = std::max<std::size_t>(4 * k, 600);
  constexpr double kGolden = 2.399963229728653;
  std::vector<Vec3f> u(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // z is the centre of band i of n equal bands from +1 down to -1 (n = 600, i = 0 gives z = 1 -
    // 1/600), and r is the radius of that ring.
    const double z = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    const double r = std::sqrt(1.0 - z * z);
    const double a = static_cast<double>(i) * kGolden;
    u[i] = {static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)), static_cast<float>(z)};
    double w[3];
    for (int row = 0; row < 3; ++row)
      w[row] = m[3 * row] * u[i][0] + m[3 * row + 1] * u[i][1] + m[3 * row + 2] * u[i][2];
    const double norm = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // The negated test also rejects a NaN norm; a sample that M sends to (near) zero length has no
    // direction, so the whole fit fails.
    if (!(norm > 2.220446049250313e-16)) return zvf_fail(ZvfError::format("SH reorientation matrix is singular"));
    v[i] = {static_cast<float>(w[0] / norm), static_cast<float>(w[1] / norm), static_cast<float>(w[2] / norm)};
  }
  // Row i of bs is the source basis at M u_i and row i of bt is the target basis at u_i, cast to
  // double for the solve.
  const Eigen::MatrixXd bs = src->matrix(v).cast<double>();
  const Eigen::MatrixXd bt = dst->matrix(u).cast<double>();
  const Eigen::MatrixXd normal = bt.transpose() * bt;
  // LLT needs a positive definite normal matrix and fails when the target basis columns are
  // linearly dependent on these samples.
  Eigen::LLT<Eigen::MatrixXd> llt(normal);
  if (llt.info() != Eigen::Success) return zvf_fail(ZvfError::format("SH reorientation fit is ill-conditioned"));
  // x = (bt^T bt)^-1 bt^T bs, so bt x approximates bs column by column: target coefficients x c
  // reproduce the source values at M u.
  const Eigen::MatrixXd x = llt.solve(bt.transpose() * bs);
  std::vector<double> out(k * k);
  // Eigen's MatrixXd is column-major, so the result is copied element by element into row-major
  // order.
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) out[i * k + j] = x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  return out;
}

void apply_sh_matrix_rows(std::span<const double> x, std::span<float> rows, std::size_t k) {
  // The k == 0 branch avoids a modulo by zero; with k = 0 both spans must be empty.
  if (x.size() != k * k || (k ? rows.size() % k : rows.size()) != 0)
    throw std::logic_error("apply_sh_matrix_rows: matrix or row length does not match the coefficient count");
  if (k == 0) return;
  using RowMajorXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using RowMajorXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto n = static_cast<Eigen::Index>(rows.size() / k), kk = static_cast<Eigen::Index>(k);
  const Eigen::Map<const RowMajorXd> xm(x.data(), kk, kk);
  // Blocks of rows in doubles: the products run as matrix products, the memory stays small.
  constexpr Eigen::Index kBlock = 1024;
  // One block's worth of buffers is reused for every block; a short last block uses only
  // topRows(m).
  RowMajorXd in(std::min(n, kBlock), kk), out(std::min(n, kBlock), kk);
  for (Eigen::Index start = 0; start < n; start += kBlock) {
    const Eigen::Index m = std::min(kBlock, n - start);
    Eigen::Map<RowMajorXf> block(rows.data() + start * kk, m, kk);
    in.topRows(m) = block.cast<double>();
    // Each row c, as a row vector, becomes c X^T, which is (X c)^T.
    out.topRows(m).noalias() = in.topRows(m) * xm.transpose();
    // The results are rounded back to float into the caller's rows.
    block = out.topRows(m).cast<float>();
  }
}

}  // namespace vistrel::zvf

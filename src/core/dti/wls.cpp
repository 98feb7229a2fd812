#include "core/dti/wls.hpp"

#include <cmath>

namespace vistrel {

DesignMatrix build_design_matrix(std::span<const double> bvals, std::span<const std::array<double, 3>> bvecs) {
  const Eigen::Index n = static_cast<Eigen::Index>(bvals.size());
  DesignMatrix x(n, 7);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double b = bvals[i];
    const auto& [gx, gy, gz] = bvecs[i];
    x(i, 0) = 1.0;
    x(i, 1) = -b * gx * gx;
    x(i, 2) = -b * gy * gy;
    x(i, 3) = -b * gz * gz;
    x(i, 4) = -2.0 * b * gx * gy;
    x(i, 5) = -2.0 * b * gx * gz;
    x(i, 6) = -2.0 * b * gy * gz;
  }
  return x;
}

WlsDesign::WlsDesign(DesignMatrix x) : x_(std::move(x)), packed_(Eigen::VectorXd::Zero(x_.rows() * kStride)) {
  for (Eigen::Index i = 0; i < x_.rows(); ++i) {
    double* row = packed_.data() + i * kStride;
    int p = 0;
    for (int a = 0; a < 7; ++a)
      for (int b = a; b < 7; ++b, ++p) row[p] = x_(i, a) * x_(i, b);
    for (int a = 0; a < 7; ++a) row[kRowOffset + a] = x_(i, a);
  }
}

namespace {

// Regularises the diagonal of the packed upper triangle and solves A beta = c with the square-root
// free Cholesky factorisation A = L D L^T (L unit lower triangular). A is positive definite exactly
// when every pivot d_j is positive; a pivot that is not a finite positive number fails, and so does
// a solution that is not finite. Every loop is unrolled, so the whole factorisation stays in registers.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) std::optional<Vector7d>
regularised_cholesky_solve(const double* upper, const double* c) {
  double a[7][7];  // lower triangle of A, overwritten by L below the diagonal
  #pragma GCC unroll 8
  for (int r = 0, p = 0; r < 7; ++r)
    #pragma GCC unroll 8
    for (int col = r; col < 7; ++col, ++p) a[col][r] = upper[p];
  double d[7], inv[7];
  #pragma GCC unroll 8
  for (int j = 0; j < 7; ++j) {
    const double dj0 = a[j][j];
    a[j][j] = (dj0 == 0.0 || std::isnan(dj0)) ? 1e-12 : dj0 + std::abs(dj0) * 1e-12;
  }
  #pragma GCC unroll 8
  for (int j = 0; j < 7; ++j) {
    double v[7];
    double dj = a[j][j];
    #pragma GCC unroll 8
    for (int k = 0; k < j; ++k) {
      v[k] = a[j][k] * d[k];
      dj -= a[j][k] * v[k];
    }
    if (!(dj > 0.0) || !std::isfinite(dj)) return std::nullopt;
    d[j] = dj;
    inv[j] = 1.0 / dj;
    #pragma GCC unroll 8
    for (int i = j + 1; i < 7; ++i) {
      double t = a[i][j];
      #pragma GCC unroll 8
      for (int k = 0; k < j; ++k) t -= a[i][k] * v[k];
      a[i][j] = t * inv[j];
    }
  }
  double z[7];
  #pragma GCC unroll 8
  for (int i = 0; i < 7; ++i) {
    double t = c[i];
    #pragma GCC unroll 8
    for (int k = 0; k < i; ++k) t -= a[i][k] * z[k];
    z[i] = t;
  }
  Vector7d beta;
  #pragma GCC unroll 8
  for (int i = 6; i >= 0; --i) {
    double t = z[i] * inv[i];
    #pragma GCC unroll 8
    for (int k = i + 1; k < 7; ++k) t -= a[k][i] * beta(k);
    beta(i) = t;
  }
  // Non-finite data (the log of a non-positive signal when the clamp allows it) makes no solution.
  if (!beta.allFinite()) return std::nullopt;
  return beta;
}

// upper += sum_i w_i products_i and xy += sum_i w_i y_i x_i over the packed rows, even and odd rows
// in separate sums (independent dependency chains) that are added at the end.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void accumulate_normal_equations(
    const double* __restrict row, std::size_t n, const double* __restrict w, const double* __restrict y,
    double* __restrict upper, double* __restrict xy) {
  constexpr std::size_t kS = WlsDesign::kStride, kR = WlsDesign::kRowOffset;
  double a0[kR] = {}, a1[kR] = {}, c0[8] = {}, c1[8] = {};
  std::size_t i = 0;
  for (; i + 1 < n; i += 2, row += 2 * kS) {
    const double w0 = w[i], w1 = w[i + 1];
    const double wy0 = w0 * y[i], wy1 = w1 * y[i + 1];
    for (std::size_t p = 0; p < kR; ++p) a0[p] += w0 * row[p];
    for (std::size_t p = 0; p < 8; ++p) c0[p] += wy0 * row[kR + p];
    for (std::size_t p = 0; p < kR; ++p) a1[p] += w1 * row[kS + p];
    for (std::size_t p = 0; p < 8; ++p) c1[p] += wy1 * row[kS + kR + p];
  }
  if (i < n) {
    const double w0 = w[i], wy0 = w0 * y[i];
    for (std::size_t p = 0; p < kR; ++p) a0[p] += w0 * row[p];
    for (std::size_t p = 0; p < 8; ++p) c0[p] += wy0 * row[kR + p];
  }
  for (std::size_t p = 0; p < 28; ++p) upper[p] = a0[p] + a1[p];
  for (std::size_t p = 0; p < 8; ++p) xy[p] = c0[p] + c1[p];
}

}  // namespace

std::optional<Vector7d> solve_wls(const WlsDesign& design, const Eigen::Ref<const Eigen::VectorXd>& y,
                                  const Eigen::Ref<const Eigen::VectorXd>& w) {
  double upper[28];
  double xy[8];
  accumulate_normal_equations(design.packed(), design.rows(), w.data(), y.data(), upper, xy);
  return regularised_cholesky_solve(upper, xy);
}

}  // namespace vistrel

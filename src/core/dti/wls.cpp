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
    for (int a = 0; a < 7; ++a) row[28 + a] = x_(i, a);
  }
}

namespace {

// Regularises the diagonal of the packed upper triangle, factorises A = U^T U and solves A beta = c.
// Fails on any pivot that is not a finite positive number.
std::optional<Vector7d> regularised_cholesky_solve(const double* upper, const double* c) {
  double u[7][7];
  for (int r = 0, p = 0; r < 7; ++r)
    for (int col = r; col < 7; ++col, ++p) u[r][col] = upper[p];
  for (int i = 0; i < 7; ++i) {
    const double d = u[i][i];
    u[i][i] = (d == 0.0 || std::isnan(d)) ? 1e-12 : d + std::abs(d) * 1e-12;
  }
  double inv[7];
  for (int j = 0; j < 7; ++j) {
    double s = u[j][j];
    for (int k = 0; k < j; ++k) s -= u[k][j] * u[k][j];
    if (!(s > 0.0) || !std::isfinite(s)) return std::nullopt;
    const double ujj = std::sqrt(s);
    u[j][j] = ujj;
    inv[j] = 1.0 / ujj;
    for (int i = j + 1; i < 7; ++i) {
      double t = u[j][i];
      for (int k = 0; k < j; ++k) t -= u[k][j] * u[k][i];
      u[j][i] = t * inv[j];
    }
  }
  double z[7];
  for (int i = 0; i < 7; ++i) {
    double t = c[i];
    for (int k = 0; k < i; ++k) t -= u[k][i] * z[k];
    z[i] = t * inv[i];
  }
  Vector7d beta;
  for (int i = 6; i >= 0; --i) {
    double t = z[i];
    for (int k = i + 1; k < 7; ++k) t -= u[i][k] * beta(k);
    beta(i) = t * inv[i];
  }
  return beta;
}

// upper += sum_i w_i products_i and xy += sum_i w_i y_i x_i over the packed rows. The sums run over
// i in order for every entry, so the result does not depend on how the entries are vectorised.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void accumulate_normal_equations(
    const double* row, std::size_t n, const double* w, const double* y, double* upper, double* xy) {
  double a[28] = {};
  double c[8] = {};
  for (std::size_t i = 0; i < n; ++i, row += WlsDesign::kStride) {
    const double wi = w[i];
    const double wy = wi * y[i];
    for (int p = 0; p < 28; ++p) a[p] += wi * row[p];
    for (int p = 0; p < 8; ++p) c[p] += wy * row[28 + p];
  }
  for (int p = 0; p < 28; ++p) upper[p] = a[p];
  for (int p = 0; p < 8; ++p) xy[p] = c[p];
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

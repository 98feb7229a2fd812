// The log-linear tensor design and its weighted least-squares solve.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <span>

#include <Eigen/Core>

namespace vistrel {

using Vector7d = Eigen::Matrix<double, 7, 1>;
using DesignMatrix = Eigen::Matrix<double, Eigen::Dynamic, 7>;

// Row i: [1, -b x^2, -b y^2, -b z^2, -2b x y, -2b x z, -2b y z] with b = bvals[i] and (x, y, z) =
// bvecs[i] as stored. The parameter order is ln S0, Dxx, Dyy, Dzz, Dxy, Dxz, Dyz.
DesignMatrix build_design_matrix(std::span<const double> bvals, std::span<const std::array<double, 3>> bvecs);

// X together with, per row, the products X[i,a]*X[i,b] (a <= b) and the row itself, laid out so
// that X^T diag(w) X and X^T (w y) accumulate in one pass over the volumes. Built once per call and
// shared read-only.
class WlsDesign {
 public:
  static constexpr std::size_t kStride = 40;  // 28 products, 4 zeros, 7 row entries, 1 zero
  static constexpr std::size_t kRowOffset = 32;

  explicit WlsDesign(DesignMatrix x);
  const DesignMatrix& x() const { return x_; }
  std::size_t rows() const { return static_cast<std::size_t>(x_.rows()); }
  // Row i starts at i * kStride: products of the upper triangle in row-major order, then X[i, 0..6]
  // at kRowOffset (both parts start on a 64-byte boundary of the row).
  const double* packed() const { return packed_.data(); }

 private:
  DesignMatrix x_;
  Eigen::VectorXd packed_;
};

// Where the row weights come from: given (w), or the Geman-McClure weights w_i = rho_i base_i with
// rho_i = (s2 / (r_i^2 + s2))^2, formed block by block and stored to rho.
struct RowWeights {
  const double* w = nullptr;
  const double* r = nullptr;
  const double* base = nullptr;
  double s2 = 0.0;
  double* rho = nullptr;
};

namespace wls_kernels {
// The sums of the normal equations over the packed rows of a design with n rows: upper (28 values,
// the upper triangle of X^T W X row by row) and xy (8 values, X^T W y and a zero), with the weights
// of `src`. One build per instruction set (x86-64-v4, x86-64-v3, baseline); the solves run the best
// one the processor has. Each build may only run on a processor with its instruction set.
#if VISTREL_SIMD_X86
void accumulate_v4(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                   double* xy);
void accumulate_v3(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                   double* xy);
#endif
void accumulate_base(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                     double* xy);
}  // namespace wls_kernels

namespace wls_kernels {
// Regularises the diagonal of the packed upper triangle (28 values) of A, each entry d raised to
// d + |d| 1e-12 (exactly 1e-12 when d is zero or NaN), and solves A beta = c (7 values) with the
// square-root free Cholesky factorisation A = L D L^T (L unit lower triangular). A is positive
// definite exactly when every pivot is positive; true when every pivot is a finite positive number
// and the solution is finite (`ok` 1, else 0). T is double, or simd::Lanes<L> for L independent
// systems in the lanes, each lane computed with the same expressions as the double form (conditions
// select values, as integer masks of the full width would not stay in vector registers).
// Every loop is unrolled, so the whole factorisation stays in registers.
template <class T>
[[gnu::always_inline]] inline void regularised_cholesky_solve(const T* upper, const T* c, T* beta, T& ok) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  T a[7][7];  // lower triangle of A, overwritten by L below the diagonal
#pragma GCC unroll 8
  for (int r = 0, p = 0; r < 7; ++r)
#pragma GCC unroll 8
    for (int col = r; col < 7; ++col, ++p) a[col][r] = upper[p];
  T d[7], inv[7];
#pragma GCC unroll 8
  for (int j = 0; j < 7; ++j) {
    const T dj0 = a[j][j];
    const T mag = dj0 < 0.0 ? -dj0 : dj0;
    const T raised = dj0 + mag * 1e-12;
    a[j][j] = dj0 == 0.0 ? T{} + 1e-12 : (dj0 != dj0 ? T{} + 1e-12 : raised);
  }
  const T zero{};
  ok = zero + 1.0;
#pragma GCC unroll 8
  for (int j = 0; j < 7; ++j) {
    T v[7];
    T dj = a[j][j];
#pragma GCC unroll 8
    for (int k = 0; k < j; ++k) {
      v[k] = a[j][k] * d[k];
      dj -= a[j][k] * v[k];
    }
    ok = dj > 0.0 ? ok : zero;
    ok = dj < inf ? ok : zero;
    d[j] = dj;
    inv[j] = 1.0 / dj;
#pragma GCC unroll 8
    for (int i = j + 1; i < 7; ++i) {
      T t = a[i][j];
#pragma GCC unroll 8
      for (int k = 0; k < j; ++k) t -= a[i][k] * v[k];
      a[i][j] = t * inv[j];
    }
  }
  T z[7];
#pragma GCC unroll 8
  for (int i = 0; i < 7; ++i) {
    T t = c[i];
#pragma GCC unroll 8
    for (int k = 0; k < i; ++k) t -= a[i][k] * z[k];
    z[i] = t;
  }
#pragma GCC unroll 8
  for (int i = 6; i >= 0; --i) {
    T t = z[i] * inv[i];
#pragma GCC unroll 8
    for (int k = i + 1; k < 7; ++k) t -= a[k][i] * beta[k];
    beta[i] = t;
    // Non-finite data (the log of a non-positive signal when the clamp allows it) makes no solution.
    ok = t - t == 0.0 ? ok : zero;
  }
}
}  // namespace wls_kernels

// beta minimising sum w_i (y_i - X_i beta)^2: the normal equations with every diagonal entry d
// raised to d + |d| 1e-12 (exactly 1e-12 when d is zero or NaN), solved by Cholesky. Nothing when
// the regularised matrix is not positive definite (or not finite) or the solution is not finite.
// y and w have N entries.
std::optional<Vector7d> solve_wls(const WlsDesign& design, const Eigen::Ref<const Eigen::VectorXd>& y,
                                  const Eigen::Ref<const Eigen::VectorXd>& w);

// The same solve with the Geman-McClure weights w_i = rho_i base_i, rho_i = (s2 / (r_i^2 + s2))^2,
// formed while the normal equations accumulate; rho_i is stored to `rho`. All arrays have N entries.
std::optional<Vector7d> solve_wls_robust(const WlsDesign& design, const double* y, const double* base,
                                         const double* r, double s2, double* rho);

}  // namespace vistrel

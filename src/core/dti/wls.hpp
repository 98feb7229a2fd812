// The log-linear tensor design and its weighted least-squares solve.
#pragma once

#include <array>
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
void accumulate_v4(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                   double* xy);
void accumulate_v3(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                   double* xy);
void accumulate_base(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                     double* xy);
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

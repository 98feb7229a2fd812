// The robust (RESTORE-style) tensor fit of one voxel: iteratively reweighted log-linear least
// squares with Geman-McClure weights scaled by a robust noise estimate.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include <Eigen/Core>

#include "core/dti/wls.hpp"

namespace vistrel {

struct DtiOptions {
  std::uint64_t max_iter = 50;     // reweighting iterations (0: plain weighted fit)
  double tol = 1e-6;               // relative change of the six tensor entries that ends the fit
  double outlier_threshold = 0.04; // a final robust weight below this marks an outlier
  double min_signal = 1e-6;        // lower clamp of the signal before the logarithm
};

struct DtiVoxelResult {
  // Rows (Dxx, Dxy, Dxz), (Dxy, Dyy, Dyz), (Dxz, Dyz, Dzz).
  std::array<std::array<double, 3>, 3> tensor{};
  double s0 = 0.0;
  double fa = 0.0;
  double md = 0.0;
  std::array<double, 3> eigenvalues{};          // l1 >= l2 >= l3
  std::array<double, 3> principal_direction{};  // unit eigenvector of l1, sign as returned
  std::uint32_t outliers = 0;
  std::uint32_t volumes = 0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

// The per-task buffers of the voxel fit (N entries each), reused from voxel to voxel.
struct RestoreWorkspace {
  explicit RestoreWorkspace(std::size_t n);
  Eigen::VectorXd signal;  // the voxel's signal; the volume fit fills it
  Eigen::VectorXd y;       // log of the clamped signal
  Eigen::VectorXd base;    // clamped signal squared
  Eigen::VectorXd rho;     // robust weights
  Eigen::VectorXd r;       // residuals
  Eigen::VectorXd abs_r;   // |residuals|, reordered while selecting the median
  Eigen::VectorXd select;  // second buffer of the median selection
};

// The k-th smallest of a[0..n) (k < n, no NaN), the value a full ascending sort would put at index
// k. `a` and `t` (n entries each) are both overwritten. Quickselect whose partitions are free of
// branches and of store-to-load dependencies: each pass copies the range from one buffer into the
// other, smaller values from the bottom up and the others from the top down (residual magnitudes
// are unordered, so a branching partition would mispredict on almost every element). A finite
// `hint` near the answer (the previous iteration's median) is tried as the first pivot.
double kth_smallest(double* a, double* t, std::size_t n, std::size_t k,
                    double hint = std::numeric_limits<double>::quiet_NaN());

// Where the magnitudes |r| lie relative to a pivot h: how many are below h and how many at or
// above it (the two add up to less than N when a magnitude or h is NaN), the largest below h and
// the smallest at or above it.
struct PivotSplit {
  std::size_t below = 0, at_or_above = 0;
  double largest_below = -std::numeric_limits<double>::infinity();
  double smallest_at_or_above = std::numeric_limits<double>::infinity();
};

namespace restore_kernels {
// r = y - X beta and |r| (N entries each) for the column-major N x 7 matrix x, and the split of
// |r| at h. One build per instruction set (x86-64-v4, x86-64-v3, baseline); the fit runs the best
// one the processor has. Each build may only run on a processor with its instruction set.
PivotSplit log_residuals_v4(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                            double* abs_r, double h);
PivotSplit log_residuals_v3(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                            double* abs_r, double h);
PivotSplit log_residuals_base(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                              double* abs_r, double h);
}  // namespace restore_kernels

// Fits one voxel; `signal` holds its N values. A failed weighted solve gives the failed result
// (every value 0, volumes N); so does N = 0.
DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options,
                                 RestoreWorkspace& ws);
// Convenience form with its own buffers.
DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options);

}  // namespace vistrel

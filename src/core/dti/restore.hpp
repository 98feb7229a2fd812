// The robust (RESTORE-style) tensor fit of one voxel: iteratively reweighted log-linear least
// squares with Geman-McClure weights scaled by a robust noise estimate.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/dti/wls.hpp"
#include "core/simd.hpp"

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

// The widest lane count of any kernel set (core/simd.hpp).
inline constexpr std::size_t kRestoreMaxLanes = 8;

// The state of the voxels in the lanes of the fit: the series of each lane side by side (entry i of
// lane l at i * L + l, L the kernel set's lane count) and the per-lane values the kernels read and
// write.
struct RestoreLanes {
  std::size_t n = 0;
  const double* x = nullptr;       // the column-major N x 7 design
  const double* packed = nullptr;  // WlsDesign::packed()
  double *y = nullptr, *base = nullptr, *r = nullptr, *abs_r = nullptr, *rho = nullptr, *w = nullptr,
         *wy = nullptr;
  double beta[7 * kRestoreMaxLanes] = {};  // the current parameters, entry j of lane l at j * L + l
  double next[7 * kRestoreMaxLanes] = {};  // the parameters of the latest solve
  double h[kRestoreMaxLanes] = {};         // the pivot of the split of |r| (the previous median)
  double s2[kRestoreMaxLanes] = {};        // the squared noise scale of the robust weights
  double fresh[kRestoreMaxLanes] = {};     // 1: the lane's voxel has had no solve yet (weights: base)
  std::int64_t below[kRestoreMaxLanes] = {}, at_or_above[kRestoreMaxLanes] = {};
  double largest_below[kRestoreMaxLanes] = {}, smallest_at_or_above[kRestoreMaxLanes] = {};
};

// The per-task buffers of the fit, reused from voxel to voxel; they grow to the series length.
struct RestoreWorkspace {
  explicit RestoreWorkspace(std::size_t n);
  void reserve(std::size_t n);
  std::vector<double> signal;  // one voxel's series as it is loaded into a lane
  std::vector<double> lanes;   // the seven lane-ordered series of RestoreLanes
  std::vector<double> column;  // one lane's |r| while its median is selected
  std::vector<double> select;  // second buffer of that selection
  RestoreLanes block;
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


// A voxel's series: fetch(v, out) writes the N values of voxel v to out.
class SignalFetch {
 public:
  template <class F>
  SignalFetch(const F& f)  // NOLINT: a view of any callable, like a function reference
      : ctx_(&f), call_([](const void* c, std::size_t v, double* out) { (*static_cast<const F*>(c))(v, out); }) {}
  void operator()(std::size_t v, double* out) const { call_(ctx_, v, out); }

 private:
  const void* ctx_;
  void (*call_)(const void*, std::size_t, double*);
};

// Fits voxels 0 .. count-1 into out[0 .. count-1], several at a time in the lanes of the widest
// vector registers; each voxel keeps its own iteration count and stopping rule, and its result does
// not depend on which voxels share its lanes. A failed weighted solve gives the failed result
// (every value 0, volumes N); so does N = 0. When the job is cancelled no further voxel starts.
// `set` chooses the kernel set (the processor must support it); the sets with fused multiply-add
// give identical bytes, the portable set differs from them only by rounding.
void fit_voxels_restore(std::size_t count, SignalFetch fetch, const WlsDesign& design, const DtiOptions& options,
                        RestoreWorkspace& ws, DtiVoxelResult* out, simd::Level set = simd::level());

// Fits one voxel; `signal` holds its N values.
DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options,
                                 RestoreWorkspace& ws);
// Convenience form with its own buffers.
DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options);

}  // namespace vistrel

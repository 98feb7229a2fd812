#include "core/dti/restore.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "core/cancel.hpp"
#include "core/simd.hpp"

namespace vistrel {

RestoreWorkspace::RestoreWorkspace(std::size_t n) { reserve(n); }

void RestoreWorkspace::reserve(std::size_t n) {
  if (n <= signal.size() && !lanes.empty()) return;
  signal.resize(n);
  column.resize(n);
  select.resize(n);
  lanes.assign(7 * n * kRestoreMaxLanes + 1, 0.0);  // never empty
}

namespace {

DtiVoxelResult failed_result(std::size_t n) {
  DtiVoxelResult out;
  out.volumes = static_cast<std::uint32_t>(n);
  return out;
}

// Tensor, S0, eigen-decomposition and the scalars derived from the final parameters.
void describe_tensor(const Vector7d& beta, DtiVoxelResult& out) {
  const double dxx = beta(1), dyy = beta(2), dzz = beta(3), dxy = beta(4), dxz = beta(5), dyz = beta(6);
  out.s0 = std::exp(beta(0));
  out.tensor = {{{dxx, dxy, dxz}, {dxy, dyy, dyz}, {dxz, dyz, dzz}}};

  Eigen::Matrix3d t;
  t << dxx, dxy, dxz, dxy, dyy, dyz, dxz, dyz, dzz;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(t);
  const Eigen::Vector3d& e = es.eigenvalues();
  // Descending order; among equal values the lower decomposition index ranks higher.
  std::array<int, 3> idx{0, 1, 2};
  for (int i = 1; i < 3; ++i)
    for (int j = i; j > 0 && e(idx[j]) > e(idx[j - 1]); --j) std::swap(idx[j], idx[j - 1]);
  const double l1 = e(idx[0]), l2 = e(idx[1]), l3 = e(idx[2]);
  out.eigenvalues = {l1, l2, l3};
  const Eigen::Vector3d v = es.eigenvectors().col(idx[0]);
  out.principal_direction = {v(0), v(1), v(2)};

  const double md = (l1 + l2 + l3) / 3.0;
  const double num = 1.5 * ((l1 - md) * (l1 - md) + (l2 - md) * (l2 - md) + (l3 - md) * (l3 - md));
  const double den = std::max(l1 * l1 + l2 * l2 + l3 * l3, 1e-30);
  const double fa = std::sqrt(num / den);
  out.md = md;
  out.fa = fa > 1.0 ? 1.0 : fa;  // NaN stays NaN
}

}  // namespace

namespace restore_kernels {
namespace {

// r = y - X beta and |r| in every lane, and the split of each lane's |r| at its pivot h. Each lane
// sums the fit in the order of the columns of X.
template <std::size_t L>
[[gnu::always_inline]] inline void split_lanes(RestoreLanes& b) {
  using V = simd::Lanes<L>;
  const std::size_t n = b.n;
  const double* __restrict x = b.x;
  const double* __restrict y = b.y;
  double* __restrict r = b.r;
  double* __restrict abs_r = b.abs_r;
  V beta[7], h;
  for (std::size_t j = 0; j < 7; ++j) simd::load<L>(beta[j], b.beta + j * L);
  simd::load<L>(h, b.h);
  // Counts as float64 lanes, selections by value: integer masks of the full width would not stay
  // in vector registers.
  const V one = V{} + 1.0, zero{};
  V below{}, above{};
  V lo = V{} - std::numeric_limits<double>::infinity();
  V hi = V{} + std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    V fit = x[i] * beta[0];
#pragma GCC unroll 8
    for (std::size_t j = 1; j < 7; ++j) fit += x[j * n + i] * beta[j];
    V yv;
    simd::load<L>(yv, y + i * L);
    const V d = yv - fit;
    simd::store<L>(r + i * L, d);
    const V a = d < 0.0 ? -d : d;
    simd::store<L>(abs_r + i * L, a);
    below += a < h ? one : zero;
    above += a >= h ? one : zero;
    const V cb = a < h ? a : lo, ca = a >= h ? a : hi;
    lo = cb > lo ? cb : lo;
    hi = ca < hi ? ca : hi;
  }
  for (std::size_t l = 0; l < L; ++l) {
    b.below[l] = static_cast<std::int64_t>(below[l]);
    b.at_or_above[l] = static_cast<std::int64_t>(above[l]);
    b.largest_below[l] = lo[l];
    b.smallest_at_or_above[l] = hi[l];
  }
}

// out[g] (g < G) = the sum over the rows i of weight_i * value_i[g], with value_i = row + i * stride
// of the packed design and weight_i the lane vector at w + i * L; even and odd rows are summed
// separately (independent dependency chains) and added at the end.
template <std::size_t L, std::size_t G>
[[gnu::always_inline]] inline void weighted_sums(const double* __restrict row, std::size_t n,
                                                 const double* __restrict w, simd::Lanes<L>* out) {
  using V = simd::Lanes<L>;
  constexpr std::size_t kS = WlsDesign::kStride;
  V acc0[G] = {}, acc1[G] = {};
  std::size_t i = 0;
  for (; i + 1 < n; i += 2, row += 2 * kS) {
    V w0, w1;
    simd::load<L>(w0, w + i * L);
    simd::load<L>(w1, w + (i + 1) * L);
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
      acc0[g] += w0 * row[g];
      acc1[g] += w1 * row[kS + g];
    }
  }
  if (i < n) {
    V w0;
    simd::load<L>(w0, w + i * L);
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) acc0[g] += w0 * row[g];
  }
#pragma GCC unroll 16
  for (std::size_t g = 0; g < G; ++g) out[g] = acc0[g] + acc1[g];
}

// The weights, the normal equations (as WlsDesign lays them out: 28 products of the upper triangle,
// then the row) and their solve, for every lane.
template <std::size_t L>
[[gnu::always_inline]] inline unsigned solve_lanes(RestoreLanes& b) {
  using V = simd::Lanes<L>;
  const std::size_t n = b.n;
  V s2, fresh;
  simd::load<L>(s2, b.s2);
  simd::load<L>(fresh, b.fresh);
  for (std::size_t i = 0; i < n; ++i) {
    V rv, bv, yv;
    simd::load<L>(rv, b.r + i * L);
    simd::load<L>(bv, b.base + i * L);
    simd::load<L>(yv, b.y + i * L);
    const V g = s2 / (rv * rv + s2);
    const V rho = fresh != 0.0 ? V{} + 1.0 : g * g;
    simd::store<L>(b.rho + i * L, rho);
    const V w = rho * bv;
    simd::store<L>(b.w + i * L, w);
    simd::store<L>(b.wy + i * L, w * yv);
  }
  // Groups of products small enough for their sums to stay in registers.
  constexpr std::size_t kG = L >= 8 ? 14 : 7;
  V upper[28], xy[7];
  [&]<std::size_t... P>(std::index_sequence<P...>) {
    (weighted_sums<L, kG>(b.packed + P * kG, n, b.w, upper + P * kG), ...);
  }(std::make_index_sequence<28 / kG>{});
  weighted_sums<L, 7>(b.packed + WlsDesign::kRowOffset, n, b.wy, xy);
  V beta[7];
  V ok;
  wls_kernels::regularised_cholesky_solve(upper, xy, beta, ok);
  for (std::size_t j = 0; j < 7; ++j) simd::store<L>(b.next + j * L, beta[j]);
  unsigned bits = 0;
  for (std::size_t l = 0; l < L; ++l) bits |= ok[l] != 0.0 ? 1u << l : 0u;
  return bits;
}

struct Split {
  template <class Set>
  [[gnu::always_inline]] static void run(RestoreLanes& b) {
    split_lanes<Set::kLanes>(b);
  }
};
struct Solve {
  template <class Set>
  [[gnu::always_inline]] static unsigned run(RestoreLanes& b) {
    return solve_lanes<Set::kLanes>(b);
  }
};

// The builds of both kernels for one kernel set.
struct LaneKernels {
  void (*split)(RestoreLanes&);
  unsigned (*solve)(RestoreLanes&);
  std::size_t lanes;
};
template <class Set>
LaneKernels kernels_for() {
  return {&simd::Entry<Split, Set, void(RestoreLanes&)>::call, &simd::Entry<Solve, Set, unsigned(RestoreLanes&)>::call,
          Set::kLanes};
}
LaneKernels kernels(simd::Level set) {
#if VISTREL_SIMD_X86
  if (set == simd::Level::avx512) return kernels_for<simd::Avx512>();
  if (set == simd::Level::avx2) return kernels_for<simd::Avx2>();
#endif
  return kernels_for<simd::Portable>();
}

}  // namespace
}  // namespace restore_kernels

namespace {

// The (j+1)-th smallest of key(a[0..n)) for j < 4 (no NaN key), in one pass over a short sorted
// list of the best keys so far.
template <class Key>
double smallest_keyed(const double* a, std::size_t n, std::size_t j, Key key, std::size_t stride = 1) {
  double best[4];
  std::size_t filled = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const double v = key(a[q * stride]);
    if (filled == j + 1 && !(v < best[j])) continue;
    std::size_t m = filled < j + 1 ? filled++ : j;
    for (; m > 0 && best[m - 1] > v; --m) best[m] = best[m - 1];
    best[m] = v;
  }
  return best[j];
}

// The median (the value at index n / 2 of the ascending order) of the magnitudes |r|, entry i at
// abs_r[i * stride], from their split at the previous median h. When the middle rank lies within a
// few ranks of the split, one pass over the side that holds it finds it; otherwise the magnitudes
// are copied to `column` and selected afresh (with h as the first pivot); `select` is the second
// buffer of that selection (n entries each).
double median_from_split(const double* abs_r, std::size_t stride, double* column, double* select, std::size_t n,
                         double h, const PivotSplit& s) {
  const std::size_t k = n / 2;
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (s.below + s.at_or_above == n) {  // no NaN: every magnitude lies on one side
    if (s.below == k) return s.smallest_at_or_above;
    if (s.below == k + 1) return s.largest_below;
    if (s.below > k + 1 && s.below - k <= 4)  // the (below - k)-th largest below h
      return -smallest_keyed(abs_r, n, s.below - k - 1, [h](double v) { return v < h ? -v : inf; }, stride);
    if (s.below < k && k - s.below <= 3)  // the (k - below + 1)-th smallest at or above h
      return smallest_keyed(abs_r, n, k - s.below, [h](double v) { return v >= h ? v : inf; }, stride);
  }
  for (std::size_t i = 0; i < n; ++i) column[i] = abs_r[i * stride];
  return kth_smallest(column, select, n, k, h);
}

}  // namespace

double kth_smallest(double* a, double* t, std::size_t n, std::size_t k, double hint) {
  std::size_t lo = 0, hi = n;
  // Moves a[lo, hi) into t[lo, hi) with the values `below` the pivot first; returns their end.
  auto split = [&](auto below) {
    std::size_t low = lo, top = hi;
    for (std::size_t j = lo; j < hi; ++j) {
      const double v = a[j];
      const bool b = below(v);
      t[low] = v;
      t[top - 1] = v;
      low += b ? 1 : 0;
      top -= b ? 0 : 1;
    }
    std::swap(a, t);
    return low;
  };
  // The (j+1)-th smallest (or largest) of a[lo, hi) for a small j.
  auto nearest = [&](std::size_t j, bool largest) {
    if (largest) return -smallest_keyed(a + lo, hi - lo, j, [](double v) { return -v; });
    return smallest_keyed(a + lo, hi - lo, j, [](double v) { return v; });
  };
  if (std::isfinite(hint)) {
    // A pivot close to the answer (the previous iteration's median) usually leaves it within a few
    // ranks of the split.
    const std::size_t mid = split([hint](double v) { return v < hint; });
    if (k >= mid && k - mid < 4) {
      lo = mid;
      return nearest(k - mid, false);
    }
    if (k < mid && mid - 1 - k < 4) {
      hi = mid;
      return nearest(mid - 1 - k, true);
    }
    if (k < mid) hi = mid;
    else lo = mid;
  }
  while (hi - lo > 16) {
    const double p0 = a[lo], p1 = a[lo + (hi - lo) / 2], p2 = a[hi - 1];
    const double pivot = std::max(std::min(p0, p1), std::min(std::max(p0, p1), p2));
    const std::size_t mid = split([pivot](double v) { return v < pivot; });
    if (k < mid) {
      hi = mid;
    } else if (mid > lo) {
      lo = mid;
    } else {
      // The pivot is the smallest value of the range: split off the values equal to it.
      const std::size_t eq = split([pivot](double v) { return v <= pivot; });
      if (k < eq) return pivot;
      if (eq == lo) break;  // a NaN pivot orders nothing: finish by insertion sort
      lo = eq;
    }
  }
  for (std::size_t j = lo + 1; j < hi; ++j) {
    const double v = a[j];
    std::size_t m = j;
    for (; m > lo && a[m - 1] > v; --m) a[m] = a[m - 1];
    a[m] = v;
  }
  return a[k];
}

void fit_voxels_restore(std::size_t count, SignalFetch fetch, const WlsDesign& design, const DtiOptions& options,
                        RestoreWorkspace& ws, DtiVoxelResult* out, simd::Level set) {
  const std::size_t n = design.rows();
  if (n == 0) {
    for (std::size_t v = 0; v < count; ++v) out[v] = failed_result(0);
    return;
  }
  ws.reserve(n);
  const restore_kernels::LaneKernels kernels = restore_kernels::kernels(set);
  const std::size_t lanes = kernels.lanes;
  RestoreLanes& b = ws.block;
  b.n = n;
  double* p = ws.lanes.data();
  for (double** buffer : {&b.y, &b.base, &b.r, &b.abs_r, &b.rho, &b.w, &b.wy}) {
    *buffer = p;
    p += n * lanes;
  }
  b.x = design.x().data();
  b.packed = design.packed();
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Lane {
    std::size_t voxel = kNone;
    std::uint64_t iterations = 0;  // wide: max_iter is a 64-bit count
  };
  Lane lane[kRestoreMaxLanes];
  auto param = [&](const double* p, std::size_t l) {
    Vector7d v;
    for (std::size_t j = 0; j < 7; ++j) v(static_cast<Eigen::Index>(j)) = p[j * lanes + l];
    return v;
  };

  // Puts the next voxel into lane l: the log of its clamped signal, and the squared signal as the
  // weights of its first solve.
  std::size_t next = 0, active = 0;
  auto start = [&](std::size_t l) {
    lane[l].voxel = kNone;
    if (next == count || cancel_requested()) return;
    const std::size_t v = next++;
    fetch(v, ws.signal.data());
    for (std::size_t i = 0; i < n; ++i) {
      const double x = ws.signal[i];
      const double s = (std::isnan(x) || x < options.min_signal) ? options.min_signal : x;
      b.y[i * lanes + l] = std::log(s);
      b.base[i * lanes + l] = s * s;
    }
    b.fresh[l] = 1.0;
    b.h[l] = std::numeric_limits<double>::quiet_NaN();
    b.s2[l] = 1.0;
    lane[l] = {v, 0};
    ++active;
  };
  auto finish = [&](std::size_t l, bool converged) {
    DtiVoxelResult& o = out[lane[l].voxel];
    o = DtiVoxelResult{};
    describe_tensor(param(b.beta, l), o);
    std::uint32_t outliers = 0;
    for (std::size_t i = 0; i < n; ++i) outliers += b.rho[i * lanes + l] < options.outlier_threshold ? 1u : 0u;
    o.outliers = outliers;
    o.volumes = static_cast<std::uint32_t>(n);
    o.iterations = static_cast<std::uint32_t>(std::min<std::uint64_t>(lane[l].iterations, UINT32_MAX));
    o.converged = converged;
    --active;
    start(l);
  };

  for (std::size_t l = 0; l < lanes; ++l) start(l);
  while (active > 0) {
    // The previous median splits the new magnitudes; once the fit settles the middle rank lies
    // right beside the split, and the split's extremes give the median.
    kernels.split(b);
    for (std::size_t l = 0; l < lanes; ++l) {
      if (lane[l].voxel == kNone || b.fresh[l] != 0.0) continue;
      const PivotSplit s{static_cast<std::size_t>(b.below[l]), static_cast<std::size_t>(b.at_or_above[l]),
                         b.largest_below[l], b.smallest_at_or_above[l]};
      const double m = median_from_split(b.abs_r + l, lanes, ws.column.data(), ws.select.data(), n, b.h[l], s);
      b.h[l] = m;
      const double sigma = std::max(1.4826 * m, 1e-10);
      b.s2[l] = sigma * sigma;
    }
    const unsigned ok = kernels.solve(b);
    for (std::size_t l = 0; l < lanes; ++l) {
      Lane& ln = lane[l];
      if (ln.voxel == kNone) continue;
      if ((ok >> l & 1u) == 0) {
        out[ln.voxel] = failed_result(n);
        --active;
        start(l);
        continue;
      }
      bool converged = false;
      if (b.fresh[l] != 0.0) {
        b.fresh[l] = 0.0;
      } else {
        ++ln.iterations;
        const Vector7d was = param(b.beta, l), now = param(b.next, l);
        converged = (now.tail<6>() - was.tail<6>()).norm() / std::max(now.tail<6>().norm(), 1e-12) < options.tol;
      }
      for (std::size_t j = 0; j < 7; ++j) b.beta[j * lanes + l] = b.next[j * lanes + l];
      if (converged || !(ln.iterations < options.max_iter && !(ln.iterations % 64 == 63 && cancel_requested())))
        finish(l, converged);
    }
  }
}

DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options,
                                 RestoreWorkspace& ws) {
  if (design.rows() != signal.size())
    throw std::logic_error("tensor fit: signal length differs from the design's rows");
  DtiVoxelResult out;
  fit_voxels_restore(
      1, [&](std::size_t, double* dst) { std::copy(signal.begin(), signal.end(), dst); }, design, options, ws, &out);
  return out;
}

DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options) {
  RestoreWorkspace ws(signal.size());
  return fit_voxel_restore(signal, design, options, ws);
}

}  // namespace vistrel

#include "core/dti/restore.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Eigenvalues>

#include "core/cancel.hpp"
#include "core/dti/simd.hpp"

namespace vistrel {

RestoreWorkspace::RestoreWorkspace(std::size_t n)
    : signal(n), y(n), base(n), rho(n), r(n), abs_r(n), select(n) {}

namespace {

Eigen::Index ni_of(std::size_t n) { return static_cast<Eigen::Index>(n); }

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

// r = y - X beta and |r| for the column-major N x 7 matrix x, together with the split of |r| at h.
// Each lane sums the fit in the same order as the scalar code, so every element is computed alike.
// A last partial block is done as the final full block of the range, whose lanes already covered
// are recomputed (to the same values) but not counted again.
template <std::size_t L>
[[gnu::always_inline]] inline PivotSplit log_residuals_kernel(const double* __restrict x, std::size_t n,
                                                              const double* __restrict beta_in,
                                                              const double* __restrict y, double* __restrict r,
                                                              double* __restrict abs_r, double h) {
  using V = simd::Lanes<L>;
  using M = simd::Mask<L>;
  double beta[7];
  for (std::size_t j = 0; j < 7; ++j) beta[j] = beta_in[j];
  M below{}, above{};
  V lo = V{} - std::numeric_limits<double>::infinity();
  V hi = V{} + std::numeric_limits<double>::infinity();
  const V hv = V{} + h;
  auto block = [&](std::size_t i, const M& counted) {
    V v, fit;
    simd::load<L>(v, x + i);
    fit = v * beta[0];
    for (std::size_t j = 1; j < 7; ++j) {
      simd::load<L>(v, x + j * n + i);
      fit += v * beta[j];
    }
    simd::load<L>(v, y + i);
    const V d = v - fit;
    simd::store<L>(r + i, d);
    const V a = d < 0.0 ? -d : d;
    simd::store<L>(abs_r + i, a);
    const M b = counted & (a < hv), t = counted & (a >= hv);
    below -= b;
    above -= t;
    const V cb = b ? a : lo, ca = t ? a : hi;
    lo = cb > lo ? cb : lo;
    hi = ca < hi ? ca : hi;
  };
  const M all = M{} - 1;
  std::size_t i = 0;
  for (; i + L <= n; i += L) block(i, all);
  if (i < n && n >= L) {
    M lane;
    for (std::size_t q = 0; q < L; ++q) lane[q] = static_cast<long>(q);
    const std::size_t start = n - L;
    block(start, lane >= static_cast<long>(i - start));
    i = n;
  }
  PivotSplit s;
  for (std::size_t q = 0; q < L; ++q) {
    s.below += static_cast<std::size_t>(below[q]);
    s.at_or_above += static_cast<std::size_t>(above[q]);
    s.largest_below = std::max(s.largest_below, lo[q]);
    s.smallest_at_or_above = std::min(s.smallest_at_or_above, hi[q]);
  }
  for (; i < n; ++i) {
    double fit = x[i] * beta[0];
    for (std::size_t j = 1; j < 7; ++j) fit += x[j * n + i] * beta[j];
    const double d = y[i] - fit;
    r[i] = d;
    const double a = d < 0.0 ? -d : d;
    abs_r[i] = a;
    if (a < h) {
      ++s.below;
      s.largest_below = std::max(s.largest_below, a);
    } else if (a >= h) {
      ++s.at_or_above;
      s.smallest_at_or_above = std::min(s.smallest_at_or_above, a);
    }
  }
  return s;
}

}  // namespace

__attribute__((target("arch=x86-64-v4"))) PivotSplit log_residuals_v4(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                                                     double* abs_r, double h) {
  return log_residuals_kernel<8>(x, n, beta, y, r, abs_r, h);
}
__attribute__((target("arch=x86-64-v3"))) PivotSplit log_residuals_v3(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                                                     double* abs_r, double h) {
  return log_residuals_kernel<4>(x, n, beta, y, r, abs_r, h);
}
PivotSplit log_residuals_base(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                              double* abs_r, double h) {
  return log_residuals_kernel<2>(x, n, beta, y, r, abs_r, h);
}

}  // namespace restore_kernels

namespace {

PivotSplit log_residuals(const double* x, std::size_t n, const double* beta, const double* y, double* r,
                         double* abs_r, double h) {
  using namespace restore_kernels;
  static const auto kernel = simd::pick(&log_residuals_v4, &log_residuals_v3, &log_residuals_base);
  return kernel(x, n, beta, y, r, abs_r, h);
}

// The (j+1)-th smallest of key(a[0..n)) for j < 4 (no NaN key), in one pass over a short sorted
// list of the best keys so far.
template <class Key>
double smallest_keyed(const double* a, std::size_t n, std::size_t j, Key key) {
  double best[4];
  std::size_t filled = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const double v = key(a[q]);
    if (filled == j + 1 && !(v < best[j])) continue;
    std::size_t m = filled < j + 1 ? filled++ : j;
    for (; m > 0 && best[m - 1] > v; --m) best[m] = best[m - 1];
    best[m] = v;
  }
  return best[j];
}

// The median (the value at index n / 2 of the ascending order) of the magnitudes |r| = abs_r, from
// their split at the previous median h. When the middle rank lies within a few ranks of the split,
// one pass over the side that holds it finds it; otherwise it is selected afresh (with h as the
// first pivot).
double median_from_split(double* abs_r, double* select, std::size_t n, double h, const PivotSplit& s) {
  const std::size_t k = n / 2;
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (s.below + s.at_or_above == n) {  // no NaN: every magnitude lies on one side
    if (s.below == k) return s.smallest_at_or_above;
    if (s.below == k + 1) return s.largest_below;
    if (s.below > k + 1 && s.below - k <= 4)  // the (below - k)-th largest below h
      return -smallest_keyed(abs_r, n, s.below - k - 1, [h](double v) { return v < h ? -v : inf; });
    if (s.below < k && k - s.below <= 3)  // the (k - below + 1)-th smallest at or above h
      return smallest_keyed(abs_r, n, k - s.below, [h](double v) { return v >= h ? v : inf; });
  }
  return kth_smallest(abs_r, select, n, k, h);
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

DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options,
                                 RestoreWorkspace& ws) {
  const std::size_t n = signal.size();
  if (design.rows() != n) throw std::logic_error("tensor fit: signal length differs from the design's rows");
  if (n == 0) return failed_result(0);
  if (static_cast<std::size_t>(ws.y.size()) < n)  // `signal` may live in ws.signal: leave that one alone
    for (Eigen::VectorXd* b : {&ws.y, &ws.base, &ws.rho, &ws.r, &ws.abs_r, &ws.select}) b->resize(ni_of(n));
  const Eigen::Index ni = static_cast<Eigen::Index>(n);
  auto y = ws.y.head(ni);
  auto base = ws.base.head(ni);
  auto rho = ws.rho.head(ni);
  auto r = ws.r.head(ni);
  for (Eigen::Index i = 0; i < ni; ++i) {
    const double v = signal[i];
    const double s = (std::isnan(v) || v < options.min_signal) ? options.min_signal : v;
    y(i) = std::log(s);
    base(i) = s * s;
  }

  auto beta = solve_wls(design, y, base);
  if (!beta) return failed_result(n);
  rho.setOnes();
  std::uint64_t iterations = 0;  // wide: max_iter is a 64-bit count
  bool converged = false;
  const double* x = design.x().data();
  double m = std::numeric_limits<double>::quiet_NaN();
  while (iterations < options.max_iter && !(iterations % 64 == 63 && cancel_requested())) {
    // The previous median splits the new magnitudes; once the fit settles the middle rank lies
    // right beside the split, and the split's extremes give the median.
    const PivotSplit s = log_residuals(x, n, beta->data(), y.data(), r.data(), ws.abs_r.data(), m);
    m = median_from_split(ws.abs_r.data(), ws.select.data(), n, m, s);
    const double sigma = std::max(1.4826 * m, 1e-10);
    const auto next = solve_wls_robust(design, y.data(), base.data(), r.data(), sigma * sigma, rho.data());
    if (!next) return failed_result(n);
    ++iterations;
    const double change = (next->tail<6>() - beta->tail<6>()).norm() / std::max(next->tail<6>().norm(), 1e-12);
    beta = next;
    if (change < options.tol) {
      converged = true;
      break;
    }
  }

  DtiVoxelResult out;
  describe_tensor(*beta, out);
  std::uint32_t outliers = 0;
  for (Eigen::Index i = 0; i < ni; ++i) outliers += rho(i) < options.outlier_threshold ? 1u : 0u;
  out.outliers = outliers;
  out.volumes = static_cast<std::uint32_t>(n);
  out.iterations = static_cast<std::uint32_t>(std::min<std::uint64_t>(iterations, UINT32_MAX));
  out.converged = converged;
  return out;
}

DtiVoxelResult fit_voxel_restore(std::span<const double> signal, const WlsDesign& design, const DtiOptions& options) {
  RestoreWorkspace ws(signal.size());
  return fit_voxel_restore(signal, design, options, ws);
}

}  // namespace vistrel

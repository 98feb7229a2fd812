/*
 * Mask and map helpers of the Dhollander voxel selection: element-wise set operations, medians and
 * deviations over finite masked values, six-neighbour erosion, percentage-to-count rounding, and
 * three voxel pickers (top k, bottom k, and an optimal binarising threshold). Arrays are matched
 * by flat C-order index, so every mask and map passed together must share one shape, and each
 * result takes its shape from a mask argument. The pickers return a Result that fails, with a
 * shared prefix, when the request cannot be met.
 */
#include "core/multitissue/voxel_sets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zvf/format.hpp"

namespace vistrel::voxel_sets {
namespace {

VistrelError failure(const std::string& text) { return VistrelError::other("dhollander selection: " + text); }

// Builds a mask of the given shape whose flat element i is keep(i); every element-wise operation
// and every picker ends here.
template <class F>
Mask mask_where(const std::vector<std::size_t>& shape, F&& keep) {
  Mask out(shape);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = keep(i);
  return out;
}

}  // namespace

std::size_t count(const Mask& m) { return static_cast<std::size_t>(std::count(m.data(), m.data() + m.size(), true)); }

Mask difference(const Mask& a, const Mask& b) {
  return mask_where(a.shape(), [&](std::size_t i) { return a[i] && !b[i]; });
}

Mask union_of(const Mask& a, const Mask& b) {
  return mask_where(a.shape(), [&](std::size_t i) { return a[i] || b[i]; });
}

std::vector<double> masked_values(const Map& map, const Mask& mask) {
  std::vector<double> out;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] && std::isfinite(map[i])) out.push_back(map[i]);
  return out;
}

std::vector<double> nonzero_masked_values(const Map& map, const Mask& mask) {
  std::vector<double> out;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] && std::isfinite(map[i]) && map[i] != 0.0) out.push_back(map[i]);
  return out;
}

double median(std::vector<double> v) {
  const std::size_t n = v.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  // For sorted {1, 2, 3, 5} (n = 4) this gives (2 + 3) / 2 = 2.5; for n = 3 it gives v[1].
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double masked_median(const Map& map, const Mask& mask) { return median(masked_values(map, mask)); }

double masked_median_of(const Map& map, const Mask& mask, double centre) {
  std::vector<double> dev;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) {
      // Only the deviation is checked, so a non-finite value or centre drops out through it.
      const double d = std::abs(map[i] - centre);
      if (std::isfinite(d)) dev.push_back(d);
    }
  return median(std::move(dev));
}

double masked_min(const Map& map, const Mask& mask) {
  double m = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] && std::isfinite(map[i]) && map[i] < m) m = map[i];
  return m;
}

Mask select_where(const Mask& mask, const Map& map, double t) {
  return mask_where(mask.shape(), [&](std::size_t i) { return mask[i] && map[i] > t; });
}

Map distance_below(const Mask& mask, const Map& map, double c) {
  Map out(mask.shape());
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out[i] = c - map[i];
  return out;
}

Map distance_plus_one(const Mask& mask, const Map& map, double c) {
  Map out(mask.shape());
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out[i] = std::abs(map[i] - c) + 1.0;
  return out;
}

Mask erode(Mask mask, std::size_t passes) {
  const auto& sh = mask.shape();
  const std::size_t nx = sh[0], ny = sh[1], nz = sh[2];
  // An empty mask stays empty, so a huge pass count ends as soon as nothing is left.
  for (std::size_t p = 0; p < passes && count(mask) > 0; ++p) {
    Mask next(sh);
    if (nx >= 3 && ny >= 3 && nz >= 3) {
      const std::size_t sx = ny * nz, sy = nz;
      for (std::size_t i = 1; i + 1 < nx; ++i)
        for (std::size_t j = 1; j + 1 < ny; ++j)
          for (std::size_t k = 1; k + 1 < nz; ++k) {
            // Flat index in C order with strides sx = ny·nz and sy = nz; the six face neighbours
            // sit at ±sx, ±sy and ±1, and edge voxels of next are never set here.
            const std::size_t f = i * sx + j * sy + k;
            next[f] = mask[f] && mask[f - sx] && mask[f + sx] && mask[f - sy] && mask[f + sy] && mask[f - 1] && mask[f + 1];
          }
    }
    mask = std::move(next);
  }
  return mask;
}

Result<std::size_t> pct_count(std::size_t n, std::string_view label, double pct) {
  // For pct = 2.5, n = 100 gives 2.5 → 2 and n = 300 gives 7.5 → 8.
  const double k = std::nearbyint(pct * static_cast<double>(n) / 100.0);  // ties to even
  std::size_t out = 0;
  // A k too large for size_t saturates rather than overflowing the cast.
  if (k > 0) out = k >= 1.8446744073709552e19 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(k);
  if (out == 0)
    return fail(failure(zvf::fmt_float(pct) + "% of " + std::to_string(n) + " refined " + std::string(label) +
                        " voxels rounds to zero \u2014 raise the percentage"));
  return out;
}

Result<Mask> select_top(const Map& map, const Mask& mask, std::size_t k) {
  std::vector<double> c = nonzero_masked_values(map, mask);
  if (k == 0 || c.size() < k)
    return fail(failure("asked for the top " + std::to_string(k) + " of " + std::to_string(c.size()) + " candidate voxels"));
  // Places the k-th largest candidate at index size − k: candidates {4, 9, 1, 7} with k = 2 put 7
  // there, and every mask voxel with value ≥ 7 is kept. Ties with x can keep more than k voxels,
  // and zero-valued voxels, though never candidates, also pass when x ≤ 0.
  std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(c.size() - k), c.end());
  const double x = c[c.size() - k];
  return mask_where(mask.shape(), [&](std::size_t i) { return mask[i] && map[i] >= x; });
}

Result<Mask> select_bottom(const Map& map, const Mask& mask, std::size_t k) {
  std::vector<double> c = nonzero_masked_values(map, mask);
  if (k == 0 || c.size() < k)
    return fail(failure("asked for the bottom " + std::to_string(k) + " of " + std::to_string(c.size()) + " candidate voxels"));
  std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k - 1), c.end());
  const double x = c[k - 1];
  return mask_where(mask.shape(), [&](std::size_t i) { return mask[i] && map[i] <= x; });
}

Result<Mask> threshold_optimal(const Map& map, const Mask& mask, bool below, double offset) {
  std::vector<double> v = masked_values(map, mask);
  for (double& x : v) x -= offset;
  const std::size_t count_v = v.size();
  const double n = static_cast<double>(count_v);
  auto constant = [&] {
    return fail(failure("could not determine an optimal threshold \u2014 the signal decay metric is constant over the " +
                        std::to_string(count_v) + " candidate voxels"));
  };
  if (count_v == 0) return constant();
  double lo_v = v[0], hi_v = v[0], sum = 0.0, sum2 = 0.0;
  for (double x : v) {
    lo_v = std::min(lo_v, x);
    hi_v = std::max(hi_v, x);
    sum += x;
    sum2 += x * x;
  }
  const double mean = sum / n;
  // Population variance E[x²] − mean²: values {1, 3} give (10 − 4·2) / 2 = 1.
  const double variance = (sum2 - sum * mean) / n;
  const double sigma = std::sqrt(variance);
  if (lo_v >= hi_v || variance == 0.0 || !std::isfinite(sigma)) return constant();

  // Minus the point-biserial correlation between the values and the indicator x > t: s/n −
  // mean·c/n is their covariance, sigma the values' standard deviation and sqrt((c − c²/n)/n) the
  // indicator's, so minimising it maximises the correlation.
  auto cost = [&](double t) {
    double c = 0.0, s = 0.0;
    for (double x : v)
      if (x > t) {
        c += 1.0;
        s += x;
      }
    return -(s / n - mean * c / n) / (sigma * std::sqrt((c - c * c / n) / n));
  };

  const double g1 = 0.61803399, g2 = 1.0 - g1;
  // Shrinking the bracket by 0.1% of the range keeps every probe strictly inside the values'
  // range, so at least one value lies on each side and the indicator's variance in cost never
  // reaches zero.
  const double lo = lo_v + 0.001 * (hi_v - lo_v), hi = hi_v - 0.001 * (hi_v - lo_v);
  const double e = (lo_v + hi_v) / 2.0;
  double x0 = lo, x3 = hi, x1, x2;
  if (std::abs(hi - e) > std::abs(e - lo)) {
    x1 = e;
    x2 = e + g2 * (hi - e);
  } else {
    x2 = e;
    x1 = e - g2 * (e - lo);
  }
  double f1 = cost(x1), f2 = cost(x2);
  // Ends after 200 passes or once the bracket is narrower than 1% of |x1| + |x2|, a tolerance
  // relative to where the probes lie.
  for (int pass = 0; pass < 200 && std::abs(x3 - x0) > 0.01 * (std::abs(x1) + std::abs(x2)); ++pass) {
    if (f2 < f1) {
      x0 = x1;
      x1 = x2;
      x2 = g1 * x1 + g2 * x3;
      f1 = f2;
      f2 = cost(x2);
    } else {
      x3 = x2;
      x2 = x1;
      x1 = g1 * x2 + g2 * x0;
      f2 = f1;
      f1 = cost(x1);
    }
  }
  const double t = f1 < f2 ? x1 : x2;
  return mask_where(mask.shape(), [&](std::size_t i) {
    if (!mask[i]) return false;
    // A NaN value fails both comparisons, so it is left out whichever side is chosen; a value
    // exactly at t counts as at or above.
    const double d = map[i] - offset;
    return below ? d < t : d >= t;
  });
}

}  // namespace vistrel::voxel_sets

/*
 * Builds gradient tables, estimating the diffusion timing from the largest b-value unless the
 * caller gives both deltas. Also groups volumes into shells: b=0 volumes by threshold, the rest by
 * greedily joining a running mean, then sorted by that mean.
 */
#include "core/qspace.hpp"

#include <algorithm>
#include <cmath>

#include "zvf/format.hpp"

namespace vistrel {

const char* delta_source_name(DeltaSource s) {
  return s == DeltaSource::user_supplied ? "user_supplied" : "estimated_tortoise";
}

Result<GradientTable> GradientTable::create(std::vector<double> bvals, std::vector<std::array<double, 3>> bvecs,
                                            std::optional<double> big_delta, std::optional<double> small_delta,
                                            std::optional<double> gmax, double b0_threshold) {
  if (bvals.size() != bvecs.size())
    return fail(VistrelError::dimension("bvals (" + std::to_string(bvals.size()) + ") and bvecs (" +
                                        std::to_string(bvecs.size()) + ") must have the same length"));
  GradientTable t;
  // Only a complete pair counts as supplied; a single given delta is dropped and both are
  // estimated.
  if (big_delta && small_delta) {
    t.big_delta = *big_delta;
    t.small_delta = *small_delta;
    t.delta_source = DeltaSource::user_supplied;
  } else {
    double bmax = 0.0;
    for (double b : bvals)
      if (!std::isnan(b) && b > bmax) bmax = b;
    // With no positive, non-NaN b-value there is nothing to estimate from, so fixed 3 ms and 1 ms
    // are used.
    if (bmax <= 0.0) {
      t.big_delta = 0.003;
      t.small_delta = 0.001;
    } else {
      // gamma is the proton gyromagnetic ratio in rad/(s T), and the factor 1e6 turns s/mm^2 into
      // s/m^2. Small delta is the cube root of x and big delta three times it. Example: bmax 3000
      // with gmax 0.08 gives x of about 3.28e-6, small delta of about 0.0149 s and big delta of
      // about 0.0446 s.
      const double gamma = 267515320.0;
      const double g = gmax.value_or(kDefaultGmax);
      const double x = bmax / gamma / gamma / g / g * 0.5 * 1000000.0;
      const double l = std::pow(x, 1.0 / 3.0);
      t.small_delta = (l * 1000.0) * 0.001;
      t.big_delta = 3.0 * (l * 1000.0) * 0.001;
    }
    t.delta_source = DeltaSource::estimated_tortoise;
  }
  t.bvals = std::move(bvals);
  t.bvecs = std::move(bvecs);
  t.b0_threshold = b0_threshold;
  return t;
}

std::vector<Shell> shells(const GradientTable& table, double tol) {
  Shell b0;
  std::vector<Shell> dw;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double b = table.bvals[i];
    if (table.is_b0(i)) {
      b0.indices.push_back(i);
      continue;
    }
    bool placed = false;
    for (auto& s : dw) {
      // A volume joins the first shell within tol of that shell's current mean, so membership can
      // depend on volume order. A NaN b-value matches nothing and forms its own shell. Example:
      // 1000 then 1010 give one shell of mean 1005.
      if (std::abs(s.b - b) <= tol) {
        const double n = static_cast<double>(s.indices.size());
        s.indices.push_back(i);
        s.b = (b + s.b * n) / (n + 1.0);
        placed = true;
        break;
      }
    }
    if (!placed) dw.push_back(Shell{{i}, b});
  }
  // NaN means sort last, so the comparison stays a strict weak order.
  std::stable_sort(dw.begin(), dw.end(), [](const Shell& a, const Shell& b) {
    return !std::isnan(a.b) && (std::isnan(b.b) || a.b < b.b);
  });
  std::vector<Shell> out;
  if (!b0.indices.empty()) out.push_back(std::move(b0));
  for (auto& s : dw) out.push_back(std::move(s));
  return out;
}

}  // namespace vistrel

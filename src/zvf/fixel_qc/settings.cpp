/*
 * Turns the threshold rule and angle into numbers. For a quantile, each float is mapped to an
 * integer key ordered like the IEEE total order, and nth_element selects one key. A fixed value
 * passes through after a finiteness check, and the angle becomes a cosine in double.
 */
#include "zvf/fixel_qc/settings.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "zvf/format.hpp"

namespace vistrel::zvf {
namespace {

// A key whose signed integer order is the IEEE total order of the float (-NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN).
std::int32_t total_order_key(float f) {
  const auto b = std::bit_cast<std::int32_t>(f);
  // For a negative float, flipping every bit except the sign reverses the order of magnitudes. The
  // map is its own inverse, which from_total_order_key relies on.
  return b < 0 ? b ^ 0x7fffffff : b;
}

float from_total_order_key(std::int32_t k) { return std::bit_cast<float>(k < 0 ? k ^ 0x7fffffff : k); }

}  // namespace

ZvfResult<std::optional<float>> resolve_threshold_value(std::span<const float> values, const ThresholdRule& rule) {
  if (const auto* fixed = std::get_if<FixedValue>(&rule)) {
    if (!std::isfinite(fixed->v)) return zvf_fail(ZvfError::invalid_argument("numeric threshold override must be finite"));
    return std::optional<float>(fixed->v);
  }
  const float q = std::get<Quantile>(rule).q;
  if (!(q >= 0.0f && q < 1.0f))
    return zvf_fail(ZvfError::invalid_argument("threshold quantile must be within [0, 1), found " + fmt_float32(q)));
  if (values.empty()) return std::optional<float>();
  const std::size_t n = values.size();
  // For n = 10 and q = 0.25 the position is 2, the third smallest value; the min below keeps the
  // index inside the list.
  const auto pos = static_cast<std::size_t>(std::floor(static_cast<double>(n) * static_cast<double>(q)));
  std::vector<std::int32_t> keys(n);
  std::ranges::transform(values, keys.begin(), total_order_key);
  const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(std::min(pos, n - 1));
  std::nth_element(keys.begin(), nth, keys.end());
  return std::optional<float>(from_total_order_key(*nth));
}

bool passes_threshold(const ThresholdRule& rule, std::optional<float> threshold, float value) {
  // With no resolved quantile threshold, as for an empty list, no value passes.
  if (std::holds_alternative<Quantile>(rule)) return threshold && value >= *threshold;
  return value > *threshold;
}

ZvfResult<double> angle_cosine(float angle_degrees) {
  if (!std::isfinite(angle_degrees) || angle_degrees < 0.0f || angle_degrees > 90.0f)
    return zvf_fail(ZvfError::invalid_argument("angle_degrees must be finite and within [0, 90], found " +
                                               fmt_float32(angle_degrees)));
  // The factor converts degrees to radians; 90 gives about 6e-17 rather than exactly 0.
  return std::cos(static_cast<double>(angle_degrees) * 0.017453292519943295);
}

}  // namespace vistrel::zvf

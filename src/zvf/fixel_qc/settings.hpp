// What every fixel quality measure is told: the per-fixel metric, how its threshold is chosen and
// the alignment angle; and the helpers that turn these into numbers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "zvf/error.hpp"

namespace vistrel::zvf {

// The threshold is the q-quantile of the metric (a value reaches it when it is >= the threshold).
struct Quantile {
  float q = 0.0f;
};
// The threshold is v itself (a value passes when it is > v).
struct FixedValue {
  float v = 0.0f;
};
using ThresholdRule = std::variant<Quantile, FixedValue>;

struct FixelQcSettings {
  std::string metric;  // the per-fixel array that weights and gates the fixels
  ThresholdRule rule;
  float angle_degrees = 0.0f;
};

// Quantile: the value at position floor(n q) of `values` in ascending IEEE total order (one order
// statistic selected, not a full sort); no threshold for an empty list. FixedValue: v.
ZvfResult<std::optional<float>> resolve_threshold_value(std::span<const float> values, const ThresholdRule& rule);

// Whether a metric value passes the gate of `rule` with the resolved `threshold`.
bool passes_threshold(const ThresholdRule& rule, std::optional<float> threshold, float value);

// cos(angle) in double precision after checking that the angle is finite and within [0, 90].
ZvfResult<double> angle_cosine(float angle_degrees);

}  // namespace vistrel::zvf

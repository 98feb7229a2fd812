// The per-fixel scalar that weights and gates the fixel measures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zvf/dataset.hpp"
#include "zvf/error.hpp"

namespace vistrel::zvf {

struct PrimaryMetric {
  std::string name;
  std::vector<float> values;  // one per fixel
};

// The named one-column per-fixel array as 32-bit floats; every value must be finite and >= 0.
// "qc_class" is reserved and refused.
ZvfResult<PrimaryMetric> resolve_primary_metric(const ZvfDataset& dataset, std::string_view name);

}  // namespace vistrel::zvf

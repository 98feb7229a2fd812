/*
 * Looks up the named per-fixel array and converts it to 32-bit floats. It refuses the reserved
 * name, a missing array, and any non-finite or negative value, reporting the first bad row as an
 * invalid-argument error.
 */
#include "zvf/fixel_qc/metric.hpp"

#include <cmath>
#include <stdexcept>

namespace vistrel::zvf {

ZvfResult<PrimaryMetric> resolve_primary_metric(const ZvfDataset& dataset, std::string_view name) {
  const std::string n(name);
  if (n == "qc_class")
    return zvf_fail(ZvfError::invalid_argument("'" + n +
                                               "' is a reserved QC classification DPF and cannot be used as the "
                                               "primary metric"));
  const auto it = dataset.dpf_arrays.find(n);
  if (it == dataset.dpf_arrays.end())
    return zvf_fail(ZvfError::invalid_argument("requested primary DPF '" + n + "' does not exist"));
  auto values = read_scalar_array_as_f32(it->second, "primary DPF", n);
  if (!values) return zvf_fail(values.error());
  // Rows are checked in order, so the error names the first offending row; NaN fails the
  // finiteness test before the sign test runs.
  for (std::size_t row = 0; row < values->size(); ++row) {
    const float v = (*values)[row];
    if (!std::isfinite(v))
      return zvf_fail(ZvfError::invalid_argument("primary DPF '" + n + "' contains a non-finite value at row " +
                                                 std::to_string(row)));
    if (v < 0.0f)
      return zvf_fail(ZvfError::invalid_argument("primary DPF '" + n + "' contains a negative value at row " +
                                                 std::to_string(row)));
  }
  // The directions take 12 bytes per fixel; a row count that differs from the fixel count is
  // thrown as a logic error instead of being returned.
  if (values->size() != dataset.directions_bytes.size() / 12)
    throw std::logic_error("primary DPF '" + n + "' does not have one row per fixel");
  return PrimaryMetric{n, std::move(*values)};
}

}  // namespace vistrel::zvf

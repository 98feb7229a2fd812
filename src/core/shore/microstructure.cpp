/*
 * Computes six propagator scalars for every mask voxel from SHORE coefficients, in parallel,
 * optionally converting them to micrometre units. For each scalar it can then reject values above
 * a factor times the 99th percentile, replacing them with NaN, and it derives display statistics
 * from order statistics. Lines are sent to options.sink afterwards in a fixed order.
 * embed_microstructure_dpvs writes the value lists as float32 per-voxel data and the statistics as
 * JSON extras. Every list is in the order returned by collect_masked_voxels, which is also the
 * order in which directions are indexed.
 */
#include "core/shore/microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <tbb/parallel_for.h>

#include "core/percentile.hpp"
#include "core/shore/propagator_scalars.hpp"
#include "core/voxel_loop.hpp"
#include "zvf/format.hpp"
#include "zvf/json_text.hpp"

namespace vistrel {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// These positions index every per-scalar array, so kUmFactors is listed in the same order, with NG
// last.
enum Scalar : std::size_t { kRtop, kRtap, kRtpp, kMsd, kQiv, kNg };

// Per-scalar factors from millimetres to micrometres (NG is dimensionless).
constexpr std::array<float, kMicrostructureCount> kUmFactors = {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};

// The finite values of a list, in list order.
std::vector<float> finite_values(const std::vector<float>& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (float v : values)
    if (std::isfinite(v)) out.push_back(v);
  return out;
}

// Order statistics by successive selection: v[lo, hi) holds exactly the ascending-order elements
// lo .. hi - 1 of the whole list and v[lo - 1] the one before. Returns the element at j >= lo - 1 (targets
// in ascending order) and moves lo past it.
float next_order_statistic(std::vector<float>& v, std::size_t j, std::size_t& lo, std::size_t hi) {
  // When j equals lo − 1, that element was already put in place by the previous selection and is
  // returned as is. Otherwise nth_element partitions only [lo, hi). For example, after selecting j
  // = 5, lo becomes 6; a later j = 9 touches only v[6, hi).
  if (j >= lo) {
    std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(j),
                     v.begin() + static_cast<std::ptrdiff_t>(hi));
    lo = j + 1;
  }
  return v[j];
}

struct ScalarSummary {
  std::optional<ScalarOutlierStat> outliers;
  ScalarDisplayStat display;
  std::string reject_line, display_line;  // empty when quiet
};

// Rejection (with a factor) and display statistics of one scalar's values. The survivors of the
// rejection are the smallest finite values, so the statistics are order statistics of the same list.
ScalarSummary summarise(std::vector<float>& values, std::optional<float> factor, const char* name, bool is_ng,
                        std::uint64_t n_voxels, bool quiet) {
  ScalarSummary out;
  std::vector<float> finite = finite_values(values);
  const std::size_t n = finite.size();
  const std::string label = std::string("[microstructure] ") + name + ": ";
  std::size_t hi = n;  // finite[0, hi) holds the hi smallest values
  std::size_t kept = n;
  // This is updated only in the rejection loop; without a factor it is set later from the whole
  // finite list.
  float max_kept = -std::numeric_limits<float>::infinity();
  if (factor) {
    ScalarOutlierStat& stat = out.outliers.emplace();
    if (n == 0) {
      if (!quiet) out.reject_line = label + "no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n";
    } else {
      std::size_t lo = 0;
      // Selecting p99 leaves finite[0, lo) holding the lo smallest values, so hi = lo bounds the
      // later display selections to values at or below p99.
      const float p99 = next_order_statistic(finite, percentile_index(n, 0.99), lo, n);
      hi = lo;
      // Example: with factor 3 and p99 = 2.0 the threshold is 6.0, and every finite value above
      // 6.0 becomes NaN.
      const float threshold = p99 * *factor;
      // Rejection rewrites the caller's list in place, so the returned values carry the NaNs. The
      // copy in finite is left as it was.
      for (float& v : values)
        if (std::isfinite(v)) {
          if (v > threshold) {
            v = kNaNf;
            ++stat.rejected;
          } else {
            max_kept = std::max(max_kept, v);
          }
        }
      kept = n - stat.rejected;
      stat.finite_count_before = n;
      stat.threshold = threshold;
      stat.p99 = p99;
      if (!quiet) {
        // n is positive on this branch, so the division is defined.
        const double percent = static_cast<double>(stat.rejected) * 100.0 / static_cast<double>(n);
        out.reject_line = label + "rejected " + std::to_string(stat.rejected) + "/" + std::to_string(n) + " (" +
                          zvf::fmt_fixed(percent, 3) + "%) as fit failures above " + zvf::fmt_exp(threshold, 3) +
                          " (" + zvf::fmt_float32(*factor) + "\u00d7 p99=" + zvf::fmt_exp(p99, 3) + ")\n";
      }
    }
  }

  ScalarDisplayStat& stat = out.display;
  stat.finite_count = kept;
  // Returning here leaves min, median, p95, p99 and max unset, and f32_json later writes them as
  // null.
  if (kept == 0) {
    if (!quiet) out.display_line = label + "no finite values (e.g. RTAP/RTPP without peaks)\n";
    return out;
  }
  if (!factor) max_kept = *std::max_element(finite.begin(), finite.end());
  // Every index below is < kept and <= the rejection's p99 index, so it lies in finite[0, hi).
  stat.min = *std::min_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(hi));
  // lo restarts at zero, and the targets rise from median to p95 to p99, so each nth_element works
  // only on the part not yet fixed.
  std::size_t lo = 0;
  stat.median = next_order_statistic(finite, percentile_index(kept, 0.5), lo, hi);
  stat.p95 = next_order_statistic(finite, percentile_index(kept, 0.95), lo, hi);
  stat.p99 = next_order_statistic(finite, percentile_index(kept, 0.99), lo, hi);
  stat.max = max_kept;
  // The NG colour range is capped at 1. For example, p99 = 1.3 gives a suggested maximum of 1.0.
  stat.suggested_max = is_ng ? std::min(*stat.p99, 1.0f) : *stat.p99;
  if (!quiet)
    out.display_line = label + "median=" + zvf::fmt_exp(*stat.median, 3) + " p99=" + zvf::fmt_exp(*stat.p99, 3) +
                       " max=" + zvf::fmt_exp(*stat.max, 3) + " (suggested colormap [0, " +
                       zvf::fmt_exp(*stat.p99, 3) + "]; finite " + std::to_string(kept) + "/" +
                       std::to_string(n_voxels) + ")\n";
  return out;
}

// A 32-bit value as the JSON number that prints as its shortest 32-bit decimal; null when absent or
// not finite.
nlohmann::json f32_json(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  // Going through the shortest float32 text makes the stored double print like the float. For
  // example, 0.1f is written as 0.1 rather than 0.10000000149011612.
  return std::strtod(zvf::json_number_f32(*v).c_str(), nullptr);
}

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(float));
  // memcpy is skipped for an empty list, whose data() need not point anywhere. Bytes are copied in
  // native order.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

Result<MicrostructureUnits> microstructure_units(std::string_view text) {
  // Only the exact lowercase strings are accepted.
  if (text == "um") return MicrostructureUnits::um;
  if (text == "mm") return MicrostructureUnits::mm;
  return fail(VistrelError::other("units must be 'um' or 'mm', got " + zvf::fmt_quoted(text)));
}

MicrostructureScalars compute_microstructure(const NdView<float>& coefficients, const ShoreBasis& basis,
                                             const NdArray<bool>& mask,
                                             std::optional<std::span<const std::array<double, 3>>> directions,
                                             const MicrostructureOptions& options) {
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(basis);
  // Violations are thrown as logic_error rather than returned as a Result. Extra channels beyond
  // the basis size k are allowed and ignored.
  if (coefficients.ndim() != 4 || coefficients.shape[3] < info.k)
    throw std::logic_error("coefficients have fewer channels than the basis");
  // The mask's three dimensions must equal the first three coefficient dimensions.
  if (mask.ndim() != 3 || !std::equal(mask.shape().begin(), mask.shape().end(), coefficients.shape.begin()))
    throw std::logic_error("mask does not match the coefficient grid");
  const std::vector<Voxel> voxels = collect_masked_voxels(mask);
  if (directions && directions->size() != voxels.size())
    throw std::logic_error("one direction per mask voxel expected");

  const std::size_t k = info.k;
  const auto& st = coefficients.strides;
  const auto results = run_init_indexed(
      voxels, [&] { return ScalarScratch(info); },
      [&](ScalarScratch& s, std::size_t index, std::size_t x, std::size_t y, std::size_t z) {
        // Strides are in bytes, so the address is built on a char pointer, and each float is read
        // with memcpy.
        const char* src = coefficients.base + static_cast<std::ptrdiff_t>(x) * st[0] +
                          static_cast<std::ptrdiff_t>(y) * st[1] + static_cast<std::ptrdiff_t>(z) * st[2];
        for (std::size_t j = 0; j < k; ++j) {
          float f;
          std::memcpy(&f, src + static_cast<std::ptrdiff_t>(j) * st[3], sizeof f);
          s.c[j] = f;
        }
        // Without directions, voxel_scalars receives a null direction pointer.
        const VoxelScalars v = voxel_scalars(info, directions ? &(*directions)[index] : nullptr, s);
        std::array<float, kMicrostructureCount> out;
        out[kRtop] = static_cast<float>(v.rtop);
        out[kRtap] = static_cast<float>(v.rtap);
        out[kRtpp] = static_cast<float>(v.rtpp);
        out[kMsd] = static_cast<float>(v.msd);
        out[kQiv] = static_cast<float>(v.qiv);
        out[kNg] = static_cast<float>(v.ng);
        return out;
      });

  MicrostructureScalars result;
  result.n_voxels = voxels.size();
  for (std::size_t s = 0; s < kMicrostructureCount; ++s) {
    std::vector<float>& list = result.values[s];
    list.reserve(results.size());
    const bool um = options.units == MicrostructureUnits::um;
    // In um mode each value is multiplied by its scalar's factor; in mm mode values are kept as
    // computed.
    for (const auto& [voxel, values] : results) list.push_back(um ? values[s] * kUmFactors[s] : values[s]);
  }

  // The six scalars are summarised independently; their lines are printed afterwards in the fixed
  // order (every rejection line, then every statistics line).
  std::array<ScalarSummary, kMicrostructureCount> summaries;
  // Each task writes only its own values list and summaries slot, so the tasks share no output.
  // Printing is kept out of the tasks so that line order does not depend on scheduling.
  tbb::parallel_for(std::size_t{0}, kMicrostructureCount, [&](std::size_t s) {
    summaries[s] = summarise(result.values[s], options.outlier_factor, kMicrostructureNames[s], s == kNg,
                             result.n_voxels, options.quiet);
  });
  if (options.outlier_factor) {
    result.outliers = MicrostructureOutlierReport{*options.outlier_factor, {}};
    // Every summary has outliers set when a factor is given, because summarise emplaces it on that
    // branch even when a scalar has no finite values.
    for (std::size_t s = 0; s < kMicrostructureCount; ++s) result.outliers->scalars[s] = *summaries[s].outliers;
  }
  for (std::size_t s = 0; s < kMicrostructureCount; ++s) result.display[s] = summaries[s].display;
  if (!options.quiet) {
    if (options.outlier_factor)
      for (const ScalarSummary& summary : summaries) options.sink(summary.reject_line);
    // In quiet mode the lines are empty and nothing is sent.
    for (const ScalarSummary& summary : summaries) options.sink(summary.display_line);
  }
  return result;
}

void embed_microstructure_dpvs(zvf::ZvfBuilder& builder, const MicrostructureScalars& scalars) {
  // Each scalar becomes one single-channel float32 entry with one value per mask voxel, NaNs
  // included.
  for (std::size_t s = 0; s < kMicrostructureCount; ++s)
    builder.set_dpv_data(kMicrostructureNames[s], f32_bytes(scalars.values[s]), 1, zvf::DType::Float32);

  nlohmann::json display = nlohmann::json::object();
  for (std::size_t s = 0; s < kMicrostructureCount; ++s) {
    const ScalarDisplayStat& d = scalars.display[s];
    display[kMicrostructureNames[s]] = {{"finite_count", d.finite_count}, {"min", f32_json(d.min)},
                                        {"median", f32_json(d.median)},   {"p95", f32_json(d.p95)},
                                        {"p99", f32_json(d.p99)},         {"max", f32_json(d.max)},
                                        {"suggested_max", f32_json(d.suggested_max)}};
  }
  builder.set_extra_value("vistrel_microstructure_display",
                          {{"n_voxels", scalars.n_voxels}, {"scalars", std::move(display)}});

  // The outlier record is written only when rejection ran, so readers must treat it as optional.
  if (!scalars.outliers) return;
  nlohmann::json outliers = nlohmann::json::object();
  for (std::size_t s = 0; s < kMicrostructureCount; ++s) {
    const ScalarOutlierStat& o = scalars.outliers->scalars[s];
    outliers[kMicrostructureNames[s]] = {{"finite_count_before", o.finite_count_before},
                                         {"rejected", o.rejected},
                                         {"threshold", f32_json(o.threshold)},
                                         {"p99", f32_json(o.p99)}};
  }
  builder.set_extra_value("vistrel_microstructure_outliers", {{"p99_factor", f32_json(scalars.outliers->factor)},
                                                              {"n_voxels", scalars.n_voxels},
                                                              {"scalars", std::move(outliers)}});
}

}  // namespace vistrel

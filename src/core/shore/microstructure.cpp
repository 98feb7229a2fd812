#include "core/shore/microstructure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/percentile.hpp"
#include "core/shore/propagator_scalars.hpp"
#include "core/voxel_loop.hpp"
#include "zvf/format.hpp"
#include "zvf/json_text.hpp"

namespace vistrel {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
enum Scalar : std::size_t { kRtop, kRtap, kRtpp, kMsd, kQiv, kNg };

// Per-scalar factors from millimetres to micrometres (NG is dimensionless).
constexpr std::array<float, kMicrostructureCount> kUmFactors = {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};

struct Scratch {
  std::vector<double> c, sh, h;
};

std::vector<float> sorted_finite(const std::vector<float>& values) {
  std::vector<float> out;
  for (float v : values)
    if (std::isfinite(v)) out.push_back(v);
  std::sort(out.begin(), out.end());
  return out;
}

ScalarOutlierStat reject_outliers(std::vector<float>& values, float factor, const char* name,
                                  const MicrostructureOptions& options) {
  ScalarOutlierStat stat;
  const std::vector<float> finite = sorted_finite(values);
  const std::string label = std::string("[microstructure] ") + name + ": ";
  if (finite.empty()) {
    if (!options.quiet) options.sink(label + "no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n");
    return stat;
  }
  const float p99 = finite[percentile_index(finite.size(), 0.99)];
  const float threshold = p99 * factor;
  for (float& v : values)
    if (std::isfinite(v) && v > threshold) {
      v = kNaNf;
      ++stat.rejected;
    }
  stat.finite_count_before = finite.size();
  stat.threshold = threshold;
  stat.p99 = p99;
  if (!options.quiet) {
    const double percent = static_cast<double>(stat.rejected) * 100.0 / static_cast<double>(finite.size());
    options.sink(label + "rejected " + std::to_string(stat.rejected) + "/" + std::to_string(finite.size()) + " (" +
                 zvf::fmt_fixed(percent, 3) + "%) as fit failures above " + zvf::fmt_exp(threshold, 3) + " (" +
                 zvf::fmt_float32(factor) + "\u00d7 p99=" + zvf::fmt_exp(p99, 3) + ")\n");
  }
  return stat;
}

ScalarDisplayStat display_stat(const std::vector<float>& values, const char* name, bool is_ng, std::uint64_t n_voxels,
                               const MicrostructureOptions& options) {
  ScalarDisplayStat stat;
  const std::vector<float> finite = sorted_finite(values);
  const std::string label = std::string("[microstructure] ") + name + ": ";
  stat.finite_count = finite.size();
  if (finite.empty()) {
    if (!options.quiet) options.sink(label + "no finite values (e.g. RTAP/RTPP without peaks)\n");
    return stat;
  }
  const std::size_t n = finite.size();
  stat.min = finite.front();
  stat.max = finite.back();
  stat.median = finite[percentile_index(n, 0.5)];
  stat.p95 = finite[percentile_index(n, 0.95)];
  stat.p99 = finite[percentile_index(n, 0.99)];
  stat.suggested_max = is_ng ? std::min(*stat.p99, 1.0f) : *stat.p99;
  if (!options.quiet)
    options.sink(label + "median=" + zvf::fmt_exp(*stat.median, 3) + " p99=" + zvf::fmt_exp(*stat.p99, 3) +
                 " max=" + zvf::fmt_exp(*stat.max, 3) + " (suggested colormap [0, " + zvf::fmt_exp(*stat.p99, 3) +
                 "]; finite " + std::to_string(n) + "/" + std::to_string(n_voxels) + ")\n");
  return stat;
}

// A 32-bit value as the JSON number that prints as its shortest 32-bit decimal; null when absent or
// not finite.
nlohmann::json f32_json(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return std::strtod(zvf::json_number_f32(*v).c_str(), nullptr);
}

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(float));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

Result<MicrostructureUnits> microstructure_units(std::string_view text) {
  if (text == "um") return MicrostructureUnits::um;
  if (text == "mm") return MicrostructureUnits::mm;
  return fail(VistrelError::other("units must be 'um' or 'mm', got " + zvf::fmt_quoted(text)));
}

MicrostructureScalars compute_microstructure(const NdView<float>& coefficients, const ShoreBasis& basis,
                                             const NdArray<bool>& mask,
                                             std::optional<std::span<const std::array<double, 3>>> directions,
                                             const MicrostructureOptions& options) {
  const ScalarBasisInfo info = ScalarBasisInfo::from_basis(basis);
  if (coefficients.ndim() != 4 || coefficients.shape[3] < info.k)
    throw std::logic_error("coefficients have fewer channels than the basis");
  if (mask.ndim() != 3 || !std::equal(mask.shape().begin(), mask.shape().end(), coefficients.shape.begin()))
    throw std::logic_error("mask does not match the coefficient grid");
  const std::vector<Voxel> voxels = collect_masked_voxels(mask);
  if (directions && directions->size() != voxels.size())
    throw std::logic_error("one direction per mask voxel expected");

  const auto results = run_init_indexed(
      voxels,
      [&] { return Scratch{std::vector<double>(info.k), std::vector<double>(info.sh_size), std::vector<double>(info.blocks.size())}; },
      [&](Scratch& s, std::size_t index, std::size_t x, std::size_t y, std::size_t z) {
        for (std::size_t j = 0; j < info.k; ++j) s.c[j] = coefficients.at(x, y, z, j);
        std::array<float, kMicrostructureCount> out;
        out[kRtop] = static_cast<float>(rtop(s.c, info));
        out[kMsd] = static_cast<float>(msd(s.c, info));
        out[kNg] = static_cast<float>(non_gaussianity(s.c, info));
        out[kQiv] = static_cast<float>(qiv(s.c, info));
        out[kRtap] = out[kRtpp] = kNaNf;
        if (directions && direction_projections(s.c, info, (*directions)[index], s.sh, s.h)) {
          out[kRtap] = static_cast<float>(rtap_from_projections(info, s.h));
          out[kRtpp] = static_cast<float>(rtpp_from_projections(info, s.h));
        }
        return out;
      });

  MicrostructureScalars result;
  result.n_voxels = voxels.size();
  for (std::size_t s = 0; s < kMicrostructureCount; ++s) {
    std::vector<float>& list = result.values[s];
    list.reserve(results.size());
    const bool um = options.units == MicrostructureUnits::um;
    for (const auto& [voxel, values] : results) list.push_back(um ? values[s] * kUmFactors[s] : values[s]);
  }

  if (options.outlier_factor) {
    MicrostructureOutlierReport report;
    report.factor = *options.outlier_factor;
    for (std::size_t s = 0; s < kMicrostructureCount; ++s)
      report.scalars[s] = reject_outliers(result.values[s], report.factor, kMicrostructureNames[s], options);
    result.outliers = std::move(report);
  }
  for (std::size_t s = 0; s < kMicrostructureCount; ++s)
    result.display[s] = display_stat(result.values[s], kMicrostructureNames[s], s == kNg, result.n_voxels, options);
  return result;
}

void embed_microstructure_dpvs(zvf::ZvfBuilder& builder, const MicrostructureScalars& scalars) {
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

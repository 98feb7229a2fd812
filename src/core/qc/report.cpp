/*
 * Assembles the quality report: it checks shapes and slice options, counts the volumes, computes
 * the pair correlations over the whole image and then inside the mask, and finishes with
 * slice-dropout detection. warnings compares the report against the conventional limits.
 */
#include "core/qc/report.hpp"

#include <cmath>

#include "core/qc/volume_pairs.hpp"
#include "core/qc/voxel_list.hpp"
#include "zvf/format.hpp"

namespace vistrel {

Result<QcReport> assess(const NdView<float>& data, const GradientTable& table, const NdView<bool>* mask,
                        const QcOptions& options) {
  if (auto ok = check_shapes(data, table.size(), mask); !ok) return fail(ok.error());
  // The slice check's own option errors are known now; finding them before the correlations
  // saves the work without changing the outcome.
  if (auto ok = check_outlier_options(data, mask, options.outlier_slices); !ok) return fail(ok.error());
  QcReport rep;
  rep.options = options;
  rep.dimensions = spatial_shape(data);
  rep.n_volumes = data.shape[3];
  for (double b : table.bvals) {
    if (b > options.b0_threshold) ++rep.n_dwi_volumes;
    // max_b starts at 0, so it stays 0 when every b-value is NaN or negative.
    if (!std::isnan(b) && b > rep.max_b) rep.max_b = b;
  }
  // A NaN b-value fails the comparison, so it is counted as a b0 volume.
  rep.n_b0_volumes = rep.n_volumes - rep.n_dwi_volumes;

  const auto all = voxel_list(rep.dimensions, nullptr);
  const PairMeasures whole = pair_measures(data, table, all, options.b0_threshold, true, true);
  rep.ndc = whole.ndc;
  rep.dwi_contrast_ratio = whole.dcr;
  if (mask) {
    const auto inside = voxel_list(rep.dimensions, mask);
    rep.mask_voxels = inside.size();
    const PairMeasures masked = pair_measures(data, table, inside, options.b0_threshold, true, true);
    rep.ndc_masked = masked.ndc;
    rep.dwi_contrast_ratio_masked = masked.dcr;
  }

  auto slices = outlier_slices(data, mask, options.outlier_slices);
  if (!slices) return fail(slices.error());
  rep.outlier_slices = std::move(*slices);
  return rep;
}

std::vector<std::string> warnings(const QcReport& report) {
  std::vector<std::string> out;
  // An absent value never warns; a present NaN always does.
  const auto low = [](const std::optional<double>& v, double limit) { return v && (std::isnan(*v) || *v < limit); };
  // The masked value, when computed, takes precedence over the whole-image one.
  const auto& ndc = report.ndc_masked ? report.ndc_masked : report.ndc;
  if (low(ndc, kNdcLimit))
    out.push_back("neighboring DWI correlation " + zvf::fmt_fixed(*ndc, 3) + " is below " + zvf::fmt_float(kNdcLimit) +
                  " (Orsk et al. 2019 low-quality threshold)");
  const auto& dcr = report.dwi_contrast_ratio_masked ? report.dwi_contrast_ratio_masked : report.dwi_contrast_ratio;
  if (low(dcr, kDcrLimit))
    out.push_back("DWI contrast ratio " + zvf::fmt_fixed(*dcr, 3) + " is below " + zvf::fmt_float(kDcrLimit) +
                  " (conventionally poor)");
  return out;
}

}  // namespace vistrel

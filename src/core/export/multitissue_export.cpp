/*
 * Writes one multi-tissue dataset from the WM SH volume, the GM and CSF maps, the mask and the
 * three tissue responses. All four volumes are first put in canonical order with one shared
 * CanonTransform, so their grids and the affine agree. The masked voxels are then gathered into
 * compact per-voxel rows, and the canonical copies are released. The WM rows go through the shared
 * peak stage, and the builder, holding SH coefficients, peaks, GM/CSF values and the responses as
 * JSON, is handed to finalize_and_write.
 */
#include "core/export/multitissue_export.hpp"

#include <algorithm>
#include <cmath>

#include "core/export/canonicalize.hpp"
#include "core/export/float_rows.hpp"
#include "core/export/peak_stage.hpp"
#include "core/export/safe_write.hpp"
#include "core/voxel_loop.hpp"
#include "zvf/builder.hpp"
#include "zvf/format.hpp"
#include "zvf/sh/sampling.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel {

nlohmann::json tissue_json(const TissueResponse& response) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& row : response.coeffs) {
    nlohmann::json r = nlohmann::json::array();
    // JSON has no NaN or infinity, so such coefficients are stored as null rather than producing
    // an invalid number.
    for (double v : row) r.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr));
    rows.push_back(std::move(r));
  }
  return nlohmann::json{{"coeffs", std::move(rows)}, {"lmax", response.lmax}};
}

nlohmann::json responses_json(const TissueResponse& wm, const TissueResponse& gm, const TissueResponse& csf) {
  return nlohmann::json{{"wm", tissue_json(wm)}, {"gm", tissue_json(gm)}, {"csf", tissue_json(csf)}};
}

Result<void> write_multitissue_zvf(const std::filesystem::path& path, const zvf::Affine4& affine,
                                   const NdArray<bool>& mask, const NdView<float>& wm, const NdView<float>& gm,
                                   const NdView<float>& csf,
                                   std::uint64_t lmax_wm, const TissueResponses& responses,
                                   const std::string& extra_key, const OutputFormat& format, bool overwrite) {
  // Called before any large buffer below is allocated, so the one-time build of the sphere tables
  // does not add to this export's peak memory.
  prepare_peak_stage();
  const zvf::CanonTransform t = zvf::CanonTransform::from_affine(affine);
  auto cwm = canonical_view4(wm, affine, t);
  if (!cwm) return fail(cwm.error());
  auto cgm = canonical_view4(gm, affine, t);
  if (!cgm) return fail(cgm.error());
  auto ccsf = canonical_view4(csf, affine, t);
  if (!ccsf) return fail(ccsf.error());
  auto cmask = canonicalize_bool_mask(view_of(mask), t);
  if (!cmask) return fail(cmask.error());

  const std::vector<std::size_t>& grid = cmask->shape();
  // Only the first grid.size() entries of each view's shape are compared, so the WM volume's
  // fourth (coefficient) axis is ignored here.
  auto spatial = [&](const CanonicalView& a) { return std::equal(grid.begin(), grid.end(), a.view.shape.begin()); };
  if (!spatial(*cwm) || !spatial(*cgm) || !spatial(*ccsf))
    return fail(VistrelError::other("tissue volumes do not share spatial shape " + zvf::fmt_shape(grid) +
                                    ": wm=" + zvf::fmt_shape(cwm->view.shape) + " gm=" +
                                    zvf::fmt_shape(cgm->view.shape) + " csf=" + zvf::fmt_shape(ccsf->view.shape)));

  const std::vector<Voxel> voxels = collect_masked_voxels(*cmask);
  const std::size_t n_vox = voxels.size(), n_wm = cwm->view.shape[3];
  FloatRows rows(n_vox, n_wm);
  std::vector<float> gm_values(n_vox), csf_values(n_vox);
  for (std::size_t i = 0; i < n_vox; ++i) {
    // Row-major index over the canonical grid, ((x*Y)+y)*Z+z. For grid (4,5,6) and voxel (1,2,3)
    // this gives (1*5+2)*6+3 = 45, and the WM row then starts at float 45*n_wm.
    const std::size_t flat = (static_cast<std::size_t>(voxels[i][0]) * grid[1] + voxels[i][1]) * grid[2] + voxels[i][2];
    rows.set(i, std::span<const float>(cwm->data() + flat * n_wm, n_wm));
    gm_values[i] = cgm->data()[flat];
    csf_values[i] = ccsf->data()[flat];
  }
  // The affine is copied out before the owned buffers are dropped.
  const zvf::Affine4 canonical_affine = cwm->affine;
  // Every masked value now sits in rows, gm_values and csf_values, so the canonical copies can be
  // freed before the builder and peak buffers grow.
  cwm->owned = {};
  cgm->owned = {};
  ccsf->owned = {};
  std::vector<std::uint8_t> mask_bytes(cmask->size());
  for (std::size_t v = 0; v < cmask->size(); ++v) mask_bytes[v] = (*cmask)[v] ? 1 : 0;

  zvf::ZvfBuilder builder(canonical_affine, {grid[0], grid[1], grid[2]}, std::move(mask_bytes));
  builder.sh_order = lmax_wm;
  builder.sh_basis = "tournier07";
  builder.canonical_dense_representation = "sh";
  builder.set_dpv_data("gm", floats_to_le_bytes(gm_values), 1, zvf::DType::Float32);
  builder.set_dpv_data("csf", floats_to_le_bytes(csf_values), 1, zvf::DType::Float32);
  builder.set_extra_value(extra_key, responses_json(responses.wm, responses.gm, responses.csf));

  // The plan has one column per WM coefficient, matching the rows handed to extract_peaks.
  const auto plan = zvf::RowSamplePlan::for_sh_rows_nonnegative(zvf::odf8_hemisphere_ras(), n_wm);
  if (!plan) return fail(VistrelError::other(plan.error()).context("sphere sampling plan"));
  PeakStageOptions po;
  // At most 5 peaks per voxel, relative threshold 0.5 and at least 25 degrees between peaks, in
  // the field order the shore export also fills.
  po.finder = {5, 0.5f, 25.0f};
  // Degrees beyond the rows' own are zero: refining at the smaller of the two degrees is the same.
  const unsigned implied = *zvf::tournier_lmax_for_ncoeffs(n_wm);
  // For example, lmax_wm 10 with 45 coefficients per row (the count for degree 8) refines at
  // degree 8.
  po.refine = zvf::ShBasisKind::tournier07(static_cast<unsigned>(std::min<std::uint64_t>(lmax_wm, implied)));
  PeakStageResult p = extract_peaks(rows, plan->basis(), po);
  std::size_t next = 0;
  builder.offsets.reserve(n_vox + 1);
  // Each entry is the running total of peaks after that voxel: counts 2, 0, 3 give 2, 2, 5.
  for (std::uint32_t c : p.counts) builder.offsets.push_back(static_cast<std::uint32_t>(next += c));
  builder.directions = std::move(p.directions);
  builder.set_dpf_data("amplitude", floats_to_le_bytes(p.amplitude), 1, zvf::DType::Float32);
  builder.set_dpf_data("dispersion", floats_to_le_bytes(p.dispersion), 1, zvf::DType::Float32);
  // The rows are moved out only after extract_peaks has finished reading them.
  builder.set_sh_data("coefficients", std::move(rows).take_bytes(), n_wm, zvf::DType::Float32);
  return finalize_and_write(std::move(builder), path, format, overwrite);
}

}  // namespace vistrel

/*
 * Scores how coherent a principal-direction field is by turning each usable masked voxel into one
 * fixel of a ZVF dataset and running the zvf fixel QC measures on it. fixel_coherence checks the
 * grids, picks the rotation, builds the dataset on the canonical grid, then takes the primary
 * coherence, the threshold elasticity, the fixel chains and, when asked, the gradient table check,
 * stopping at the first failure. gradient_table_ratio and warnings only read a finished report.
 */
#include "core/qc/fixel_coherence.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/affine.hpp"
#include "core/export/canonicalize.hpp"
#include "zvf/builder.hpp"
#include "zvf/fixel_qc/btable.hpp"
#include "zvf/fixel_qc/chains.hpp"
#include "zvf/fixel_qc/coherence.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

// What every failure of the measures (or of rebuilding an array on the canonical grid) is prefixed with.
constexpr std::string_view kContext = "fixel coherence";

// principal_dir must be 4-D with 3 channels on the same first three dimensions as fa, and mask
// must match fa's 3-D shape exactly.
bool same_grid(const NdView<float>& principal_dir, const NdView<float>& fa, const NdView<bool>& mask) {
  return principal_dir.ndim() == 4 && fa.ndim() == 3 && mask.ndim() == 3 && principal_dir.shape[3] == 3 &&
         mask.shape == fa.shape && std::equal(fa.shape.begin(), fa.shape.end(), principal_dir.shape.begin());
}

// One fixel per masked voxel with a usable direction and a positive finite FA: the unit direction
// R d and the FA as "amplitude".
Result<zvf::ZvfDataset> build_dataset(const NdView<float>& principal_dir, const NdView<float>& fa,
                                      const NdView<bool>& mask, const Eigen::Matrix4d& affine,
                                      const Eigen::Matrix3d& r) {
  zvf::Affine4 a;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) a[i][j] = affine(i, j);
  // All three arrays go through the same transform, so flat index p names the same voxel in each
  // afterwards.
  const auto t = zvf::CanonTransform::from_affine(a);
  auto dirs = canonicalize_array4(principal_dir, a, t);
  if (!dirs) return fail(VistrelError::other(dirs.error()).context(kContext));
  auto fa_c = canonicalize_array3_f32(fa, a, t);
  if (!fa_c) return fail(VistrelError::other(fa_c.error()).context(kContext));
  auto mask_c = canonicalize_bool_mask(mask, t);
  if (!mask_c) return fail(VistrelError::other(mask_c.error()).context(kContext));

  const auto& shape = dirs->data.shape();
  std::vector<std::uint8_t> mask_bytes(mask_c->size());
  for (std::size_t p = 0; p < mask_bytes.size(); ++p) mask_bytes[p] = (*mask_c)[p] ? 1 : 0;
  zvf::ZvfBuilder builder(dirs->affine, {shape[0], shape[1], shape[2]}, std::move(mask_bytes));
  builder.offsets.reserve(mask_c->size() + 1);
  std::vector<float> amplitude;
  for (std::size_t p = 0; p < mask_c->size(); ++p) {
    if (!(*mask_c)[p]) continue;
    // Directions are read as three consecutive floats per voxel, voxel p starting at 3p.
    const float* d = dirs->data.data() + 3 * p;
    // r takes the stored direction into world axes; fixel_coherence passes the identity when
    // directions are already in world space.
    const Eigen::Vector3d v = r * Eigen::Vector3d(d[0], d[1], d[2]);
    const double sq = v.squaredNorm();
    const float value = fa_c->data[p];
    // A direction with an infinite component has no usable unit vector either.
    if (sq > 0.0 && std::isfinite(sq) && value > 0.0f && std::isfinite(value)) {
      const Eigen::Vector3d u = v / std::sqrt(sq);
      builder.directions.push_back({static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2])});
      amplitude.push_back(value);
    }
    // Every masked voxel appends the running fixel total, so a voxel that fails the checks still
    // gets an offset but no fixel: kept, dropped, kept pushes 1, 1, 2.
    builder.offsets.push_back(static_cast<std::uint32_t>(builder.directions.size()));
  }
  // One float32 FA per fixel, stored under the name the QC settings later read.
  builder.set_dpf_data("amplitude", floats_to_le_bytes(amplitude), 1, zvf::DType::Float32);
  auto dataset = std::move(builder).finalize();
  if (!dataset) return fail(VistrelError::other(dataset.error()).context("fixel coherence ZVF"));
  return std::move(*dataset);
}

}  // namespace

Result<CoherenceReport> fixel_coherence(const NdView<float>& principal_dir, const NdView<float>& fa,
                                        const NdView<bool>& mask, const Eigen::Matrix4d& affine,
                                        bool world_directions, const CoherenceOptions& options) {
  if (!same_grid(principal_dir, fa, mask))
    return fail(VistrelError::dimension("principal_dir " + zvf::fmt_shape(principal_dir.shape) + ", fa " +
                                        zvf::fmt_shape(fa.shape) + " and mask " + zvf::fmt_shape(mask.shape) +
                                        " must share a grid (principal_dir with 3 channels)"));
  const Eigen::Matrix3d r = world_directions ? Eigen::Matrix3d::Identity() : affine_rotation(affine);
  auto dataset = build_dataset(principal_dir, fa, mask, affine, r);
  if (!dataset) return fail(dataset.error());

  CoherenceReport report;
  report.options = options;
  // These settings, with options.quantile, serve coherence, elasticity and chains; only the
  // gradient table check uses its own quantile.
  const zvf::FixelQcSettings settings{"amplitude", zvf::Quantile{options.quantile}, options.angle_degrees};
  auto primary = zvf::compute_primary_coherence(*dataset, settings);
  if (!primary) return fail(VistrelError::other(primary.error()).context(kContext));
  report.coherence = primary->coherence;
  report.evaluated_voxels = primary->evaluated_voxels;
  report.connected_voxels = primary->connected_voxels;
  report.fa_threshold = primary->threshold;
  auto elasticity = zvf::coherence_threshold_elasticity(*dataset, settings);
  if (!elasticity) return fail(VistrelError::other(elasticity.error()).context(kContext));
  report.threshold_elasticity = *elasticity;
  auto chains = zvf::compute_fixel_chains(*dataset, settings);
  if (!chains) return fail(VistrelError::other(chains.error()).context(kContext));
  report.chain_length_mm = chains->chain_length_mm;
  report.chain_weight_over_20mm = chains->chain_weight_over_20mm;
  if (options.check_gradient_table) {
    const zvf::FixelQcSettings table_settings{"amplitude", zvf::Quantile{options.gradient_table_quantile},
                                              options.angle_degrees};
    auto check = zvf::check_btable(*dataset, table_settings);
    if (!check) return fail(VistrelError::other(check.error()).context(kContext));
    report.gradient_table = GradientTableCheck{check->best, check->current_is_best, check->current_score,
                                               check->best_score};
  }
  return report;
}

std::optional<double> gradient_table_ratio(const CoherenceReport& report) {
  const auto& g = report.gradient_table;
  // nullopt when no check ran, either chain length is absent, or the current length is not
  // positive (NaN included), so the division below always has a positive divisor; best 30 mm over
  // current 20 mm gives 1.5.
  if (!g || !g->best_chain_length_mm || !g->current_chain_length_mm || !(*g->current_chain_length_mm > 0.0))
    return std::nullopt;
  return *g->best_chain_length_mm / *g->current_chain_length_mm;
}

std::vector<std::string> warnings(const CoherenceReport& report) {
  // Only a check that ran and found another axis permutation or flip better than the table as used
  // yields a warning; the ratio prints with two decimals, or n/a.
  if (!report.gradient_table || report.gradient_table->current_is_best) return {};
  const auto ratio = gradient_table_ratio(report);
  return {"gradient table: the axis permutation/flip " + report.gradient_table->best + " gives " +
          (ratio ? zvf::fmt_fixed(*ratio, 2) : std::string("n/a")) +
          " times longer fiber chains than the table as used (labels are in the axes of the RAS+-reoriented "
          "grid); check the bvec orientation"};
}

}  // namespace vistrel

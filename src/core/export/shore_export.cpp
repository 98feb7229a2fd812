/*
 * Turns a volume of SHORE coefficients into a ZVF dataset holding Tournier SH rows. shore_export
 * calls shore_coeffs_to_zvf, which puts the coefficients, mask and diagnostic maps in canonical
 * order, or derives the mask from nonzero channels, and settles lmax. build_shore_zvf then
 * projects each masked voxel to SH, optionally rescales all rows by the largest voxel QA, and
 * computes anisotropic power. It also gathers the diagnostic maps and, when asked, runs the shared
 * peak stage. Microstructure scalars, which may use each voxel's first peak direction, are added
 * afterwards, and the builder goes to finalize_and_write.
 */
#include "core/export/shore_export.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/export/canonicalize.hpp"
#include "core/export/float_rows.hpp"
#include "core/export/peak_stage.hpp"
#include "core/export/safe_write.hpp"
#include "core/shore/odf.hpp"
#include "zvf/format.hpp"
#include "zvf/sh/sampling.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel {
namespace {

using zvf::fmt_shape;

// The spatial grid is the first three axes; the fourth holds the channels.
std::vector<std::size_t> grid_of(const NdView<float>& a) { return {a.shape[0], a.shape[1], a.shape[2]}; }

// Label used in error messages to name the basis with its radial order and zeta.
std::string shore_name(std::uint32_t radial_order, double zeta) {
  return "SHORE(radial_order=" + std::to_string(radial_order) + ", \u03b6=" + zvf::fmt_float(zeta) + ")";
}

// The SH count below, (lmax+1)(lmax+2)/2, counts even degrees only, so an odd lmax is rejected.
Result<void> check_lmax(std::uint32_t lmax, std::uint32_t radial_order) {
  if (lmax % 2 != 0) return fail(VistrelError::other("lmax must be even, got " + std::to_string(lmax)));
  if (lmax > radial_order)
    return fail(VistrelError::other("lmax " + std::to_string(lmax) + " exceeds radial_order " +
                                    std::to_string(radial_order) + "; the SHORE basis has no \u2113 > radial_order blocks"));
  return {};
}

Result<void> check_channels(const NdView<float>& coeffs, std::uint32_t radial_order, double zeta) {
  // The count is computed in 128 bits, so very large radial orders cannot overflow; the message
  // falls back to "more than 2^64" when it does not fit.
  const unsigned __int128 k = shore_basis_count(radial_order);
  const std::size_t channels = coeffs.shape[3];
  if (static_cast<unsigned __int128>(channels) == k) return {};
  return fail(VistrelError::other("coefficients have " + std::to_string(channels) + " channels, but " +
                                  shore_name(radial_order, zeta) + " expects " +
                                  (k > std::numeric_limits<std::uint64_t>::max()
                                       ? std::string("more than 2^64")
                                       : std::to_string(static_cast<std::uint64_t>(k)))));
}

Result<void> check_mask_grid(const std::vector<std::size_t>& mask_shape, const std::vector<std::size_t>& grid,
                             const char* what) {
  // Exact vector equality, so a mask with another rank or size fails too.
  if (mask_shape == grid) return {};
  return fail(VistrelError::other(std::string(what) + " " + fmt_shape(mask_shape) +
                                  " does not match coefficient spatial shape " + fmt_shape(grid)));
}

// Sum over l = 2, 4, ... of the mean squared coefficient of degree l, as log(sum / norm), 0 where
// that is not positive.
float anisotropic_power(std::span<const float> c, std::uint32_t lmax, double norm) {
  if (lmax < 2) return 0.0f;
  double sum = 0.0;
  for (std::uint32_t l = 2; l <= lmax; l += 2) {
    // Start of degree l in the even-degree ordering, l(l-1)/2: l=2 starts at 1 (indices 1..5), l=4
    // at 6 (indices 6..14), after the single l=0 coefficient.
    const std::size_t first = static_cast<std::size_t>(l) * (l + 1) / 2 - l;
    double block = 0.0;
    for (std::size_t i = first; i < first + 2 * l + 1; ++i) block += static_cast<double>(c[i]) * c[i];
    // Dividing by the 2l+1 coefficients of the degree gives its mean square.
    sum += block / (2.0 * l + 1.0);
  }
  // A zero or NaN sum has no logarithm, so it maps to 0.
  if (!(sum > 0.0)) return 0.0f;
  const double ap = std::log(sum) - std::log(norm);
  // A sum at or below norm gives a non-positive log and is clamped to 0.
  return ap <= 0.0 ? 0.0f : static_cast<float>(ap);
}

struct RowScratch {
  Eigen::VectorXf row, samples;
};

}  // namespace

// A voxel is masked in when any channel is nonzero; NaN compares unequal to 0 and so also counts.
NdArray<bool> auto_mask_from_coeffs(const NdView<float>& coeffs) {
  const auto& s = coeffs.shape;
  NdArray<bool> mask({s[0], s[1], s[2]});
  const std::size_t k = s[3];
  // Voxel v's k channels are read at v*k, with the view's channels contiguous and last.
  const float* data = reinterpret_cast<const float*>(coeffs.base);
  for (std::size_t v = 0; v < mask.size(); ++v) {
    const float* c = data + v * k;
    mask[v] = std::any_of(c, c + k, [](float x) { return x != 0.0f; });  // NaN != 0
  }
  return mask;
}

Result<ShoreZvfBuild> build_shore_zvf(const NdView<float>& coeffs, const zvf::Affine4& affine,
                                      const NdArray<bool>& mask, const ShoreBasis& basis, std::uint32_t lmax,
                                      const NamedMaps& dpvs, const ShoreExportOptions& opt) {
  // The inputs are checked again here rather than relying on whoever called this function.
  if (auto ok = check_lmax(lmax, basis.radial_order()); !ok) return fail(ok.error());
  if (auto ok = check_channels(coeffs, basis.radial_order(), basis.zeta()); !ok) return fail(ok.error());
  const std::vector<std::size_t> grid = grid_of(coeffs);
  if (auto ok = check_mask_grid(mask.shape(), grid, "mask shape"); !ok) return fail(ok.error());
  const float* data = reinterpret_cast<const float*>(coeffs.base);

  std::vector<std::uint8_t> mask_bytes(mask.size());
  for (std::size_t v = 0; v < mask.size(); ++v) mask_bytes[v] = mask[v] ? 1 : 0;
  // The builder gets the full-grid mask, while voxels lists the masked voxels in the order every
  // per-voxel row below uses.
  ShoreZvfBuild out{zvf::ZvfBuilder(affine, {grid[0], grid[1], grid[2]}, std::move(mask_bytes)),
                    collect_masked_voxels(mask), std::nullopt};
  const std::vector<Voxel>& voxels = out.voxels;
  const std::size_t n_vox = voxels.size(), k = basis.size();
  // For lmax 8: 9*10/2 = 45 SH coefficients per row.
  const std::size_t n_sh = (static_cast<std::size_t>(lmax) + 1) * (lmax + 2) / 2;
  auto say = [&](const std::string& line) {
    if (!opt.quiet) opt.sink("[shore-zvf] " + line + "\n");
  };
  say("coeffs " + fmt_shape(coeffs.shape) + ", lmax=" + std::to_string(lmax) + " (n_sh=" + std::to_string(n_sh) +
      "), masked voxels: " + std::to_string(n_vox));
  // The seconds value is widened to 64 bits before multiplying by 1000.
  const std::chrono::milliseconds interval(std::uint64_t{opt.progress_interval_s} * 1000);

  // Projection, with each voxel's QA on the hemisphere when the volume is to be normalised.
  const RowMajorMatrixXd t = shore_to_tournier_sh_matrix(basis, lmax);
  const auto plan = zvf::RowSamplePlan::for_sh_rows_nonnegative(zvf::odf8_hemisphere_ras(), n_sh);
  // A plan failure here is treated as a programming error and throws.
  if (!plan) throw std::logic_error("a Tournier SH count is always feasible");
  const zvf::BasisMatrix& b = plan->basis();
  const Eigen::Index nh = b.rows(), nsh = static_cast<Eigen::Index>(n_sh);
  FloatRows sh(n_vox, n_sh);
  // Empty when normalization is off, so the max below stays 0.
  std::vector<float> voxel_qa(opt.global_normalize ? n_vox : 0, 0.0f);
  {
    Heartbeat heartbeat("shore-zvf project", n_vox, interval, opt.quiet, opt.sink);
    struct Scratch {
      std::vector<double> c;
      RowScratch s;
    };
    tbb::enumerable_thread_specific<Scratch> scratch(
        [&] { return Scratch{std::vector<double>(k), {Eigen::VectorXf::Zero(nsh), Eigen::VectorXf::Zero(nh)}}; });
    // Each index i writes only its own SH row and voxel_qa[i], so threads never share an output
    // slot.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_vox), [&](const tbb::blocked_range<std::size_t>& r) {
      Scratch& s = scratch.local();
      const std::span<float> row(s.s.row.data(), n_sh);
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const float* src = data + flat_index(voxels[i], grid) * k;
        // The coefficients are widened to double for the projection.
        for (std::size_t j = 0; j < k; ++j) s.c[j] = src[j];
        project_row(t, s.c, row);
        sh.set(i, row);
        if (opt.global_normalize) {
          sample_nonnegative(b, s.s.row, s.s.samples);
          const auto [lo, hi] = std::minmax_element(s.s.samples.begin(), s.s.samples.end());
          // QA is the spread of the non-negative samples; nh > 0 guards against dereferencing the
          // end iterator of an empty range.
          const float qa = nh > 0 ? *hi - *lo : 0.0f;
          // Non-finite or non-positive spreads are stored as 0 so they cannot set the maximum.
          voxel_qa[i] = std::isfinite(*lo) && std::isfinite(*hi) && qa > 0.0f ? qa : 0.0f;
        }
        heartbeat.tick();
      }
    });
    std::move(heartbeat).finish();
  }
  float max_qa = 0.0f;
  for (float q : voxel_qa) max_qa = std::max(max_qa, q);
  float scale = 1.0f;
  if (opt.global_normalize) {
    // For max QA 4 the scale is 0.25; a zero or non-finite maximum leaves the scale at 1.
    if (max_qa > 0.0f && std::isfinite(max_qa)) {
      scale = 1.0f / max_qa;
      say("global QA normalization: max(QA)=" + zvf::fmt_exp(max_qa, 4) + ", scale=1/" + zvf::fmt_exp(max_qa, 4));
    } else {
      say("global QA is zero or non-finite; skipping normalization");
    }
  }

  // Rescaling and anisotropic power, one pass over the rows.
  std::vector<float> ap(opt.anisotropic_power ? n_vox : 0, 0.0f);
  // When there is neither a rescale nor a power to compute, this pass is skipped entirely.
  if (scale != 1.0f || opt.anisotropic_power) {
    tbb::enumerable_thread_specific<std::vector<float>> rows([&] { return std::vector<float>(n_sh); });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_vox), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<float>& row = rows.local();
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        sh.get(i, row);
        // Rows are written back only when scaled; the power is taken from the scaled row either
        // way.
        if (scale != 1.0f) {
          for (float& c : row) c *= scale;
          sh.set(i, row);
        }
        if (opt.anisotropic_power) ap[i] = anisotropic_power(row, lmax, opt.anisotropic_power_norm);
      }
    });
  }

  zvf::ZvfBuilder& builder = out.builder;
  builder.sh_order = lmax;
  builder.sh_basis = "tournier07";
  builder.canonical_dense_representation = "sh";

  for (const auto& [name, map] : dpvs) {
    if (map.shape() != grid)
      return fail(VistrelError::other("diagnostic DPV " + zvf::fmt_quoted(name) + " shape " + fmt_shape(map.shape()) +
                                      " does not match coefficient spatial shape " + fmt_shape(grid)));
    std::vector<float> values(n_vox);
    // Each map is read at the masked voxels in the same order as the SH rows.
    for (std::size_t i = 0; i < n_vox; ++i) values[i] = map[flat_index(voxels[i], grid)];
    builder.set_dpv_data(name, floats_to_le_bytes(values), 1, zvf::DType::Float32);
  }
  if (opt.anisotropic_power) builder.set_dpv_data("anisotropic_power", floats_to_le_bytes(ap), 1, zvf::DType::Float32);

  if (opt.peaks) {
    PeakStageOptions po;
    po.finder = {opt.npeaks, opt.relative_threshold, opt.min_separation_deg};
    // The rows carry exactly the coefficients of degree lmax, so refinement uses it directly.
    po.refine = zvf::ShBasisKind::tournier07(lmax);
    // QA and GFA are always computed here; they become the qa and gfa fields below.
    po.qa_and_gfa = true;
    po.label = "shore-zvf peaks";
    po.interval = interval;
    po.quiet = opt.quiet;
    po.sink = opt.sink;
    PeakStageResult p = extract_peaks(sh, b, po);
    // One slot per voxel, left empty for voxels with no peak.
    out.first_directions.emplace(n_vox);
    builder.offsets.reserve(n_vox + 1);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n_vox; ++i) {
      // next still holds this voxel's start offset, so this is its first peak.
      if (p.counts[i] > 0) (*out.first_directions)[i] = p.directions[next];
      next += p.counts[i];
      builder.offsets.push_back(static_cast<std::uint32_t>(next));
    }
    builder.directions = std::move(p.directions);
    float max_peak_qa = 0.0f;
    for (float q : p.qa)
      if (q > max_peak_qa) max_peak_qa = q;  // NaN never compares greater
    // QA is scaled so its largest value becomes 1; with no positive finite maximum it is stored as
    // computed.
    if (max_peak_qa > 0.0f && std::isfinite(max_peak_qa)) {
      const float inv = 1.0f / max_peak_qa;
      for (float& q : p.qa) q *= inv;
    }
    builder.set_dpf_data("qa", floats_to_le_bytes(p.qa), 1, zvf::DType::Float32);
    builder.set_dpf_data("amplitude", floats_to_le_bytes(p.amplitude), 1, zvf::DType::Float32);
    builder.set_dpf_data("dispersion", floats_to_le_bytes(p.dispersion), 1, zvf::DType::Float32);
    builder.set_dpv_data("gfa", floats_to_le_bytes(p.gfa), 1, zvf::DType::Float32);
    say("extracted " + std::to_string(next) + " peaks across " + std::to_string(n_vox) + " voxels (npeaks\u2264" +
        std::to_string(opt.npeaks) + ", rel-thr=" + zvf::fmt_float32(opt.relative_threshold) + ", sep\u2265" +
        zvf::fmt_float32(opt.min_separation_deg) + "\u00b0); max QA=" + zvf::fmt_exp(max_peak_qa, 4));
  } else {
    // Without peaks every voxel gets an empty range: n_vox+1 zero offsets.
    builder.offsets.assign(n_vox + 1, 0);
  }
  // The SH rows are moved out last, after the peak stage has read them.
  builder.set_sh_data(opt.field_name, std::move(sh).take_bytes(), n_sh, zvf::DType::Float32);
  return out;
}

Result<ShoreZvfBuild> shore_coeffs_to_zvf(const NdView<float>& coeffs, const zvf::Affine4& affine,
                                          std::optional<NdArray<bool>> mask, std::uint32_t radial_order, double zeta,
                                          NamedMaps dpvs, const ShoreExportOptions& opt) {
  // Only the peak stage needs the sphere tables, so they are built only when peaks are requested.
  if (opt.peaks) prepare_peak_stage();
  const zvf::CanonTransform t = zvf::CanonTransform::from_affine(affine);
  auto canon = canonical_view4(coeffs, affine, t);
  if (!canon) return fail(canon.error());
  // The default is radial_order rounded down to even: 7 gives 6, 8 stays 8.
  const std::uint32_t lmax = opt.lmax ? *opt.lmax : (radial_order & ~std::uint32_t{1});
  if (auto ok = check_lmax(lmax, radial_order); !ok) return fail(ok.error());

  const std::vector<std::size_t> grid = grid_of(canon->view);
  NdArray<bool> canon_mask;
  if (mask) {
    auto m = canonicalize_bool_mask(view_of(*mask), t);
    if (!m) return fail(m.error());
    // The caller's mask is freed as soon as its canonical copy exists.
    mask.reset();
    if (auto ok = check_mask_grid(m->shape(), grid, "mask canonical shape"); !ok) return fail(ok.error());
    canon_mask = std::move(*m);
  } else {
    // Derived from the canonical view, so it already has the canonical grid.
    canon_mask = auto_mask_from_coeffs(canon->view);
  }
  for (auto& [name, map] : dpvs) {
    // Each map is reordered with the same transform; its shape is checked against the grid inside
    // build_shore_zvf.
    auto c = canonicalize_array3_f32(view_of(map), affine, t);
    if (!c) return fail(c.error());
    map = std::move(c->data);
  }

  // The channel count is checked before the ShoreBasis is constructed.
  if (auto ok = check_channels(canon->view, radial_order, zeta); !ok) return fail(ok.error());
  const ShoreBasis basis(radial_order, zeta);
  // canon->affine is the affine of the reordered grid, matching the canonical mask and maps.
  auto built = build_shore_zvf(canon->view, canon->affine, canon_mask, basis, lmax, dpvs, opt);
  if (!built) return fail(built.error());
  // The canonical maps are no longer needed once their values sit in the builder.
  dpvs.clear();

  if (opt.microstructure) {
    std::optional<std::vector<std::array<double, 3>>> directions;
    if (built->first_directions) {
      directions.emplace();
      directions->reserve(built->voxels.size());
      for (const auto& d : *built->first_directions)
        directions->push_back(d ? std::array<double, 3>{(*d)[0], (*d)[1], (*d)[2]} : std::array<double, 3>{});
    }
    // A copy, so the caller's options stay unchanged while quiet and sink follow the export's.
    MicrostructureOptions mo = *opt.microstructure;
    mo.quiet = opt.quiet;
    mo.sink = opt.sink;
    const MicrostructureScalars scalars = compute_microstructure(
        canon->view, basis, canon_mask,
        directions ? std::optional<std::span<const std::array<double, 3>>>(*directions) : std::nullopt, mo);
    embed_microstructure_dpvs(built->builder, scalars);
  }
  return built;
}

Result<void> shore_export(const std::filesystem::path& path, const OutputFormat& format, bool overwrite,
                          const NdView<float>& coeffs, const zvf::Affine4& affine, std::optional<NdArray<bool>> mask,
                          std::uint32_t radial_order, double zeta, NamedMaps dpvs, const ShoreExportOptions& opt) {
  // The mask and maps are moved in, so their memory can be released during the conversion.
  auto built = shore_coeffs_to_zvf(coeffs, affine, std::move(mask), radial_order, zeta, std::move(dpvs), opt);
  if (!built) return fail(built.error());
  return finalize_and_write(std::move(built->builder), path, format, overwrite);
}

}  // namespace vistrel

/*
 * Selects single-fibre WM, GM and CSF voxel sets from a DWI series and its FA, stage by stage.
 * sdm_shells groups the gradient table into a b = 0 group plus diffusion-weighted shells, and
 * signal_decay_metric turns each eroded-mask voxel into one decay value while filling the `safe`
 * mask. select_voxels then splits the safe voxels by FA into crude WM and non-WM, splits non-WM by
 * SDM into crude GM and CSF, refines all three, and keeps a percentage of each. Every stage that
 * leaves a set empty returns an error naming that stage, and each stage's voxel count is kept in
 * DhollanderStageCounts.
 */
#include "core/multitissue/dhollander.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/multitissue/voxel_sets.hpp"
#include "zvf/format.hpp"

namespace vistrel {

using namespace voxel_sets;

namespace {

// Prefixes every error of this file so a failure names the selection it came from.
VistrelError failure(const std::string& text) { return VistrelError::other("dhollander selection: " + text); }

}  // namespace

std::string DhollanderStageCounts::display() const {
  // The array's order is the printed order, so a new DhollanderStageCounts field shows only once
  // it is added here.
  const std::pair<const char*, std::size_t> fields[] = {
      {"mask", mask},           {"eroded", eroded},         {"safe", safe},
      {"crude_wm", crude_wm},   {"crude_gm", crude_gm},     {"crude_csf", crude_csf},
      {"refined_wm", refined_wm}, {"refined_gm", refined_gm}, {"refined_csf", refined_csf},
      {"sfwm", sfwm},           {"gm", gm},                 {"csf", csf}};
  std::string out = "DhollanderStageCounts { ";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i) out += ", ";
    out += std::string(fields[i].first) + ": " + std::to_string(fields[i].second);
  }
  return out + " }";
}

Result<std::vector<Shell>> sdm_shells(const GradientTable& table, double tolerance, std::size_t min_shell_volumes) {
  std::vector<Shell> all = shells(table, tolerance);
  std::vector<Shell> out;
  std::vector<Shell> dw;
  // A shell counts as the b = 0 group only when its b is exactly 0 and the table calls its first
  // volume a b0. Every other shell becomes a DW shell and may be merged.
  for (auto& s : all) (s.b == 0.0 && !s.indices.empty() && table.is_b0(s.indices[0]) ? out : dw).push_back(std::move(s));
  // Each pass removes one shell, so the loop ends. It stops once the smallest shell reaches
  // min_shell_volumes, or when one DW shell is left, which is then kept however small.
  while (dw.size() > 1) {
    std::size_t small = 0;
    for (std::size_t i = 1; i < dw.size(); ++i)
      if (dw[i].indices.size() < dw[small].indices.size()) small = i;
    if (dw[small].indices.size() >= min_shell_volumes) break;
    // The nearest shell is found by absolute b difference, with ties going to the lower index.
    // `near` starts at any index other than `small`.
    std::size_t near = small == 0 ? 1 : 0;
    for (std::size_t i = 0; i < dw.size(); ++i)
      if (i != small && std::abs(dw[i].b - dw[small].b) < std::abs(dw[near].b - dw[small].b)) near = i;
    Shell& into = dw[near];
    const double na = static_cast<double>(into.indices.size()), nb = static_cast<double>(dw[small].indices.size());
    // The merged b is the volume-weighted mean. For example, b=1000 with 30 volumes absorbing
    // b=1100 with 3 gives (30000 + 3300) / 33 ≈ 1009.1.
    into.b = (into.b * na + dw[small].b * nb) / (na + nb);
    into.indices.insert(into.indices.end(), dw[small].indices.begin(), dw[small].indices.end());
    dw.erase(dw.begin() + static_cast<std::ptrdiff_t>(small));
  }
  // The DW shells are appended after the b = 0 group. The sort below puts the lowest b first, and
  // sm[0] is the reference shell downstream.
  for (auto& s : dw) out.push_back(std::move(s));
  // NaN b-values (possible in a caller's table) sort last, keeping the order a total one.
  std::stable_sort(out.begin(), out.end(),
                   [](const Shell& a, const Shell& b) { return std::isnan(b.b) ? !std::isnan(a.b) : a.b < b.b; });
  // This fails, for example, for a table with only b = 0 volumes, or with a single DW shell and no
  // b = 0 group.
  if (out.size() < 2)
    return fail(failure("need at least 2 distinct b-value shells (including b=0), found " + std::to_string(out.size())));
  // Without a b = 0 group, the lowest DW shell becomes the reference and must lie at or below the
  // table's b0 threshold.
  if (out[0].b > table.b0_threshold)
    return fail(failure("lowest shell is b=" + zvf::fmt_fixed(out[0].b, 0) + ", above the b=0 threshold " +
                        zvf::fmt_fixed(table.b0_threshold, 0) +
                        " \u2014 the signal decay metric needs a b=0 reference"));
  return out;
}

NdArray<double> signal_decay_metric(const DwiData& dwi, const Mask& eroded, const std::vector<Shell>& sh, Mask& safe) {
  NdArray<double> sdm(eroded.shape());
  safe = Mask(eroded.shape());
  // Negative samples count as 0, but NaN is kept so that it spoils the mean and `usable` rejects
  // the voxel.
  auto shell_mean = [&](const float* s, const Shell& shell) {
    double sum = 0.0;
    for (std::size_t v : shell.indices) {
      const double x = s[v];
      sum += std::isnan(x) ? x : std::max(x, 0.0);
    }
    return sum / static_cast<double>(shell.indices.size());
  };
  // A zero or non-finite mean would make ln(m0 / ms) infinite or NaN, so such shells disqualify
  // the voxel.
  auto usable = [](double m) { return std::isfinite(m) && m > 0.0; };
  for (std::size_t row = 0; row < dwi.voxels.size(); ++row) {  // the eroded mask lies within the mask
    const std::size_t f = dwi.flat(row);
    if (!eroded[f]) continue;
    const float* s = dwi.signal(row);
    const double m0 = shell_mean(s, sh[0]);
    if (!usable(m0)) continue;
    double num = 0.0, den = 0.0;
    bool ok = true;
    // The loop stops at the first unusable shell. The partial sums are then discarded by the `ok`
    // check.
    for (std::size_t k = 1; k < sh.size() && ok; ++k) {
      const double ms = shell_mean(s, sh[k]);
      ok = usable(ms);
      const double ns = static_cast<double>(sh[k].indices.size());
      // Example: m0 = 1000, with a 30-volume shell of mean 500 (ln 2 ≈ 0.693) and a 60-volume
      // shell of mean 250 (ln 4 ≈ 1.386). This gives (30·0.693 + 60·1.386) / 90 ≈ 1.155.
      num += ns * std::log(m0 / ms);
      den += ns;
    }
    if (!ok) continue;
    const double value = num / den;
    // A DW mean at or above m0 gives a value ≤ 0, and such voxels stay out of `safe`.
    if (!(std::isfinite(value) && value > 0.0)) continue;
    safe[f] = true;
    sdm[f] = std::min(value, 10.0);
  }
  return sdm;
}

Result<DhollanderSelection> select_voxels(const DwiData& dwi, std::span<const float> fa,
                                          const ResponseEstimationOptions& options) {
  DhollanderStageCounts counts;
  counts.mask = count(dwi.mask);
  // An empty mask fails before erosion, so the erosion message below always has a non-zero
  // "before" count.
  if (counts.mask == 0) return fail(failure("brain mask is empty"));

  Mask safe;
  Map sdm;
  {  // The stages' intermediate masks live only as long as their stage: the selection holds few grids at once.
    // Erosion works on a clone, so dwi.mask is left unchanged for the later stages and the caller.
    const Mask eroded = erode(dwi.mask.clone(), options.erode);
    counts.eroded = count(eroded);
    if (counts.eroded == 0)
      return fail(failure("eroding the brain mask " + std::to_string(options.erode) + " pass(es) left no voxels (" +
                          std::to_string(counts.mask) + " before) \u2014 lower the erosion count"));

    auto sh = sdm_shells(dwi.table, options.shell_tolerance, options.min_shell_volumes);
    if (!sh) return fail(sh.error());
    // `safe` is filled here as an out parameter. Only voxels with a usable SDM are set.
    sdm = signal_decay_metric(dwi, eroded, *sh, safe);
  }
  counts.safe = count(safe);
  if (counts.safe == 0)
    return fail(failure("no voxels survived the signal-decay-metric validity check \u2014 check that the DWI has a "
                        "usable b=0 and that the mask is inside the brain"));

  Mask refined_wm, refined_gm, refined_csf;
  {
    // Crude split.
    Mask crude_wm(safe.shape());
    for (std::size_t row = 0; row < dwi.voxels.size(); ++row) {  // `safe` lies within the mask
      const std::size_t f = dwi.flat(row);
      // FA is indexed by series row, while masks use the flat grid index. A NaN FA fails the
      // comparison and lands in non-WM.
      crude_wm[f] = safe[f] && static_cast<double>(fa[row]) > options.fa;
    }
    const Mask non_wm = difference(safe, crude_wm);
    counts.crude_wm = count(crude_wm);
    const std::size_t n_non_wm = count(non_wm);
    if (counts.crude_wm == 0)
      return fail(failure("no voxel exceeds the crude WM FA threshold (" + zvf::fmt_float(options.fa) + ")"));
    if (n_non_wm == 0)
      return fail(failure("every voxel exceeds the crude WM FA threshold (" + zvf::fmt_float(options.fa) +
                          ") \u2014 no GM/CSF candidates"));
    // Crude CSF comes from threshold_optimal over the non-WM SDM values, started at their median.
    // Whatever it leaves out of non-WM is crude GM.
    auto crude_csf = threshold_optimal(sdm, non_wm, false, masked_median(sdm, non_wm));
    if (!crude_csf) return fail(crude_csf.error());
    const Mask crude_gm = difference(non_wm, *crude_csf);
    counts.crude_csf = count(*crude_csf);
    counts.crude_gm = count(crude_gm);
    if (counts.crude_gm == 0 || counts.crude_csf == 0)
      return fail(failure("crude GM/CSF split degenerate (" + std::to_string(counts.crude_gm) + " GM, " +
                          std::to_string(counts.crude_csf) + " CSF from " + std::to_string(n_non_wm) + " non-WM voxels)"));

    // Refined WM.
    const double wm_med = masked_median(sdm, crude_wm);
    // The outlier cutoff is wm_med + 2 × 1.4826 × wm_mad. For example, a median of 1.0 and wm_mad
    // of 0.1 give 1.0 + 0.29652 ≈ 1.297. The voxels select_where picks against it leave crude WM
    // and are kept for the CSF stage.
    const double wm_mad = masked_median_of(sdm, crude_wm, wm_med);
    const Mask wm_outliers = select_where(crude_wm, sdm, wm_med + (wm_mad * 1.4826) * 2.0);
    refined_wm = difference(crude_wm, wm_outliers);
    counts.refined_wm = count(refined_wm);
    if (counts.refined_wm == 0) return fail(failure("refined WM is empty after outlier rejection"));

    // Refined GM.
    const double g = masked_median(sdm, crude_gm);
    // Crude GM is split at its own median g into the voxels select_where picks (gm_high) and the
    // rest (gm_low). Each non-empty half gets its own threshold_optimal pass.
    const Mask gm_high = select_where(crude_gm, sdm, g);
    const Mask gm_low = difference(crude_gm, gm_high);
    Mask keep_high(safe.shape()), keep_low(safe.shape());
    if (count(gm_high) > 0) {
      auto m = threshold_optimal(sdm, gm_high, true, g);
      if (!m) return fail(m.error());
      keep_high = std::move(*m);
    }
    if (count(gm_low) > 0) {
      // The low half is thresholded on distance_below values starting from 0, not on raw SDM. An
      // empty half leaves its keep mask as constructed.
      auto m = threshold_optimal(distance_below(gm_low, sdm, g), gm_low, true, 0.0);
      if (!m) return fail(m.error());
      keep_low = std::move(*m);
    }
    refined_gm = union_of(keep_high, keep_low);
    counts.refined_gm = count(refined_gm);
    if (counts.refined_gm == 0) return fail(failure("refined GM is empty"));

    // Refined CSF.
    const double c = masked_min(sdm, *crude_csf);
    // The WM outliers selected against the crude CSF minimum c join crude CSF before the final CSF
    // threshold, which starts at c.
    const Mask extended_csf = union_of(*crude_csf, select_where(wm_outliers, sdm, c));
    auto csf_stage = threshold_optimal(sdm, extended_csf, false, c);
    if (!csf_stage) return fail(csf_stage.error());
    refined_csf = std::move(*csf_stage);
    counts.refined_csf = count(refined_csf);
    if (counts.refined_csf == 0) return fail(failure("refined CSF is empty"));
  }

  // Final picks: CSF, GM, single-fibre WM.
  auto k_csf = pct_count(counts.refined_csf, "CSF", options.csf_pct);
  if (!k_csf) return fail(k_csf.error());
  auto csf = select_top(sdm, refined_csf, *k_csf);
  if (!csf) return fail(csf.error());

  const double r = masked_median(sdm, refined_gm);
  auto k_gm = pct_count(counts.refined_gm, "GM", options.gm_pct);
  if (!k_gm) return fail(k_gm.error());
  // GM keeps the k voxels with the smallest distance_plus_one values around the refined GM median
  // r.
  auto gm = select_bottom(distance_plus_one(refined_gm, sdm, r), refined_gm, *k_gm);
  if (!gm) return fail(gm.error());

  auto k_wm = pct_count(counts.refined_wm, "single-fiber WM", options.sfwm_pct);
  if (!k_wm) return fail(k_wm.error());
  // FA is copied onto the grid only for refined WM voxels, so select_top ranks refined WM by FA
  // alone.
  Map wm_fa(safe.shape());
  for (std::size_t row = 0; row < dwi.voxels.size(); ++row) {
    const std::size_t f = dwi.flat(row);
    if (refined_wm[f]) wm_fa[f] = static_cast<double>(fa[row]);
  }
  auto sfwm = select_top(wm_fa, refined_wm, *k_wm);
  if (!sfwm) return fail(sfwm.error());

  // The final counts are written only after every stage has succeeded. An error return leaves them
  // unset in no returned value.
  counts.sfwm = count(*sfwm);
  counts.gm = count(*gm);
  counts.csf = count(*csf);
  // The argument order follows DhollanderSelection's fields. `sdm` is the clamped map from
  // signal_decay_metric.
  return DhollanderSelection{std::move(*sfwm), std::move(*gm),   std::move(*csf), std::move(refined_wm),
                             std::move(safe),  std::move(sdm),   counts};
}

Result<DhollanderSelection> select_voxels(const DwiData& dwi, const NdArray<float>& fa,
                                          const ResponseEstimationOptions& options) {
  std::vector<float> rows(dwi.voxels.size());
  // The FA map is sampled at each series row's flat index, so it must cover the series' grid.
  for (std::size_t row = 0; row < rows.size(); ++row) rows[row] = fa[dwi.flat(row)];
  return select_voxels(dwi, std::span<const float>(rows), options);
}

}  // namespace vistrel

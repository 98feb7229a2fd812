/*
 * Estimates white-matter, grey-matter and CSF response functions from a series's tensor fit, for a
 * series with one b = 0 shell and one diffusion-weighted shell. estimate_responses checks the
 * shells and normalises the DW b-vectors. It then picks rows for each tissue, either by an MD
 * percentile plus an eigenvalue ratio (legacy) or by the staged select_voxels masks. The WM
 * response is fitted per voxel as zonal spherical harmonics and the coefficients are averaged,
 * while GM and CSF each get one isotropic coefficient per shell. Masks of the chosen rows are
 * returned with counts, the MD threshold and a WM b = 0 median.
 */
#include "core/multitissue/response_estimation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/percentile.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

// sqrt(4π). A shell's mean signal times this is the l = 0 coefficient of a constant function in
// orthonormal spherical harmonics, whose l = 0 basis function is 1/sqrt(4π).
constexpr double kSqrt4Pi = 3.5449077018110318;
// 4π, the denominator of the zonal normalisation sqrt((2l + 1) / 4π) used by the WM fit.
constexpr double k4Pi = 12.566370614359172;

VistrelError failure(const std::string& text) { return VistrelError::other("response estimation: " + text); }

// Returned both when the WM design has more coefficients than DW volumes and when a voxel's normal
// matrix fails factorise_pd.
VistrelError not_pd() {
  return VistrelError::other("zonal SH design matrix must be PD \u2014 check that cos_angles span enough range");
}

// Ascending with NaN after every number: a total order, so sorting maps that hold NaN is well defined.
bool ascending_nan_last(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// l1 >= l2 >= l3 of a row's tensor.
std::array<double, 3> eigenvalues_of(const TensorRows& t, std::size_t row) {
  const float* d = t.tensor.data() + row * 6;  // Dxx, Dxy, Dxz, Dyy, Dyz, Dzz
  Eigen::Matrix3d m;
  // Only six unique entries are stored per row, so they are mirrored here into the full symmetric
  // 3×3 matrix the solver takes.
  m << d[0], d[1], d[2], d[1], d[3], d[4], d[2], d[4], d[5];
  // EigenvaluesOnly skips the eigenvectors, which nothing here uses.
  const Eigen::Vector3d e = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(m, Eigen::EigenvaluesOnly).eigenvalues();
  return {e(2), e(1), e(0)};  // ascending from the solver
}

// The rows of the series chosen for each tissue.
struct Selection {
  std::vector<std::size_t> wm, gm, csf;
  // Filled only by the staged selection.
  std::optional<DhollanderStageCounts> stages;
  // Stays NaN for the staged selection; the legacy one overwrites it with its CSF cut-off.
  double md_csf_threshold = std::numeric_limits<double>::quiet_NaN();
};

// Legacy selection makes CSF every usable row whose MD exceeds the (1 − md_csf_pct/100) percentile
// of usable MDs. Each remaining row is WM if its FA and its l1 / mean(l2, l3) ratio both pass
// their thresholds, and GM otherwise. It reads the tensor columns, and the caller has already
// checked that some row is usable, so md is non-empty.
Result<Selection> select_tissues_legacy(const TensorRows& t, const ResponseEstimationOptions& o) {
  Selection s;
  std::vector<double> md;
  for (std::size_t row = 0; row < t.md.size(); ++row)
    if (t.usable(row)) md.push_back(t.md[row]);
  std::sort(md.begin(), md.end(), ascending_nan_last);
  // The percent is clamped to a fraction in [0, 1]. E.g. md_csf_pct = 5 gives q = 0.95, so rows
  // with MD above the value at that percentile position become CSF.
  const double q = std::min(std::max(1.0 - o.md_csf_pct / 100.0, 0.0), 1.0);
  s.md_csf_threshold = md[percentile_index(md.size(), q)];
  for (std::size_t row = 0; row < t.md.size(); ++row) {
    if (!t.usable(row)) continue;
    // A NaN MD fails this test and goes on to the eigenvalue check.
    if (t.md[row] > s.md_csf_threshold) {
      s.csf.push_back(row);
      continue;
    }
    const std::array<double, 3> e = eigenvalues_of(t, row);
    const double rest = (e[1] + e[2]) / 2.0;
    // A non-positive mean of the two minor eigenvalues gives ratio 0, which sends the row to GM
    // instead of dividing by zero or a negative. E.g. eigenvalues 1.5, 0.3, 0.3 give 1.5 / 0.3 =
    // 5.
    const double ratio = rest <= 0.0 ? 0.0 : e[0] / rest;
    (t.fa[row] > o.fa_wm_threshold && ratio > o.fiber_dominance_ratio ? s.wm : s.gm).push_back(row);
  }
  // WM is checked on its own, with a message naming the two options that decide it, because the WM
  // fit has nothing to fit without these voxels.
  if (s.wm.empty())
    return fail(failure("no WM single-fiber voxels \u2014 lower --fa-wm-threshold (" + zvf::fmt_float(o.fa_wm_threshold) +
                        ") or --fiber-dominance-ratio (" + zvf::fmt_float(o.fiber_dominance_ratio) + ")"));
  if (s.gm.empty() || s.csf.empty())
    return fail(failure("GM or CSF tissue class empty \u2014 check thresholds and brain mask"));
  return s;
}

// Staged selection: select_voxels yields masks on the flat grid, and each usable row is tested
// against all three independently. A row therefore lands in every class whose mask holds it.
Result<Selection> select_tissues(const DwiData& dwi, const TensorRows& t, const ResponseEstimationOptions& o) {
  auto d = select_voxels(dwi, t.fa, o);
  if (!d) return fail(d.error());
  Selection s;
  for (std::size_t row = 0; row < t.fa.size(); ++row) {
    if (!t.usable(row)) continue;
    // Rows index the series, while the masks are indexed by flat grid position.
    const std::size_t f = dwi.flat(row);
    if (d->sfwm[f]) s.wm.push_back(row);
    if (d->gm[f]) s.gm.push_back(row);
    if (d->csf[f]) s.csf.push_back(row);
  }
  if (s.wm.empty() || s.gm.empty() || s.csf.empty())
    return fail(failure("staged tissue selection produced an empty class (WM=" + std::to_string(s.wm.size()) +
                        ", GM=" + std::to_string(s.gm.size()) + ", CSF=" + std::to_string(s.csf.size()) +
                        ") \u2014 stage counts " + d->counts.display()));
  // Stage counts are kept only when the selection succeeds; the legacy path leaves them empty.
  s.stages = d->counts;
  return s;
}

// Mean of one row's signal over the given volume indices; both callers here pass non-empty lists.
double mean_over(const float* s, const std::vector<std::size_t>& volumes) {
  double sum = 0.0;
  for (std::size_t g : volumes) sum += s[g];
  return sum / static_cast<double>(volumes.size());
}

// Returns one coefficient per shell, b = 0 first: the grand mean over all given rows and all of
// the shell's volumes, times sqrt(4π). E.g. 100 rows of 6 b = 0 volumes summing to 600 000 give
// 1000 · sqrt(4π) ≈ 3545.
TissueResponse isotropic_response(const DwiData& dwi, const std::vector<std::size_t>& rows, const Shell& b0,
                                  const Shell& dw) {
  TissueResponse r;
  for (const Shell* shell : {&b0, &dw}) {
    double sum = 0.0;
    for (std::size_t row : rows) {
      const float* s = dwi.signal(row);
      for (std::size_t g : shell->indices) sum += s[g];
    }
    // n is the number of samples summed; rows is non-empty after selection, so n > 0.
    const double n = static_cast<double>(rows.size()) * static_cast<double>(shell->indices.size());
    r.coeffs.push_back({sum / n * kSqrt4Pi});
  }
  return r;
}

// Cholesky that treats a pivot at rounding level of its diagonal entry as not positive definite
// (a design whose columns are numerically dependent).
bool factorise_pd(Eigen::MatrixXd& a) {
  // Overwrites the lower triangle, diagonal included, with L where A = L Lᵀ, one column at a time.
  // The upper triangle keeps its old values and is never read, so callers must use only
  // triangularView<Lower>.
  const Eigen::Index n = a.rows();
  for (Eigen::Index j = 0; j < n; ++j) {
    double s = a(j, j);
    for (Eigen::Index k = 0; k < j; ++k) s -= a(j, k) * a(j, k);
    // Compares against the original diagonal entry, which a(j, j) still holds at this point; NaN
    // or infinite s also fails. E.g. a diagonal of 1e6 rejects any pivot below 1e-6.
    if (!(s > 1e-12 * a(j, j)) || !std::isfinite(s)) return false;
    const double l = std::sqrt(s);
    a(j, j) = l;
    for (Eigen::Index i = j + 1; i < n; ++i) {
      double t = a(i, j);
      for (Eigen::Index k = 0; k < j; ++k) t -= a(i, k) * a(j, k);
      a(i, j) = t / l;
    }
  }
  return true;
}

// Fits each WM row's DW signal by least squares as zonal harmonics of the angle between each unit
// b-vector and the row's principal direction. Only even orders are used (lmax_wm / 2 + 1
// coefficients), and the coefficients are averaged over rows into the DW response row. The b = 0
// row holds only an l = 0 entry: the mean b = 0 signal times sqrt(4π).
Result<TissueResponse> wm_response(const DwiData& dwi, const TensorRows& t, const std::vector<std::size_t>& rows,
                                   const Shell& b0, const Shell& dw, const std::vector<std::array<double, 3>>& unit_bvecs,
                                   std::uint64_t lmax_wm) {
  const std::uint64_t n_dw_volumes = dw.indices.size();
  // More coefficients than DW volumes leave AᵀA singular whatever the directions: say so before
  // allocating a (L + 1)² matrix that a huge lmax_wm would make enormous.
  if (lmax_wm / 2 + 1 > n_dw_volumes)
    return fail(not_pd());
  const Eigen::Index n_coef = static_cast<Eigen::Index>(lmax_wm / 2 + 1);
  const Eigen::Index n_dw = static_cast<Eigen::Index>(n_dw_volumes);
  Eigen::VectorXd norm(n_coef);
  // Orthonormal zonal factor sqrt((2l + 1)/4π) with l = 2k. E.g. k = 1 (l = 2) gives sqrt(5/4π) ≈
  // 0.631.
  for (Eigen::Index k = 0; k < n_coef; ++k) norm(k) = std::sqrt((4.0 * static_cast<double>(k) + 1.0) / k4Pi);
  Eigen::MatrixXd a(n_dw, n_coef), ata(n_coef, n_coef);
  Eigen::VectorXd y(n_dw), c(n_coef), sum_c = Eigen::VectorXd::Zero(n_coef);
  // Holds Legendre values P0 … P(2·n_coef − 1); only the even degrees enter the design.
  std::vector<double> legendre(static_cast<std::size_t>(2 * n_coef));
  double sum_b0 = 0.0;
  for (std::size_t row : rows) {
    const float* f = t.principal_dir.data() + row * 3;
    const double p[3] = {f[0], f[1], f[2]};
    // The floor on the length avoids dividing by zero for a zero direction; such a row gets x = 0
    // for every volume.
    const double len = std::max(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1e-12);
    const double d[3] = {p[0] / len, p[1] / len, p[2] / len};
    const float* s = dwi.signal(row);
    for (Eigen::Index g = 0; g < n_dw; ++g) {
      const std::size_t vol = dw.indices[static_cast<std::size_t>(g)];
      const auto& b = unit_bvecs[static_cast<std::size_t>(g)];
      const double x = b[0] * d[0] + b[1] * d[1] + b[2] * d[2];
      legendre[0] = 1.0;
      if (legendre.size() > 1) legendre[1] = x;
      // Bonnet recurrence l·P_l = (2l − 1)·x·P_(l−1) − (l − 1)·P_(l−2). E.g. x = 0.5 gives P2 =
      // (1.5·0.5 − 1)/2 = −0.125.
      for (std::size_t l = 2; l < legendre.size(); ++l) {
        const double ld = static_cast<double>(l);
        legendre[l] = ((2.0 * ld - 1.0) * x * legendre[l - 1] - (ld - 1.0) * legendre[l - 2]) / ld;
      }
      for (Eigen::Index k = 0; k < n_coef; ++k) a(g, k) = norm(k) * legendre[static_cast<std::size_t>(2 * k)];
      y(g) = s[vol];
    }
    // Solves the normal equations AᵀA c = Aᵀy. A depends on the row's direction, so it is rebuilt
    // and factorised for every row, and one failing row aborts the whole estimate.
    ata.noalias() = a.transpose() * a;
    if (!factorise_pd(ata))
      return fail(not_pd());
    c.noalias() = a.transpose() * y;
    // Forward, then back substitution with the factor L left in ata by factorise_pd.
    ata.triangularView<Eigen::Lower>().solveInPlace(c);
    ata.triangularView<Eigen::Lower>().transpose().solveInPlace(c);
    sum_c += c;
    sum_b0 += mean_over(s, b0.indices);
  }
  // Non-zero, because both selections reject an empty WM class.
  const double nv = static_cast<double>(rows.size());
  TissueResponse r;
  r.lmax = lmax_wm;
  std::vector<double> row0(static_cast<std::size_t>(n_coef), 0.0), row1(static_cast<std::size_t>(n_coef));
  // Only the l = 0 entry of the b = 0 row is non-zero, which ss3t's validate requires of a WM
  // response.
  row0[0] = sum_b0 / nv * kSqrt4Pi;
  for (Eigen::Index k = 0; k < n_coef; ++k) row1[static_cast<std::size_t>(k)] = sum_c(k) / nv;
  r.coeffs = {std::move(row0), std::move(row1)};
  return r;
}

NdArray<bool> mask_of(const DwiData& dwi, const std::vector<std::size_t>& rows) {
  NdArray<bool> m(dwi.mask.shape());
  for (std::size_t row : rows) m[dwi.flat(row)] = true;
  return m;
}

}  // namespace

// Copies each mask voxel's values, in dwi.voxels order, out of the grid maps into row-indexed
// vectors. resize_or_throw sizes every column first and throws if it cannot.
TensorRows TensorRows::gather(const DwiData& dwi, const NdView<float>& s0, const NdView<float>& fa,
                              const NdView<float>& md, const NdView<float>& principal_dir, const NdView<float>& tensor,
                              bool with_tensor) {
  const std::size_t n = dwi.voxels.size();
  TensorRows t;
  zvf::resize_or_throw(t.s0, n, "tensor-fit rows");
  zvf::resize_or_throw(t.fa, n, "tensor-fit rows");
  zvf::resize_or_throw(t.md, n, "tensor-fit rows");
  zvf::resize_or_throw(t.principal_dir, 3 * n, "tensor-fit rows");
  if (with_tensor) zvf::resize_or_throw(t.tensor, 6 * n, "tensor-fit rows");
  for (std::size_t row = 0; row < n; ++row) {
    const auto [i, j, k] = dwi.voxels[row];
    t.s0[row] = s0.at(i, j, k);
    t.fa[row] = fa.at(i, j, k);
    t.md[row] = md.at(i, j, k);
    for (std::size_t c = 0; c < 3; ++c) t.principal_dir[row * 3 + c] = principal_dir.at(i, j, k, c);
    if (with_tensor)
      for (std::size_t c = 0; c < 6; ++c) t.tensor[row * 6 + c] = tensor.at(i, j, k, c);
  }
  return t;
}

Result<Ss3tResponseEstimate> estimate_responses(const DwiData& dwi, const TensorRows& tensor,
                                                const ResponseEstimationOptions& options) {
  // Shells are grouped by b-value within kShellTolerance. Exactly two are accepted: the first must
  // start with a b = 0 volume and the second must not.
  const std::vector<Shell> groups = shells(dwi.table, kShellTolerance);
  const bool two = groups.size() == 2 && !groups[0].indices.empty() && dwi.table.is_b0(groups[0].indices[0]) &&
                   !dwi.table.is_b0(groups[1].indices[0]);
  if (!two) {
    std::vector<double> bs;
    for (const auto& g : groups) bs.push_back(g.b);
    return fail(failure("need exactly one b=0 + one DWI shell, got bvals " + zvf::fmt_float_list(bs)));
  }
  const Shell& b0 = groups[0];
  const Shell& dw = groups[1];
  // The WM fit projects the unit b-vectors onto each voxel's direction, however they were stored.
  std::vector<std::array<double, 3>> unit_bvecs;
  for (std::size_t vol : dw.indices) {
    const auto& b = dwi.table.bvecs[vol];
    const double len = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    // Zero, NaN or infinite lengths are refused, since normalising them would put NaN or infinity
    // into the WM design.
    if (!(len > 0.0) || !std::isfinite(len))
      return fail(failure("volume " + std::to_string(vol) + " is diffusion-weighted but its b-vector has length " +
                          zvf::fmt_float(len)));
    unit_bvecs.push_back({b[0] / len, b[1] / len, b[2] / len});
  }

  std::size_t n_usable = 0;
  // A row counts as usable unless s0, fa and md are all 0; with no usable row there is nothing to
  // select.
  for (std::size_t row = 0; row < tensor.s0.size(); ++row) n_usable += tensor.usable(row);
  if (n_usable == 0) return fail(failure("no valid brain voxels"));

  // Either path returns non-empty WM, GM and CSF lists, or an error.
  auto sel = options.legacy_selection ? select_tissues_legacy(tensor, options) : select_tissues(dwi, tensor, options);
  if (!sel) return fail(sel.error());

  auto wm = wm_response(dwi, tensor, sel->wm, b0, dw, unit_bvecs, options.lmax_wm);
  if (!wm) return fail(wm.error());

  // Median over WM voxels of the mean signal of every volume at or below the b = 0 threshold.
  std::vector<std::size_t> b0_volumes;
  // Volumes are picked by is_b0 across the whole table, independently of the b = 0 shell found
  // above.
  for (std::size_t g = 0; g < dwi.table.size(); ++g)
    if (dwi.table.is_b0(g)) b0_volumes.push_back(g);
  std::vector<double> b0_means;
  for (std::size_t row : sel->wm) b0_means.push_back(b0_volumes.empty() ? 0.0 : mean_over(dwi.signal(row), b0_volumes));
  std::sort(b0_means.begin(), b0_means.end(), ascending_nan_last);

  Ss3tResponseEstimate out;
  out.wm = std::move(*wm);
  out.gm = isotropic_response(dwi, sel->gm, b0, dw);
  out.csf = isotropic_response(dwi, sel->csf, b0, dw);
  out.wm_mask = mask_of(dwi, sel->wm);
  out.gm_mask = mask_of(dwi, sel->gm);
  out.csf_mask = mask_of(dwi, sel->csf);
  auto& d = out.diagnostics;
  d.stages = sel->stages;
  d.n_brain_voxels = n_usable;
  d.n_wm_voxels = sel->wm.size();
  d.n_gm_voxels = sel->gm.size();
  d.n_csf_voxels = sel->csf.size();
  d.md_csf_threshold = sel->md_csf_threshold;
  // Takes element size/2 of the sorted means: the middle value for an odd count, and the upper of
  // the two middle values for an even count (4 values give index 2). sel->wm is non-empty, so the
  // index exists.
  d.wm_b0_median = b0_means[b0_means.size() / 2];
  return out;
}

}  // namespace vistrel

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

constexpr double kSqrt4Pi = 3.5449077018110318;
constexpr double k4Pi = 12.566370614359172;

VistrelError failure(const std::string& text) { return VistrelError::other("response estimation: " + text); }

VistrelError not_pd() {
  return VistrelError::other("zonal SH design matrix must be PD \u2014 check that cos_angles span enough range");
}

// Ascending with NaN after every number: a total order, so sorting maps that hold NaN is well defined.
bool ascending_nan_last(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

std::vector<TissueVoxel> usable_voxels(const DwiData& dwi, const DtiVolumeResult& t) {
  std::vector<TissueVoxel> out;
  for (std::size_t row = 0; row < dwi.voxels.size(); ++row) {
    const std::size_t f = dwi.flat(row);
    if (t.s0[f] == 0.0f && t.fa[f] == 0.0f && t.md[f] == 0.0f) continue;
    const Voxel& at = dwi.voxels[row];
    TissueVoxel v;
    v.index = {at[0], at[1], at[2]};
    v.row = row;
    v.fa = t.fa[f];
    v.md = t.md[f];
    const float* d = t.tensor.data() + f * 6;  // Dxx, Dxy, Dxz, Dyy, Dyz, Dzz
    Eigen::Matrix3d m;
    m << d[0], d[1], d[2], d[1], d[3], d[4], d[2], d[4], d[5];
    const Eigen::Vector3d e = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(m, Eigen::EigenvaluesOnly).eigenvalues();
    v.eigenvalues = {e(2), e(1), e(0)};  // ascending from the solver
    const float* p = t.principal_dir.data() + f * 3;
    v.principal_dir = {p[0], p[1], p[2]};
    out.push_back(v);
  }
  return out;
}

struct Selection {
  std::vector<const TissueVoxel*> wm, gm, csf;
  std::optional<DhollanderStageCounts> stages;
  double md_csf_threshold = std::numeric_limits<double>::quiet_NaN();
};

Result<Selection> select_tissues_legacy(const std::vector<TissueVoxel>& voxels, const ResponseEstimationOptions& o) {
  Selection s;
  std::vector<double> md;
  md.reserve(voxels.size());
  for (const auto& v : voxels) md.push_back(v.md);
  std::sort(md.begin(), md.end(), ascending_nan_last);
  const double q = std::min(std::max(1.0 - o.md_csf_pct / 100.0, 0.0), 1.0);
  s.md_csf_threshold = md[percentile_index(md.size(), q)];
  for (const auto& v : voxels) {
    if (v.md > s.md_csf_threshold) {
      s.csf.push_back(&v);
      continue;
    }
    const double rest = (v.eigenvalues[1] + v.eigenvalues[2]) / 2.0;
    const double ratio = rest <= 0.0 ? 0.0 : v.eigenvalues[0] / rest;
    (v.fa > o.fa_wm_threshold && ratio > o.fiber_dominance_ratio ? s.wm : s.gm).push_back(&v);
  }
  if (s.wm.empty())
    return fail(failure("no WM single-fiber voxels \u2014 lower --fa-wm-threshold (" + zvf::fmt_float(o.fa_wm_threshold) +
                        ") or --fiber-dominance-ratio (" + zvf::fmt_float(o.fiber_dominance_ratio) + ")"));
  if (s.gm.empty() || s.csf.empty())
    return fail(failure("GM or CSF tissue class empty \u2014 check thresholds and brain mask"));
  return s;
}

Result<Selection> select_tissues(const DwiData& dwi, const DtiVolumeResult& t, const std::vector<TissueVoxel>& voxels,
                                 const ResponseEstimationOptions& o) {
  auto d = select_voxels(dwi, t.fa, o);
  if (!d) return fail(d.error());
  Selection s;
  for (const auto& v : voxels) {
    const std::size_t f = dwi.flat(v.row);
    if (d->sfwm[f]) s.wm.push_back(&v);
    if (d->gm[f]) s.gm.push_back(&v);
    if (d->csf[f]) s.csf.push_back(&v);
  }
  if (s.wm.empty() || s.gm.empty() || s.csf.empty())
    return fail(failure("staged tissue selection produced an empty class (WM=" + std::to_string(s.wm.size()) +
                        ", GM=" + std::to_string(s.gm.size()) + ", CSF=" + std::to_string(s.csf.size()) +
                        ") \u2014 stage counts " + d->counts.display()));
  s.stages = d->counts;
  return s;
}

const float* signal_of(const DwiData& dwi, const TissueVoxel& v) { return dwi.signal(v.row); }

double mean_over(const float* s, const std::vector<std::size_t>& volumes) {
  double sum = 0.0;
  for (std::size_t g : volumes) sum += s[g];
  return sum / static_cast<double>(volumes.size());
}

TissueResponse isotropic_response(const DwiData& dwi, const std::vector<const TissueVoxel*>& voxels,
                                  const Shell& b0, const Shell& dw) {
  TissueResponse r;
  for (const Shell* shell : {&b0, &dw}) {
    double sum = 0.0;
    for (const TissueVoxel* v : voxels) {
      const float* s = signal_of(dwi, *v);
      for (std::size_t g : shell->indices) sum += s[g];
    }
    const double n = static_cast<double>(voxels.size()) * static_cast<double>(shell->indices.size());
    r.coeffs.push_back({sum / n * kSqrt4Pi});
  }
  return r;
}

// Cholesky that treats a pivot at rounding level of its diagonal entry as not positive definite
// (a design whose columns are numerically dependent).
bool factorise_pd(Eigen::MatrixXd& a) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index j = 0; j < n; ++j) {
    double s = a(j, j);
    for (Eigen::Index k = 0; k < j; ++k) s -= a(j, k) * a(j, k);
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

Result<TissueResponse> wm_response(const DwiData& dwi, const std::vector<const TissueVoxel*>& voxels, const Shell& b0,
                                   const Shell& dw, const std::vector<std::array<double, 3>>& unit_bvecs,
                                   std::uint64_t lmax_wm) {
  const std::uint64_t n_dw_volumes = dw.indices.size();
  // More coefficients than DW volumes leave AᵀA singular whatever the directions: say so before
  // allocating a (L + 1)² matrix that a huge lmax_wm would make enormous.
  if (lmax_wm / 2 + 1 > n_dw_volumes)
    return fail(not_pd());
  const Eigen::Index n_coef = static_cast<Eigen::Index>(lmax_wm / 2 + 1);
  const Eigen::Index n_dw = static_cast<Eigen::Index>(n_dw_volumes);
  Eigen::VectorXd norm(n_coef);
  for (Eigen::Index k = 0; k < n_coef; ++k) norm(k) = std::sqrt((4.0 * static_cast<double>(k) + 1.0) / k4Pi);
  Eigen::MatrixXd a(n_dw, n_coef), ata(n_coef, n_coef);
  Eigen::VectorXd y(n_dw), c(n_coef), sum_c = Eigen::VectorXd::Zero(n_coef);
  std::vector<double> legendre(static_cast<std::size_t>(2 * n_coef));
  double sum_b0 = 0.0;
  for (const TissueVoxel* v : voxels) {
    const auto& p = v->principal_dir;
    const double len = std::max(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1e-12);
    const double d[3] = {p[0] / len, p[1] / len, p[2] / len};
    const float* s = signal_of(dwi, *v);
    for (Eigen::Index g = 0; g < n_dw; ++g) {
      const std::size_t vol = dw.indices[static_cast<std::size_t>(g)];
      const auto& b = unit_bvecs[static_cast<std::size_t>(g)];
      const double x = b[0] * d[0] + b[1] * d[1] + b[2] * d[2];
      legendre[0] = 1.0;
      if (legendre.size() > 1) legendre[1] = x;
      for (std::size_t l = 2; l < legendre.size(); ++l) {
        const double ld = static_cast<double>(l);
        legendre[l] = ((2.0 * ld - 1.0) * x * legendre[l - 1] - (ld - 1.0) * legendre[l - 2]) / ld;
      }
      for (Eigen::Index k = 0; k < n_coef; ++k) a(g, k) = norm(k) * legendre[static_cast<std::size_t>(2 * k)];
      y(g) = s[vol];
    }
    ata.noalias() = a.transpose() * a;
    if (!factorise_pd(ata))
      return fail(not_pd());
    c.noalias() = a.transpose() * y;
    ata.triangularView<Eigen::Lower>().solveInPlace(c);
    ata.triangularView<Eigen::Lower>().transpose().solveInPlace(c);
    sum_c += c;
    sum_b0 += mean_over(s, b0.indices);
  }
  const double nv = static_cast<double>(voxels.size());
  TissueResponse r;
  r.lmax = lmax_wm;
  std::vector<double> row0(static_cast<std::size_t>(n_coef), 0.0), row1(static_cast<std::size_t>(n_coef));
  row0[0] = sum_b0 / nv * kSqrt4Pi;
  for (Eigen::Index k = 0; k < n_coef; ++k) row1[static_cast<std::size_t>(k)] = sum_c(k) / nv;
  r.coeffs = {std::move(row0), std::move(row1)};
  return r;
}

NdArray<bool> mask_of(const std::vector<std::size_t>& shape, const std::vector<const TissueVoxel*>& voxels) {
  NdArray<bool> m(shape);
  for (const TissueVoxel* v : voxels) m.at(v->index[0], v->index[1], v->index[2]) = true;
  return m;
}

}  // namespace

Result<Ss3tResponseEstimate> estimate_responses(const DwiData& dwi, const DtiVolumeResult& tensor,
                                                const ResponseEstimationOptions& options) {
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
    if (!(len > 0.0) || !std::isfinite(len))
      return fail(failure("volume " + std::to_string(vol) + " is diffusion-weighted but its b-vector has length " +
                          zvf::fmt_float(len)));
    unit_bvecs.push_back({b[0] / len, b[1] / len, b[2] / len});
  }

  const std::vector<TissueVoxel> voxels = usable_voxels(dwi, tensor);
  if (voxels.empty()) return fail(failure("no valid brain voxels"));

  auto sel = options.legacy_selection ? select_tissues_legacy(voxels, options)
                                      : select_tissues(dwi, tensor, voxels, options);
  if (!sel) return fail(sel.error());

  auto wm = wm_response(dwi, sel->wm, b0, dw, unit_bvecs, options.lmax_wm);
  if (!wm) return fail(wm.error());

  // Median over WM voxels of the mean signal of every volume at or below the b = 0 threshold.
  std::vector<std::size_t> b0_volumes;
  for (std::size_t g = 0; g < dwi.table.size(); ++g)
    if (dwi.table.is_b0(g)) b0_volumes.push_back(g);
  std::vector<double> b0_means;
  for (const TissueVoxel* v : sel->wm) b0_means.push_back(b0_volumes.empty() ? 0.0 : mean_over(signal_of(dwi, *v), b0_volumes));
  std::sort(b0_means.begin(), b0_means.end(), ascending_nan_last);

  Ss3tResponseEstimate out;
  out.wm = std::move(*wm);
  out.gm = isotropic_response(dwi, sel->gm, b0, dw);
  out.csf = isotropic_response(dwi, sel->csf, b0, dw);
  const auto& shape = dwi.mask.shape();
  out.wm_mask = mask_of(shape, sel->wm);
  out.gm_mask = mask_of(shape, sel->gm);
  out.csf_mask = mask_of(shape, sel->csf);
  auto& d = out.diagnostics;
  d.stages = sel->stages;
  d.n_brain_voxels = voxels.size();
  d.n_wm_voxels = sel->wm.size();
  d.n_gm_voxels = sel->gm.size();
  d.n_csf_voxels = sel->csf.size();
  d.md_csf_threshold = sel->md_csf_threshold;
  d.wm_b0_median = b0_means[b0_means.size() / 2];
  return out;
}

}  // namespace vistrel

#include "core/shore/fit.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/percentile.hpp"
#include "core/solver/fista_gram.hpp"
#include "core/solver/shore_icls.hpp"
#include "core/solver/tikhonov.hpp"
#include "core/voxel_loop.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

constexpr std::size_t kChunk = 64;  // voxels per task

// What one voxel contributes besides its coefficients.
struct VoxelStats {
  float r2 = 0.0f;
  float residual_l2 = 0.0f;
  std::uint32_t iterations = 0;
  double alpha = 0.0;
  double bic = 0.0;
  float rss_l2 = 0.0f;
};

double r_squared(const Eigen::Ref<const Eigen::VectorXd>& y, double residual_l2) {
  const double n = static_cast<double>(y.size());
  double mean = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) mean += y[i];
  mean /= n;
  double ss_tot = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) ss_tot += (y[i] - mean) * (y[i] - mean);
  return ss_tot > 0.0 ? 1.0 - residual_l2 * residual_l2 / ss_tot : 0.0;
}

nlohmann::json strategy_json(const AlphaStrategy& s) {
  if (const auto* f = std::get_if<AlphaFixed>(&s)) return {{"kind", "fixed"}, {"alpha", f->alpha}};
  if (const auto* r = std::get_if<AlphaRatio>(&s)) return {{"kind", "alpha-max-ratio"}, {"ratio", r->ratio}};
  if (const auto* b = std::get_if<PathBic>(&s)) return {{"kind", "path-bic"}, {"path", {{"n", b->n}, {"eps", b->eps}}}};
  const auto& l = std::get<PathL2Anchored>(s);
  return {{"kind", "path-l2-anchored"}, {"path", {{"n", l.n}, {"eps", l.eps}}}, {"slack", l.slack}};
}

double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  return sorted[percentile_index(sorted.size(), q)];
}

}  // namespace

NdArray<float> rmse_from_residual_l2(const NdArray<float>& residual_l2, std::size_t n) {
  NdArray<float> out(residual_l2.shape());
  const float root = std::sqrt(static_cast<float>(n));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = residual_l2[i] / root;
  return out;
}

Result<ShoreFitOutput> fit_shore(const DwiData& dwi, const ShoreFitOptions& o) {
  const GradientTable& table = dwi.table;
  std::vector<double> dwi_shells;
  for (const Shell& s : shells(table, kShellTolerance))
    if (s.b > 0.0) dwi_shells.push_back(s.b);
  std::vector<std::string> warnings;
  if (dwi_shells.empty())
    return fail(VistrelError::fit(
        "3D-SHORE needs diffusion-weighted data; every volume is at or below the b=0 threshold"));
  if (dwi_shells.size() == 1) {
    const std::string d = "a single shell (b = " + zvf::fmt_fixed(dwi_shells[0], 0) + " s/mm\u00b2)";
    if (!o.allow_single_shell)
      return fail(VistrelError::fit(
          "3D-SHORE needs diffusion-weighted data on at least 2 b-value shells; this series has " + d +
          ". With a single shell the radial decay of the signal is not determined by the data: a fit would match "
          "the measurements, but its propagator-derived scalars (RTOP, RTAP, RTPP, MSD, QIV) and the signals it "
          "predicts at other b-values would reflect the regularization rather than the data. For single-shell data "
          "use single-shell three-tissue CSD (vistrel-ss3t-full, vistrel.ss3t_pipeline). To fit anyway for "
          "orientation information only, allow single-shell data (--allow-single-shell, or "
          "allow_single_shell=True in Python)."));
    warnings.push_back("the data have " + d +
                       ": only the orientation information of this fit is meaningful, and propagator-derived scalars "
                       "are not computed");
  }

  ShoreBasis basis(o.radial_order, o.zeta);
  const std::size_t n_meas = table.size();
  const std::size_t k = basis.size();
  const bool l1 = o.regularization == ShoreRegularization::l1;
  if (n_meas < k && !l1)
    warnings.push_back(std::to_string(n_meas) + " measurements for " + std::to_string(k) + " coefficients (radial order " +
                       std::to_string(o.radial_order) +
                       "): without L1 regularization the fit is underdetermined and its fit statistics are not "
                       "meaningful; use a lower radial order or L1");

  const Eigen::MatrixXd a = basis.design_matrix(table);
  const auto weights = basis.regularization();

  std::optional<FistaSolver> fista;
  std::optional<TikhonovSolver> tikhonov;
  std::optional<ShoreIclsSolver> icls;
  const bool anchored = l1 && std::holds_alternative<PathL2Anchored>(o.strategy);
  const bool fixed = l1 && std::holds_alternative<AlphaFixed>(o.strategy);
  if (l1) {
    auto f = FistaSolver::create(a, o.max_iter, o.non_negative, o.alpha, o.tol);
    if (!f) return fail(f.error());
    fista.emplace(std::move(*f));
  }
  if (!l1 && o.regularization == ShoreRegularization::nonneg) {
    auto s = ShoreIclsSolver::create(a, basis, o.radial_order - o.radial_order % 2, o.icls);
    if (!s) return fail(s.error());
    icls.emplace(std::move(*s));
  }
  if (o.regularization == ShoreRegularization::l2 || anchored) {
    auto t = TikhonovSolver::create(a, weights, o.lambda_n, o.lambda_l);
    if (!t) return fail(t.error());
    tikhonov.emplace(std::move(*t));
  }

  const std::vector<Voxel> voxels = collect_masked_voxels(dwi.mask);
  const std::size_t nv = voxels.size();
  const auto& shape = dwi.data.shape();
  const std::size_t nx = shape[0], ny = shape[1], nz = shape[2];
  const float* data = dwi.data.data();
  auto signal_of = [&](const Voxel& v) { return data + ((v[0] * ny + v[1]) * nz + v[2]) * n_meas; };

  std::vector<float> coef(nv * k, 0.0f);
  std::vector<VoxelStats> stats(nv);
  const std::size_t n_chunks = (nv + kChunk - 1) / kChunk;
  const auto ki = static_cast<Eigen::Index>(k), ni = static_cast<Eigen::Index>(n_meas);

  struct Scratch {
    Eigen::MatrixXd y, x, residual, l1_coef;
    std::vector<double> l2_residual;
    std::vector<StrategyFit> l1_fits;
    std::optional<FistaGram::Workspace> fista;
    std::optional<IclsWorkspace> icls;
  };
  std::optional<FistaGram> engine;
  if (l1) engine.emplace(*fista);
  const auto chunk_cols = static_cast<Eigen::Index>(kChunk);
  tbb::enumerable_thread_specific<Scratch> scratch([&] {
    Scratch s;
    s.y.setZero(ni, chunk_cols);
    s.x.setZero(ki, chunk_cols);
    s.residual.setZero(ni, chunk_cols);
    s.l2_residual.assign(kChunk, 0.0);
    if (engine) {
      s.fista.emplace(engine->workspace());
      s.l1_coef.setZero(ki, chunk_cols);
      s.l1_fits.resize(kChunk);
    }
    if (icls) s.icls.emplace(icls->workspace());
    return s;
  });

  // Fixed chunks of the voxel list (the same for any number of threads); every voxel writes only its
  // own slots. The Tikhonov fits of a chunk run as one matrix product.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_chunks, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    Scratch& s = scratch.local();
    for (std::size_t chunk = range.begin(); chunk != range.end(); ++chunk) {
      if (cancel_requested()) return;
      const std::size_t first = chunk * kChunk;
      const std::size_t count = std::min(kChunk, nv - first);
      const auto cols = static_cast<Eigen::Index>(count);
      for (std::size_t c = 0; c < count; ++c) {
        const float* src = signal_of(voxels[first + c]);
        for (std::size_t m = 0; m < n_meas; ++m) s.y(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(c)) = src[m];
      }
      if (tikhonov)
        tikhonov->fit_columns(s.y.leftCols(cols), s.x.leftCols(cols), s.residual.leftCols(cols),
                              std::span<double>(s.l2_residual.data(), count));
      if (l1)
        engine->fit_block(o.strategy, s.y.leftCols(cols), std::span<const double>(s.l2_residual.data(), count),
                          s.l1_coef.leftCols(cols), std::span<StrategyFit>(s.l1_fits.data(), count), *s.fista);
      for (std::size_t c = 0; c < count; ++c) {
        const auto col = static_cast<Eigen::Index>(c);
        const auto y = s.y.col(col);
        VoxelStats& st = stats[first + c];
        const double* x = s.x.col(col).data();
        double residual_l2;
        if (l1) {
          const double l2_residual = anchored ? s.l2_residual[c] : 0.0;
          if (anchored) st.rss_l2 = static_cast<float>(l2_residual * l2_residual);
          const StrategyFit& f = s.l1_fits[c];
          residual_l2 = f.residual_l2;
          st.iterations = f.iterations;
          st.alpha = f.alpha;
          st.bic = f.bic;
          x = s.l1_coef.col(col).data();
        } else if (tikhonov) {
          residual_l2 = s.l2_residual[c];
          st.iterations = 1;
        } else {
          const FitDiagnostics d = icls->solve_into(y, *s.icls, s.residual.col(0));
          residual_l2 = d.residual_l2;
          st.iterations = d.iterations;
          x = s.icls->x.data();
        }
        st.residual_l2 = static_cast<float>(residual_l2);
        st.r2 = static_cast<float>(r_squared(y, residual_l2));
        float* dst = coef.data() + (first + c) * k;
        for (std::size_t j = 0; j < k; ++j) dst[j] = static_cast<float>(x[j]);
      }
    }
  });
  throw_if_cancelled();

  // Scatter in voxel order on this thread.
  ShoreFitOutput out{NdArray<float>({nx, ny, nz, k}), std::move(basis), std::move(dwi_shells), std::move(warnings),
                     std::nullopt, std::nullopt, nlohmann::json::object()};
  for (std::size_t i = 0; i < nv; ++i) {
    const Voxel& v = voxels[i];
    std::copy_n(coef.data() + i * k, k, &out.coefficients.at(v[0], v[1], v[2], std::size_t{0}));
  }
  const std::uint8_t kind = l1 ? 1 : (tikhonov ? 2 : 3);
  if (o.diagnostics) {
    const std::vector<std::size_t> grid = {nx, ny, nz};
    VolumeDiagnostics d{NdArray<float>(grid), NdArray<float>(grid), NdArray<std::uint32_t>(grid),
                        NdArray<std::uint8_t>(grid), std::nullopt, std::nullopt, std::nullopt};
    if (l1) {
      d.alpha.emplace(grid);
      d.bic.emplace(grid);
    }
    if (anchored) d.rss_l2.emplace(grid);
    for (std::size_t i = 0; i < nv; ++i) {
      const Voxel& v = voxels[i];
      const VoxelStats& st = stats[i];
      d.r2.at(v[0], v[1], v[2]) = st.r2;
      d.residual_l2.at(v[0], v[1], v[2]) = st.residual_l2;
      d.iterations.at(v[0], v[1], v[2]) = st.iterations;
      d.regularization_kind.at(v[0], v[1], v[2]) = kind;
      if (l1) {
        d.alpha->at(v[0], v[1], v[2]) = static_cast<float>(st.alpha);
        d.bic->at(v[0], v[1], v[2]) = static_cast<float>(st.bic);
      }
      if (anchored) d.rss_l2->at(v[0], v[1], v[2]) = st.rss_l2;
    }
    out.diagnostics.emplace(std::move(d));
  }

  if (l1) {
    nlohmann::json chosen;
    if (fixed) {
      chosen = {{"scope", "global"}, {"alpha", std::get<AlphaFixed>(o.strategy).alpha}};
    } else {
      std::vector<double> alphas;  // percentiles take the finite values only
      alphas.reserve(nv);
      for (std::size_t i = 0; i < nv; ++i)
        if (std::isfinite(stats[i].alpha)) alphas.push_back(stats[i].alpha);
      std::sort(alphas.begin(), alphas.end());
      const std::array<double, 3> dist = {percentile(alphas, 0.5), percentile(alphas, 0.1), percentile(alphas, 0.9)};
      out.alpha_distribution = dist;
      chosen = {{"scope", "per-voxel"}, {"median", dist[0]}, {"p10", dist[1]}, {"p90", dist[2]}};
    }
    out.solver = {{"kind", "fista"},          {"alpha_strategy", strategy_json(o.strategy)},
                  {"chosen_alpha", chosen},  {"non_negative", o.non_negative},
                  {"max_iter", o.max_iter}, {"tol", o.tol}};
  } else if (tikhonov) {
    out.solver = {{"kind", "tikhonov"}, {"lambda_n", o.lambda_n}, {"lambda_l", o.lambda_l}};
  } else {
    out.solver = {{"kind", "shore_icls"},       {"lmax", icls->lmax()},          {"n_constraint_dirs", icls->n_constraint_dirs()},
                  {"max_iter", o.icls.max_iter}, {"tol", o.icls.tol}, {"epsilon", o.icls.epsilon}};
  }
  return out;
}

}  // namespace vistrel

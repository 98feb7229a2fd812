/*
 * Fits a SHORE model to every mask voxel. set_up checks the shells, builds the basis and one
 * solver from the design matrix, and collects warnings. fit_shore then allocates the coefficient
 * map (the mask shape plus a coefficient axis) and the optional diagnostic maps, and dispatches on
 * the solver variant. fit_voxels splits the voxels into chunks; each task copies a chunk's signals
 * into its own Block, reports those rows as read, fits them, and scatters the coefficients and
 * diagnostics to each voxel's flat position. The solver's record is written last, because for
 * per-voxel alphas it summarises every voxel's alpha.
 */
#include "core/shore/fit.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <variant>

#include "core/percentile.hpp"
#include "core/shore/icls.hpp"
#include "core/solver/fista_gram.hpp"
#include "core/solver/tikhonov.hpp"
#include "core/voxel_loop.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

// Also the column count of every Block.
constexpr std::size_t kChunk = 64;  // voxels per task

// Coefficient of determination from the residual norm: 1 - residual_l2^2 / SS_tot. A constant or
// empty signal has SS_tot 0 and yields 0. Example: y = (1, 2, 3) with residual_l2 = 1 gives SS_tot
// = 2 and r2 = 0.5.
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
  // Any alternative not matched above is read as PathL2Anchored.
  const auto& l = std::get<PathL2Anchored>(s);
  return {{"kind", "path-l2-anchored"}, {"path", {{"n", l.n}, {"eps", l.eps}}}, {"slack", l.slack}};
}

double percentile(const std::vector<double>& sorted, double q) {
  // An empty list, such as one with no finite alpha, reports 0.
  if (sorted.empty()) return 0.0;
  return sorted[percentile_index(sorted.size(), q)];
}

std::vector<std::size_t> grid_with(std::vector<std::size_t> grid, std::size_t last) {
  // Appends the coefficient count as the last axis, so the K coefficients of a voxel are
  // contiguous.
  grid.push_back(last);
  return grid;
}

// What one voxel's fit reports besides its coefficients.
struct VoxelFit {
  double residual_l2 = 0.0;
  std::uint32_t iterations = 0;
  double alpha = 0.0, bic = 0.0, rss_l2 = 0.0;  // L1 only; rss_l2 with the L2-anchored strategy
};

// A chunk in flight: the signals y (N x chunk) in, the coefficients x (K x chunk) and the fits out;
// residual (N x chunk) and l2_residual are the solvers' scratch.
struct Block {
  Eigen::MatrixXd y, x, residual;
  std::vector<double> l2_residual;
  std::vector<VoxelFit> fits;

  // Sized for a full chunk once per task; a shorter last chunk uses only the leftmost count
  // columns.
  Block(Eigen::Index n, Eigen::Index k)
      : y(Eigen::MatrixXd::Zero(n, kChunk)), x(Eigen::MatrixXd::Zero(k, kChunk)),
        residual(Eigen::MatrixXd::Zero(n, kChunk)), l2_residual(kChunk, 0.0), fits(kChunk) {}
};

// The solvers, one per regularization. Each fits the first `count` columns of a block (filling
// block.x and block.fits), makes its per-task workspace, and writes the "solver" record.

struct L2Solver {
  static constexpr std::uint8_t kKind = 2;
  TikhonovSolver tikhonov;
  bool residuals;  // only the diagnostics need the residual norms

  struct Workspace {};
  Workspace workspace() const { return {}; }
  bool anchored() const { return false; }
  void fit(Block& b, std::size_t count, Workspace&) const {
    const auto cols = static_cast<Eigen::Index>(count);
    // Without diagnostics the residuals are skipped, and each fit reports residual 0 and one
    // iteration.
    if (!residuals) {
      tikhonov.solve_columns(b.y.leftCols(cols), b.x.leftCols(cols));
      for (std::size_t c = 0; c < count; ++c) b.fits[c] = {0.0, 1};
      return;
    }
    tikhonov.fit_columns(b.y.leftCols(cols), b.x.leftCols(cols), b.residual.leftCols(cols),
                         std::span<double>(b.l2_residual.data(), count));
    for (std::size_t c = 0; c < count; ++c) b.fits[c] = {b.l2_residual[c], 1};
  }
  nlohmann::json record(const ShoreFitOptions& o, const std::vector<double>&,
                        std::optional<std::array<double, 3>>&) const {
    return {{"kind", "tikhonov"}, {"lambda_n", o.lambda_n}, {"lambda_l", o.lambda_l}};
  }
};

struct L1Solver {
  static constexpr std::uint8_t kKind = 1;
  // Kept on the heap so that its address survives the moves of the solver into the variant.
  std::unique_ptr<const FistaSolver> fista;  // the engine refers to it
  FistaGram engine;
  AlphaStrategy strategy;
  std::optional<TikhonovSolver> anchor;  // the reference fit of the L2-anchored strategy

  struct Workspace {
    FistaGram::Workspace fista;
    std::vector<StrategyFit> fits;
  };
  Workspace workspace() const { return {engine.workspace(), std::vector<StrategyFit>(kChunk)}; }
  bool anchored() const { return anchor.has_value(); }
  void fit(Block& b, std::size_t count, Workspace& ws) const {
    const auto cols = static_cast<Eigen::Index>(count);
    const std::span<double> l2_residual(b.l2_residual.data(), count);
    // The reference fit's coefficients are not needed: the L1 fit overwrites them.
    if (anchor) anchor->fit_columns(b.y.leftCols(cols), b.x.leftCols(cols), b.residual.leftCols(cols), l2_residual);
    // With the anchored strategy, l2_residual already holds the Tikhonov residual norms when
    // fit_block receives it.
    engine.fit_block(strategy, b.y.leftCols(cols), l2_residual, b.x.leftCols(cols),
                     std::span<StrategyFit>(ws.fits.data(), count), ws.fista);
    for (std::size_t c = 0; c < count; ++c) {
      const StrategyFit& f = ws.fits[c];
      // rss_l2 is the squared Tikhonov residual norm, or 0 without an anchor.
      b.fits[c] = {f.residual_l2, f.iterations, f.alpha, f.bic, anchor ? l2_residual[c] * l2_residual[c] : 0.0};
    }
  }
  nlohmann::json record(const ShoreFitOptions& o, const std::vector<double>& alphas,
                        std::optional<std::array<double, 3>>& distribution) const {
    nlohmann::json chosen;
    if (const auto* fixed = std::get_if<AlphaFixed>(&strategy)) {
      chosen = {{"scope", "global"}, {"alpha", fixed->alpha}};
    } else {
      std::vector<double> finite;  // percentiles take the finite values only
      finite.reserve(alphas.size());
      for (double a : alphas)
        if (std::isfinite(a)) finite.push_back(a);
      std::sort(finite.begin(), finite.end());
      // Ordered median, p10, p90; the same triple reaches the caller through distribution. A fixed
      // alpha leaves distribution untouched.
      distribution = {percentile(finite, 0.5), percentile(finite, 0.1), percentile(finite, 0.9)};
      chosen = {{"scope", "per-voxel"}, {"median", (*distribution)[0]}, {"p10", (*distribution)[1]},
                {"p90", (*distribution)[2]}};
    }
    return {{"kind", "fista"},          {"alpha_strategy", strategy_json(strategy)},
            {"chosen_alpha", chosen},  {"non_negative", o.non_negative},
            {"max_iter", o.max_iter}, {"tol", o.tol}};
  }
};

struct NonnegSolver {
  static constexpr std::uint8_t kKind = 3;
  ShoreIclsSolver icls;

  using Workspace = IclsWorkspace;
  Workspace workspace() const { return icls.workspace(); }
  bool anchored() const { return false; }
  void fit(Block& b, std::size_t count, Workspace& ws) const {
    for (std::size_t c = 0; c < count; ++c) {
      const auto col = static_cast<Eigen::Index>(c);
      // Each voxel is solved alone. Column 0 of the block's residual is scratch reused by every
      // voxel, and the solution is copied out of ws.x before the next solve overwrites it.
      const FitDiagnostics d = icls.solve_into(b.y.col(col), ws, b.residual.col(0));
      b.x.col(col) = ws.x;
      b.fits[c] = {d.residual_l2, d.iterations};
    }
  }
  nlohmann::json record(const ShoreFitOptions& o, const std::vector<double>&,
                        std::optional<std::array<double, 3>>&) const {
    return {{"kind", "shore_icls"},       {"lmax", icls.lmax()},          {"n_constraint_dirs", icls.n_constraint_dirs()},
            {"max_iter", o.icls.max_iter}, {"tol", o.icls.tol}, {"epsilon", o.icls.epsilon}};
  }
};

using ShoreSolver = std::variant<L1Solver, L2Solver, NonnegSolver>;

// What depends only on the gradient table and the options.
struct Setup {
  std::vector<double> dwi_shells;
  std::vector<std::string> warnings;
  ShoreBasis basis;
  ShoreSolver solver;
};

Result<ShoreSolver> make_solver(const Eigen::MatrixXd& a, const ShoreBasis& basis, const ShoreFitOptions& o) {
  // Deferred, so a Tikhonov solver is built only for L2 or the anchored L1 strategy.
  auto tikhonov = [&] { return TikhonovSolver::create(a, basis.regularization(), o.lambda_n, o.lambda_l); };
  switch (o.regularization) {
    case ShoreRegularization::l1: {
      auto f = FistaSolver::create(a, o.max_iter, o.non_negative, o.alpha, o.tol);
      if (!f) return fail(f.error());
      auto fista = std::make_unique<const FistaSolver>(std::move(*f));
      FistaGram engine(*fista);
      // The anchor is a Tikhonov fit with the same penalties as the L2 solver, built only for
      // PathL2Anchored.
      std::optional<TikhonovSolver> anchor;
      if (std::holds_alternative<PathL2Anchored>(o.strategy)) {
        auto t = tikhonov();
        if (!t) return fail(t.error());
        anchor.emplace(std::move(*t));
      }
      return ShoreSolver(L1Solver{std::move(fista), std::move(engine), o.strategy, std::move(anchor)});
    }
    case ShoreRegularization::l2: {
      auto t = tikhonov();
      if (!t) return fail(t.error());
      return ShoreSolver(L2Solver{std::move(*t), o.diagnostics});
    }
    // Non-negative fits leave the switch and are built below, with the harmonic degree cut to the
    // largest even value not above the radial order (5 gives 4).
    case ShoreRegularization::nonneg:
      break;
  }
  auto s = ShoreIclsSolver::create(a, basis, o.radial_order - o.radial_order % 2, o.icls);
  if (!s) return fail(s.error());
  return ShoreSolver(NonnegSolver{std::move(*s)});
}

Result<Setup> set_up(const GradientTable& table, const ShoreFitOptions& o) {
  std::vector<double> dwi_shells;
  // The b=0 group has mean 0.0 and is left out, and a NaN shell also fails b > 0.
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
  // Example: radial order 6 has 72 coefficients, so 60 measurements draw this warning unless L1 is
  // used.
  if (n_meas < k && o.regularization != ShoreRegularization::l1)
    warnings.push_back(std::to_string(n_meas) + " measurements for " + std::to_string(k) + " coefficients (radial order " +
                       std::to_string(o.radial_order) +
                       "): without L1 regularization the fit is underdetermined and its fit statistics are not "
                       "meaningful; use a lower radial order or L1");
  // The design matrix is built here, before basis is moved into Setup.
  auto solver = make_solver(basis.design_matrix(table), basis, o);
  if (!solver) return fail(solver.error());
  return Setup{std::move(dwi_shells), std::move(warnings), std::move(basis), std::move(*solver)};
}

VolumeDiagnostics diagnostic_maps(const std::vector<std::size_t>& grid, std::uint8_t kind, bool anchored) {
  VolumeDiagnostics d{NdArray<float>(grid), NdArray<float>(grid), NdArray<std::uint32_t>(grid),
                      NdArray<std::uint8_t>(grid), std::nullopt, std::nullopt, std::nullopt};
  // The alpha and bic maps exist only for L1, and rss_l2 only for the anchored strategy; scatter
  // writes just the maps that are present.
  if (kind == L1Solver::kKind) {
    d.alpha.emplace(grid);
    d.bic.emplace(grid);
  }
  if (anchored) d.rss_l2.emplace(grid);
  return d;
}

// The signals of voxels [first, first + count) into the columns of b.y.
void gather(const DwiData& dwi, std::size_t first, std::size_t count, Block& b) {
  // Each source row holds one voxel's n_volumes floats, copied into a column of doubles.
  const std::size_t n = dwi.n_volumes();
  for (std::size_t c = 0; c < count; ++c) {
    const float* src = dwi.signal(first + c);
    for (std::size_t m = 0; m < n; ++m) b.y(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(c)) = src[m];
  }
}

// The fits of voxels [first, first + count) to their places in out's maps (and their alphas, for L1).
void scatter(const DwiData& dwi, const Block& b, std::size_t first, std::size_t count, std::uint8_t kind,
             ShoreFitOutput& out, std::vector<double>& alphas) {
  const std::size_t k = static_cast<std::size_t>(b.x.rows());
  // Null when diagnostics were not requested; then only the coefficients and alphas are written.
  VolumeDiagnostics* diag = out.diagnostics ? &*out.diagnostics : nullptr;
  for (std::size_t c = 0; c < count; ++c) {
    // dwi.flat maps a voxel's list position to the grid index that places both its coefficients
    // (at flat * k) and every diagnostic value. Chunks cover disjoint list positions.
    const std::size_t voxel = first + c, flat = dwi.flat(voxel);
    const auto col = static_cast<Eigen::Index>(c);
    const double* x = b.x.col(col).data();
    float* dst = out.coefficients.data() + flat * k;
    // Coefficients are narrowed to float32 on output.
    for (std::size_t j = 0; j < k; ++j) dst[j] = static_cast<float>(x[j]);
    const VoxelFit& f = b.fits[c];
    // alphas is non-empty only for L1 and is indexed by list position.
    if (!alphas.empty()) alphas[voxel] = f.alpha;
    if (!diag) continue;
    diag->r2[flat] = static_cast<float>(r_squared(b.y.col(col), f.residual_l2));
    diag->residual_l2[flat] = static_cast<float>(f.residual_l2);
    diag->iterations[flat] = f.iterations;
    diag->regularization_kind[flat] = kind;
    if (diag->alpha) (*diag->alpha)[flat] = static_cast<float>(f.alpha);
    if (diag->bic) (*diag->bic)[flat] = static_cast<float>(f.bic);
    if (diag->rss_l2) (*diag->rss_l2)[flat] = static_cast<float>(f.rss_l2);
  }
}

// Fits every mask voxel in chunks, writing each voxel's coefficients and diagnostics at its place in
// out's maps; returns the voxels' alphas (L1; empty otherwise).
template <class Solver>
std::vector<double> fit_voxels(const DwiData& dwi, const Solver& solver, std::size_t k, ShoreFitOutput& out) {
  const std::size_t nv = dwi.voxels.size();
  // One alpha per voxel for L1; the other solvers return an empty list.
  std::vector<double> alphas(Solver::kKind == L1Solver::kKind ? nv : 0);
  struct Scratch {
    Block block;
    typename Solver::Workspace ws;
  };
  const auto n = static_cast<Eigen::Index>(dwi.n_volumes());
  // The factory builds the per-task scratch: a full-size Block and the solver's workspace.
  run_chunks(
      nv, kChunk, [&] { return Scratch{Block(n, static_cast<Eigen::Index>(k)), solver.workspace()}; },
      [&](Scratch& s, std::size_t first, std::size_t count) {
        gather(dwi, first, count, s.block);
        // Placed after gather, since reported rows are not read again.
        dwi.rows_read(first, first + count);  // the fit and its statistics read the block's copy
        solver.fit(s.block, count, s.ws);
        scatter(dwi, s.block, first, count, Solver::kKind, out, alphas);
      });
  return alphas;
}

}  // namespace

// residual_l2 / sqrt(n) equals sqrt(RSS / n). Example: a residual norm of 3 over 9 measurements
// gives 1.
NdArray<float> rmse_from_residual_l2(const NdArray<float>& residual_l2, std::size_t n) {
  NdArray<float> out(residual_l2.shape());
  const float root = std::sqrt(static_cast<float>(n));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = residual_l2[i] / root;
  return out;
}

Result<ShoreFitOutput> fit_shore(const DwiData& dwi, const ShoreFitOptions& o) {
  auto setup = set_up(dwi.table, o);
  if (!setup) return fail(setup.error());
  // k is read before basis is moved into the output.
  const std::size_t k = setup->basis.size();
  ShoreFitOutput out{NdArray<float>(grid_with(dwi.mask.shape(), k)), std::move(setup->basis), std::move(setup->dwi_shells),
                     std::move(setup->warnings), std::nullopt, std::nullopt, nlohmann::json::object()};
  std::visit(
      [&](const auto& solver) {
        using S = std::decay_t<decltype(solver)>;
        // The maps exist before fitting, so scatter can fill them voxel by voxel.
        if (o.diagnostics) out.diagnostics.emplace(diagnostic_maps(dwi.mask.shape(), S::kKind, solver.anchored()));
        const std::vector<double> alphas = fit_voxels(dwi, solver, k, out);
        // Runs after fit_voxels because the per-voxel alpha summary needs every alpha; it also
        // fills out.alpha_distribution.
        out.solver = solver.record(o, alphas, out.alpha_distribution);
      },
      setup->solver);
  return out;
}

}  // namespace vistrel

// The SHORE wrappers: shore_fit, shore_odf_sh, shore_predict and shore_microstructure.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/shore/basis.hpp"
#include "core/shore/fit.hpp"
#include "core/shore/microstructure.hpp"
#include "core/shore/sidecar.hpp"
#include "core/shore/odf.hpp"
#include "core/shore/synth.hpp"
#include "core/voxel_loop.hpp"
#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/pyjson.hpp"
#include "python/result.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

// The last axis of a coefficient volume must equal K of the basis; checked before the basis is built.
bool check_channels(const NdView<float>& coefficients, std::uint32_t radial_order) {
  // K is held in 128 bits and the channel count is widened to match, so the comparison cannot wrap
  // even when K exceeds what size_t can hold.
  const unsigned __int128 k = shore_basis_count(radial_order);
  const std::size_t channels = coefficients.shape[3];
  if (static_cast<unsigned __int128>(channels) == k) return true;
  // The caller sees only false and returns nullptr, so this is the only text the user gets for a
  // channel mismatch.
  map_err("coefficients have " + std::to_string(channels) + " channels but a radial-order-" +
          std::to_string(radial_order) + " SHORE basis has " + zvf::fmt_uint128(k));
  return false;
}

// The arguments of shore_predict, filled by kPredictArgs; the optional timings are passed through
// unchanged to gradient_table.
struct PredictArgs {
  Array<float, 4> coefficients;
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  Array<double, 1> bvals;
  Array<double, 2> bvecs;
  std::optional<double> big_delta, small_delta;
  std::optional<std::uint64_t> n_threads;
};
// Five positional arguments, then three keywords; the quoted strings are the defaults as the
// signature shows them, while the member initialisers hold the actual values.
constexpr auto kPredictArgs = binder<PredictArgs>(
    "shore_predict", pos<&PredictArgs::coefficients>("coefficients"), pos<&PredictArgs::radial_order>("radial_order"),
    pos<&PredictArgs::zeta>("zeta"), pos<&PredictArgs::bvals>("bvals"), pos<&PredictArgs::bvecs>("bvecs"),
    kw<&PredictArgs::big_delta>("big_delta", "None"), kw<&PredictArgs::small_delta>("small_delta", "None"),
    kw<&PredictArgs::n_threads>("n_threads", "None"));
constexpr char kShorePredictDoc[] = "Synthesize a DWI from SHORE coefficients for a new gradient table.";

// The channel check runs before the basis is built and the gradient table before the lock is
// released, so bad input fails cheaply with the interpreter still held.
PyObject* shore_predict(PredictArgs& a) {
  if (!check_channels(a.coefficients, a.radial_order)) return nullptr;
  const ShoreBasis basis(a.radial_order, a.zeta);
  // An empty table means it was rejected with the error already set, so nullptr is returned
  // without adding a message.
  auto table = gradient_table(a.bvals, a.bvecs, kDefaultB0Threshold, a.big_delta, a.small_delta);
  if (!table) return nullptr;
  NdArray<float> out;
  // out is written inside the job; when run returns false, whatever it holds is dropped with it.
  if (!run(a.n_threads, [&] { out = synthesize_volume(basis, a.coefficients, *table); })) return nullptr;
  return to_numpy(std::move(out));
}

struct OdfArgs {
  Array<float, 4> coefficients;
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  std::uint32_t lmax = 0;
  std::optional<Array<bool, 3>> mask;
  std::optional<std::uint64_t> n_threads;
};
constexpr auto kOdfArgs = binder<OdfArgs>(
    "shore_odf_sh", pos<&OdfArgs::coefficients>("coefficients"), pos<&OdfArgs::radial_order>("radial_order"),
    pos<&OdfArgs::zeta>("zeta"), pos<&OdfArgs::lmax>("lmax"), pos<&OdfArgs::mask>("mask", "None"),
    kw<&OdfArgs::n_threads>("n_threads", "None"));
constexpr char kShoreOdfShDoc[] = "Project SHORE coefficients to Tournier (MRtrix) SH of order `lmax`.";

// For radial_order 6, lmax 0, 2, 4 or 6 passes; 5 (odd) or 8 (too high) is rejected before any
// array is inspected.
PyObject* shore_odf_sh(OdfArgs& a) {
  if (a.lmax > a.radial_order || a.lmax % 2 != 0)
    return map_err("lmax must be even and \u2264 radial_order (" + std::to_string(a.radial_order) + "), got " +
                   std::to_string(a.lmax));
  if (!check_channels(a.coefficients, a.radial_order)) return nullptr;
  if (a.mask) {
    // Only a mask smaller than the grid is rejected: with 10×10×10 coefficients a 10×10×12 mask
    // passes and a 10×9×10 mask fails.
    const std::vector<std::size_t> grid(a.coefficients.shape.begin(), a.coefficients.shape.begin() + 3);
    for (int d = 0; d < 3; ++d)
      if (a.mask->shape[d] < grid[d])
        return map_err("mask shape " + zvf::fmt_shape(a.mask->shape) + " is smaller than the coefficient grid " +
                       zvf::fmt_shape(grid));
  }
  const ShoreBasis basis(a.radial_order, a.zeta);
  NdArray<float> out;
  if (!run(a.n_threads, [&] {
        // The projection matrix is built inside the job, so its cost is paid with the lock
        // released and any exception it throws is mapped by run.
        const Eigen::MatrixXd t = shore_to_tournier_sh_matrix(basis, a.lmax);
        out = project_volume(t, a.coefficients, view_or_null(a.mask));
      }))
    return nullptr;
  return to_numpy(std::move(out));
}

// The shape of the coefficient grid with `channels` on the last axis, as messages print it.
std::string grid_shape(const NdView<float>& coefficients, const std::string& channels) {
  // With coefficient shape (4, 5, 6, K) and channels "28" this gives "[4, 5, 6, 28]".
  std::string s = "[";
  for (int d = 0; d < 3; ++d) s += std::to_string(coefficients.shape[d]) + ", ";
  return s + channels + "]";
}

// One direction per mask voxel; a direction with a non-finite component or all zeros becomes (0, 0, 0).
std::vector<std::array<double, 3>> voxel_directions(const NdView<float>& directions, const std::vector<Voxel>& voxels) {
  // out[i] belongs to voxels[i], because compute_microstructure receives the directions by that
  // same position.
  std::vector<std::array<double, 3>> out;
  out.reserve(voxels.size());
  for (const Voxel& v : voxels) {
    std::array<double, 3> u;
    for (std::size_t c = 0; c < 3; ++c) u[c] = directions.at(v[0], v[1], v[2], c);
    const bool finite = std::isfinite(u[0]) && std::isfinite(u[1]) && std::isfinite(u[2]);
    const bool zero = u[0] == 0.0 && u[1] == 0.0 && u[2] == 0.0;
    // Directions are not normalised: (0, 0, 2) is kept as is, while (NaN, 0, 1) or (0, 0, 0)
    // becomes (0, 0, 0).
    out.push_back(finite && !zero ? u : std::array<double, 3>{0.0, 0.0, 0.0});
  }
  return out;
}

// The arguments of shore_microstructure; the binder shows "..." as outlier_factor's default, while
// the member itself starts at kDefaultOutlierFactor.
struct MicroArgs {
  Array<float, 4> coefficients;
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  Array<bool, 3> mask;
  std::optional<Array<float, 4>> directions;
  std::string units = "um";
  std::optional<float> outlier_factor = kDefaultOutlierFactor;
  std::optional<std::uint64_t> n_threads;
};
constexpr auto kMicroArgs = binder<MicroArgs>(
    "shore_microstructure", pos<&MicroArgs::coefficients>("coefficients"),
    pos<&MicroArgs::radial_order>("radial_order"), pos<&MicroArgs::zeta>("zeta"), pos<&MicroArgs::mask>("mask"),
    pos<&MicroArgs::directions>("directions", "None"), kw<&MicroArgs::units>("units", "\"um\""),
    kw<&MicroArgs::outlier_factor>("outlier_factor", "..."), kw<&MicroArgs::n_threads>("n_threads", "None"));
constexpr char kShoreMicrostructureDoc[] =
    "RTOP, RTAP, RTPP, MSD, QIV and NG maps (zero outside `mask`; NaN where a\nvoxel's fit was rejected as an "
    "outlier). RTAP/RTPP need `directions`\n`(X,Y,Z,3)` in the coefficients' frame; without them they are NaN.";

// All checks run with the lock held; the job then lists the mask voxels, gathers their directions,
// computes the scalars and scatters them into one dense map per scalar.
PyObject* shore_microstructure(MicroArgs& a) {
  const NdView<float>& coefficients = a.coefficients;
  const std::vector<std::size_t> grid(coefficients.shape.begin(), coefficients.shape.begin() + 3);
  // Here the mask must match the grid exactly, unlike shore_odf_sh, which accepts a larger mask.
  if (a.mask.shape != grid) return map_err("mask does not match the coefficient grid");
  const unsigned __int128 k = shore_basis_count(a.radial_order);
  // At least K channels are needed here, so extra trailing channels pass, whereas check_channels
  // demands exactly K.
  if (static_cast<unsigned __int128>(coefficients.shape[3]) < k)
    return map_err("coefficients have shape " + zvf::fmt_shape(coefficients.shape) + " but a radial-order-" +
                   std::to_string(a.radial_order) + " SHORE basis needs at least " +
                   grid_shape(coefficients, zvf::fmt_uint128(k)));
  const NdView<float>* directions = view_or_null(a.directions);
  // directions must be (X, Y, Z, 3) on the coefficient grid; the message prints the expected
  // shape, e.g. "[4, 5, 6, 3]".
  if (directions && (directions->shape[0] != grid[0] || directions->shape[1] != grid[1] ||
                     directions->shape[2] != grid[2] || directions->shape[3] != 3))
    return map_err("directions have shape " + zvf::fmt_shape(directions->shape) +
                   " but the coefficient grid needs " + grid_shape(coefficients, "3"));
  auto units = microstructure_units(a.units);
  if (!units) return map_err(units.error());
  const MicrostructureOptions opts{a.outlier_factor, *units, true};

  // The job reads the owned copy of the mask, both for the voxel list and for
  // compute_microstructure.
  const NdArray<bool> owned_mask = a.mask.to_owned();
  const ShoreBasis basis(a.radial_order, a.zeta);
  std::vector<Voxel> voxels;
  std::array<NdArray<float>, kMicrostructureCount> maps;
  if (!run(a.n_threads, [&] {
        // The order of this list fixes the index i of scalars.values[s][i] and of dirs.
        voxels = collect_masked_voxels(owned_mask);
        std::optional<std::vector<std::array<double, 3>>> dirs;
        if (directions) dirs = voxel_directions(*directions, voxels);
        const MicrostructureScalars scalars = compute_microstructure(
            coefficients, basis, owned_mask,
            dirs ? std::optional<std::span<const std::array<double, 3>>>(*dirs) : std::nullopt, opts);
        for (std::size_t s = 0; s < kMicrostructureCount; ++s) {
          maps[s] = NdArray<float>(grid);
          // Flat index (x·Y + y)·Z + z: on a (4, 5, 6) grid the voxel (1, 2, 3) lands at (1·5 +
          // 2)·6 + 3 = 45.
          for (std::size_t i = 0; i < voxels.size(); ++i)
            maps[s][(voxels[i][0] * grid[1] + voxels[i][1]) * grid[2] + voxels[i][2]] = scalars.values[s][i];
        }
      }))
    return nullptr;
  Dict out;
  // kMicrostructureNames supplies the key for each map, in the order of maps.
  for (std::size_t s = 0; s < kMicrostructureCount; ++s) out.set(kMicrostructureNames[s], std::move(maps[s]));
  return out.release();
}

// The string fields are parsed in shore_fit; the binder writes the numeric fit settings straight
// into options.
struct FitArgs {
  DwiInput dwi;
  std::optional<double> big_delta, small_delta;
  std::string bvec_frame = "image-axis";
  std::string regularization = "l1";
  std::string alpha_mode = "l2-anchored";
  double alpha_ratio = 1e-3;
  std::uint64_t path_n_alphas = 20;
  std::optional<double> path_eps;
  double slack = 0.05;
  ShoreFitOptions options;
  std::optional<std::uint64_t> n_threads;
};
using F = FitArgs;
using O = ShoreFitOptions;
// dwi_rows and b0_threshold_row put the DWI arguments into dwi; the nested member pointers reach
// into options and options.icls.
constexpr auto kFitArgs = binder<F>(
    "shore_fit", dwi_rows<&F::dwi>(), kw<&F::big_delta>("big_delta", "None"),
    kw<&F::small_delta>("small_delta", "None"), b0_threshold_row<&F::dwi>(),
    kw<&F::bvec_frame>("bvec_frame", "\"image-axis\""),
    kw<&F::options, &O::radial_order>("radial_order", "6"), kw<&F::options, &O::zeta>("zeta", "700.0"),
    kw<&F::regularization>("regularization", "\"l1\""), kw<&F::alpha_mode>("alpha_mode", "\"l2-anchored\""),
    kw<&F::options, &O::alpha>("alpha", "1.0"), kw<&F::alpha_ratio>("alpha_ratio", "1e-3"),
    kw<&F::path_n_alphas>("path_n_alphas", "20"), kw<&F::path_eps>("path_eps", "None"),
    kw<&F::slack>("slack", "0.05"), kw<&F::options, &O::max_iter>("max_iter", "1000"),
    kw<&F::options, &O::tol>("tol", "1e-6"), kw<&F::options, &O::non_negative>("non_negative", "False"),
    kw<&F::options, &O::lambda_n>("lambda_n", "1e-8"), kw<&F::options, &O::lambda_l>("lambda_l", "1e-8"),
    kw<&F::options, &O::icls, &IclsOptions::max_iter>("nonneg_max_iter", "200"),
    kw<&F::options, &O::icls, &IclsOptions::tol>("nonneg_tol", "1e-9"),
    kw<&F::options, &O::icls, &IclsOptions::epsilon>("nonneg_epsilon", "1e-10"),
    kw<&F::options, &O::diagnostics>("diagnostics", "False"),
    kw<&F::options, &O::allow_single_shell>("allow_single_shell", "False"), kw<&F::n_threads>("n_threads", "None"));
constexpr char kShoreFitDoc[] =
    "SHORE fit. Returns `coefficients (X,Y,Z,K)`, the sidecar metadata dict\n(`sidecar`), `alpha_distribution` "
    "and, with `diagnostics`, the maps\n`r2, residual_l2, iterations, regularization_kind` (+ `alpha`, `bic`,\n"
    "`rss_l2` where the solver has them).";

// Builds the result dictionary; returns nullptr with an exception set on failure.
PyObject* fit_result(ShoreFitOutput&& fit, const GradientTable& table, BvecFrame frame) {
  SidecarMetadata meta;
  meta.radial_order = fit.basis.radial_order();
  meta.zeta = fit.basis.zeta();
  meta.big_delta = table.big_delta;
  meta.small_delta = table.small_delta;
  meta.delta_source = table.delta_source;
  meta.gmax_tesla_per_meter = GradientTable::kDefaultGmax;
  meta.solver = std::move(fit.solver);
  meta.n_coefficients = fit.basis.size();
  meta.bvec_frame = frame;
  meta.dwi_shells = fit.dwi_shells;

  Dict out;
  out.set("coefficients", std::move(fit.coefficients))
      .set("warnings", [&] { return text_list(fit.warnings); })
      .set("sidecar", [&] { return Ref(to_py_dict(sidecar_json(meta))); })
      .set("alpha_distribution", [&] {
        // Without a distribution the key maps to None; otherwise to a 3-tuple of floats.
        if (!fit.alpha_distribution) return Ref::borrow(Py_None);
        const auto& d = *fit.alpha_distribution;
        return tuple_of(py_float(d[0]), py_float(d[1]), py_float(d[2]));
      });
  if (fit.diagnostics) {
    VolumeDiagnostics& d = *fit.diagnostics;
    // rmse reads d.residual_l2 and table.size(), so it is set before the next call moves
    // residual_l2 into the dict.
    out.set("rmse", [&] { return value_ref(rmse_from_residual_l2(d.residual_l2, table.size())); })
        .set("r2", std::move(d.r2))
        .set("residual_l2", std::move(d.residual_l2))
        .set("iterations", std::move(d.iterations))
        .set("regularization_kind", std::move(d.regularization_kind));
    // bic is dereferenced only when alpha is present, so the fit must provide both or neither.
    if (d.alpha) out.set("alpha", std::move(*d.alpha)).set("bic", std::move(*d.bic));
    if (d.rss_l2) out.set("rss_l2", std::move(*d.rss_l2));
  }
  return out.release();
}

// The string options are parsed first, bvec_frame, then regularization and alpha_mode, so a bad
// spelling fails before any image is loaded.
PyObject* shore_fit(FitArgs& a) {
  BvecFrame frame;
  if (a.bvec_frame == "image-axis")
    frame = BvecFrame::image_axis;
  else if (a.bvec_frame == "world-ras")
    frame = BvecFrame::world_ras;
  else
    return map_err("bvec_frame must be 'image-axis' or 'world-ras', got " + zvf::fmt_quoted(a.bvec_frame));

  ShoreFitOptions& opts = a.options;
  // Only l1 builds an alpha strategy; with l2 or nonneg, alpha_mode, alpha_ratio, the path
  // settings and slack are not read.
  if (a.regularization == "l1") {
    opts.regularization = ShoreRegularization::l1;
    AlphaMode mode;
    if (a.alpha_mode == "fixed")
      mode = AlphaMode::fixed;
    else if (a.alpha_mode == "alpha-ratio")
      mode = AlphaMode::alpha_ratio;
    else if (a.alpha_mode == "path-bic")
      mode = AlphaMode::path_bic;
    else if (a.alpha_mode == "l2-anchored")
      mode = AlphaMode::l2_anchored;
    else
      return map_err("alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got " +
                     zvf::fmt_quoted(a.alpha_mode));
    auto strategy = build_alpha_strategy(mode, a.path_n_alphas, a.path_eps, opts.alpha, a.alpha_ratio, a.slack);
    if (!strategy) return map_err(strategy.error());
    opts.strategy = *strategy;
  } else if (a.regularization == "l2") {
    opts.regularization = ShoreRegularization::l2;
  } else if (a.regularization == "nonneg") {
    opts.regularization = ShoreRegularization::nonneg;
  } else {
    return map_err("regularization must be l1, l2 or nonneg, got " + zvf::fmt_quoted(a.regularization));
  }
  // 6 passes; 0 or 7 is rejected.
  if (opts.radial_order == 0 || opts.radial_order % 2 != 0)
    return map_err("radial_order must be a positive even number, got " + std::to_string(opts.radial_order));

  // Loading comes after every argument check; n_threads is passed here as well as to run.
  auto dwi = dwi_data(a.dwi, a.n_threads, a.big_delta, a.small_delta);
  if (!dwi) return nullptr;
  dwi->release_after_reading();  // the series is dropped after the fit (only its table is read on)

  // fit stays empty unless the job completes, and it is dereferenced only after run returned true.
  std::optional<Result<ShoreFitOutput>> fit;
  if (!run(a.n_threads, [&] { fit.emplace(fit_shore(*dwi, opts)); })) return nullptr;
  // Two failure paths: run false means an exception is already set; a fit error is a value that
  // still has to be mapped.
  if (!*fit) return map_err(fit->error());
  return fit_result(std::move(**fit), dwi->table, frame);
}

}  // namespace

// Each binder is paired with its handler and docstring.
const Function kShoreFit = function<kFitArgs, shore_fit>(kShoreFitDoc);

const Function kShoreOdfSh = function<kOdfArgs, shore_odf_sh>(kShoreOdfShDoc);

const Function kShorePredict = function<kPredictArgs, shore_predict>(kShorePredictDoc);

const Function kShoreMicrostructure = function<kMicroArgs, shore_microstructure>(kShoreMicrostructureDoc);

}  // namespace vistrel::py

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
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/pyjson.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

// The last axis of a coefficient volume must equal K of the basis; checked before the basis is built.
bool check_channels(const NdView<float>& coefficients, std::uint32_t radial_order) {
  const unsigned __int128 k = shore_basis_count(radial_order);
  const std::size_t channels = coefficients.shape[3];
  if (static_cast<unsigned __int128>(channels) == k) return true;
  map_err("coefficients have " + std::to_string(channels) + " channels but a radial-order-" +
          std::to_string(radial_order) + " SHORE basis has " + zvf::fmt_uint128(k));
  return false;
}

constexpr Param kPredictParams[] = {pos("coefficients"), pos("radial_order"), pos("zeta"), pos("bvals"),
                                    pos("bvecs"),        kw("big_delta"),     kw("small_delta"), kw("n_threads")};
constexpr Signature kPredictSig{"shore_predict", kPredictParams};

PyObject* py_shore_predict(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[8];
  if (!parse(kPredictSig, args, kwargs, o)) return nullptr;
  NdView<float> coefficients;
  std::uint32_t radial_order;
  double zeta;
  NdView<double> bvals, bvecs;
  std::optional<double> big_delta, small_delta;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "coefficients", 4, coefficients) || !to_count32(o[1], "radial_order", radial_order) ||
      !to_float(o[2], "zeta", zeta) || !to_array(o[3], "bvals", 1, bvals) || !to_array(o[4], "bvecs", 2, bvecs) ||
      !to_opt_float(o[5], "big_delta", big_delta) || !to_opt_float(o[6], "small_delta", small_delta) ||
      !to_threads(o[7], n_threads))
    return nullptr;
  if (!check_channels(coefficients, radial_order)) return nullptr;
  const ShoreBasis basis(radial_order, zeta);
  auto table = gradient_table(bvals, bvecs, 50.0, big_delta, small_delta);
  if (!table) return nullptr;
  NdArray<float> out;
  if (!run(n_threads, [&] { out = synthesize_volume(basis, coefficients, *table); })) return nullptr;
  return to_numpy(std::move(out));
}

constexpr Param kOdfParams[] = {pos("coefficients"), pos("radial_order"), pos("zeta"),
                                pos("lmax"),         pos_opt("mask"),     kw("n_threads")};
constexpr Signature kOdfSig{"shore_odf_sh", kOdfParams};

PyObject* py_shore_odf_sh(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[6];
  if (!parse(kOdfSig, args, kwargs, o)) return nullptr;
  NdView<float> coefficients;
  std::uint32_t radial_order, lmax;
  double zeta;
  NdView<bool> mask;
  const bool has_mask = given(o[4]);
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "coefficients", 4, coefficients) || !to_count32(o[1], "radial_order", radial_order) ||
      !to_float(o[2], "zeta", zeta) || !to_count32(o[3], "lmax", lmax) ||
      (has_mask && !to_array(o[4], "mask", 3, mask)) || !to_threads(o[5], n_threads))
    return nullptr;
  if (lmax > radial_order || lmax % 2 != 0)
    return map_err("lmax must be even and \u2264 radial_order (" + std::to_string(radial_order) + "), got " +
                   std::to_string(lmax));
  if (!check_channels(coefficients, radial_order)) return nullptr;
  if (has_mask) {
    const std::vector<std::size_t> grid(coefficients.shape.begin(), coefficients.shape.begin() + 3);
    for (int d = 0; d < 3; ++d)
      if (mask.shape[d] < grid[d])
        return map_err("mask shape " + zvf::fmt_shape(mask.shape) + " is smaller than the coefficient grid " +
                       zvf::fmt_shape(grid));
  }
  const ShoreBasis basis(radial_order, zeta);
  NdArray<float> out;
  if (!run(n_threads, [&] {
        const Eigen::MatrixXd t = shore_to_tournier_sh_matrix(basis, lmax);
        out = project_volume(t, coefficients, has_mask ? &mask : nullptr);
      }))
    return nullptr;
  return to_numpy(std::move(out));
}


constexpr Param kMicroParams[] = {pos("coefficients"), pos("radial_order"), pos("zeta"),       pos("mask"),
                                  pos_opt("directions"), kw("units"),         kw("outlier_factor"), kw("n_threads")};
constexpr Signature kMicroSig{"shore_microstructure", kMicroParams};

// The shape of the coefficient grid with `channels` on the last axis, as messages print it.
std::string grid_shape(const NdView<float>& coefficients, const std::string& channels) {
  std::string s = "[";
  for (int d = 0; d < 3; ++d) s += std::to_string(coefficients.shape[d]) + ", ";
  return s + channels + "]";
}

// One direction per mask voxel; a direction with a non-finite component or all zeros becomes (0, 0, 0).
std::vector<std::array<double, 3>> voxel_directions(const NdView<float>& directions, const std::vector<Voxel>& voxels) {
  std::vector<std::array<double, 3>> out;
  out.reserve(voxels.size());
  for (const Voxel& v : voxels) {
    std::array<double, 3> u;
    for (std::size_t c = 0; c < 3; ++c) u[c] = directions.at(v[0], v[1], v[2], c);
    const bool finite = std::isfinite(u[0]) && std::isfinite(u[1]) && std::isfinite(u[2]);
    const bool zero = u[0] == 0.0 && u[1] == 0.0 && u[2] == 0.0;
    out.push_back(finite && !zero ? u : std::array<double, 3>{0.0, 0.0, 0.0});
  }
  return out;
}

PyObject* py_shore_microstructure(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[8];
  if (!parse(kMicroSig, args, kwargs, o)) return nullptr;
  NdView<float> coefficients, directions;
  std::uint32_t radial_order;
  double zeta;
  NdView<bool> mask;
  const bool has_directions = given(o[4]);
  std::string units = "um";
  std::optional<float> outlier_factor = 10.0f;
  std::optional<std::uint64_t> n_threads;
  double factor = 0.0;
  if (!to_array(o[0], "coefficients", 4, coefficients) || !to_count32(o[1], "radial_order", radial_order) ||
      !to_float(o[2], "zeta", zeta) || !to_array(o[3], "mask", 3, mask) ||
      (has_directions && !to_array(o[4], "directions", 4, directions)) || (o[5] && !to_text(o[5], "units", units)) ||
      (given(o[6]) && !to_float(o[6], "outlier_factor", factor)) || !to_threads(o[7], n_threads))
    return nullptr;
  if (o[6] == Py_None)
    outlier_factor.reset();
  else if (o[6])
    outlier_factor = static_cast<float>(factor);

  const std::vector<std::size_t> grid(coefficients.shape.begin(), coefficients.shape.begin() + 3);
  if (mask.shape != grid) return map_err("mask does not match the coefficient grid");
  const unsigned __int128 k = shore_basis_count(radial_order);
  if (static_cast<unsigned __int128>(coefficients.shape[3]) < k)
    return map_err("coefficients have shape " + zvf::fmt_shape(coefficients.shape) + " but a radial-order-" +
                   std::to_string(radial_order) + " SHORE basis needs at least " + grid_shape(coefficients, zvf::fmt_uint128(k)));
  if (has_directions && (directions.shape[0] != grid[0] || directions.shape[1] != grid[1] ||
                         directions.shape[2] != grid[2] || directions.shape[3] != 3))
    return map_err("directions have shape " + zvf::fmt_shape(directions.shape) +
                   " but the coefficient grid needs " + grid_shape(coefficients, "3"));
  MicrostructureOptions opts;
  auto parsed_units = microstructure_units(units);
  if (!parsed_units) return map_err(parsed_units.error());
  opts.units = *parsed_units;
  opts.outlier_factor = outlier_factor;
  opts.quiet = true;

  const NdArray<bool> owned_mask = mask.to_owned();
  const ShoreBasis basis(radial_order, zeta);
  std::vector<Voxel> voxels;
  std::array<NdArray<float>, kMicrostructureCount> maps;
  if (!run(n_threads, [&] {
        voxels = collect_masked_voxels(owned_mask);
        std::optional<std::vector<std::array<double, 3>>> dirs;
        if (has_directions) dirs = voxel_directions(directions, voxels);
        const MicrostructureScalars scalars = compute_microstructure(
            coefficients, basis, owned_mask,
            dirs ? std::optional<std::span<const std::array<double, 3>>>(*dirs) : std::nullopt, opts);
        for (std::size_t s = 0; s < kMicrostructureCount; ++s) {
          maps[s] = NdArray<float>(grid);
          for (std::size_t i = 0; i < voxels.size(); ++i)
            maps[s][(voxels[i][0] * grid[1] + voxels[i][1]) * grid[2] + voxels[i][2]] = scalars.values[s][i];
        }
      }))
    return nullptr;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (std::size_t s = 0; s < kMicrostructureCount; ++s)
    if (!put(dict, kMicrostructureNames[s], std::move(maps[s]))) {
      Py_DECREF(dict);
      return nullptr;
    }
  return dict;
}

constexpr Param kFitParams[] = {
    pos("data"),          pos("bvals"),           pos("bvecs"),          pos("mask"),
    kw("big_delta"),      kw("small_delta"),      kw("b0_threshold"),    kw("bvec_frame"),
    kw("radial_order"),   kw("zeta"),             kw("regularization"),  kw("alpha_mode"),
    kw("alpha"),          kw("alpha_ratio"),      kw("path_n_alphas"),   kw("path_eps"),
    kw("slack"),          kw("max_iter"),         kw("tol"),             kw("non_negative"),
    kw("lambda_n"),       kw("lambda_l"),         kw("nonneg_max_iter"), kw("nonneg_tol"),
    kw("nonneg_epsilon"), kw("diagnostics"),      kw("allow_single_shell"), kw("n_threads")};
constexpr Signature kFitSig{"shore_fit", kFitParams};

// Builds the result dictionary; returns nullptr with an exception set on failure.
PyObject* fit_result(ShoreFitOutput&& fit, const GradientTable& table, BvecFrame frame) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  auto fail_out = [&] {
    Py_DECREF(dict);
    return nullptr;
  };
  const std::size_t k = fit.basis.size();
  if (!put(dict, "coefficients", std::move(fit.coefficients))) return fail_out();
  PyObject* warnings = PyList_New(0);
  if (!warnings) return fail_out();
  for (const std::string& w : fit.warnings) {
    PyObject* t = PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size()));
    if (!t || PyList_Append(warnings, t) < 0) {
      Py_XDECREF(t);
      Py_DECREF(warnings);
      return fail_out();
    }
    Py_DECREF(t);
  }
  const int rc = PyDict_SetItemString(dict, "warnings", warnings);
  Py_DECREF(warnings);
  if (rc < 0) return fail_out();

  SidecarMetadata meta;
  meta.radial_order = fit.basis.radial_order();
  meta.zeta = fit.basis.zeta();
  meta.big_delta = table.big_delta;
  meta.small_delta = table.small_delta;
  meta.delta_source = table.delta_source;
  meta.gmax_tesla_per_meter = GradientTable::kDefaultGmax;
  meta.solver = std::move(fit.solver);
  meta.n_coefficients = k;
  meta.bvec_frame = frame;
  meta.dwi_shells = fit.dwi_shells;
  PyObject* sidecar = to_py_dict(sidecar_json(meta));
  if (!sidecar) return fail_out();
  const int rc2 = PyDict_SetItemString(dict, "sidecar", sidecar);
  Py_DECREF(sidecar);
  if (rc2 < 0) return fail_out();

  PyObject* dist = Py_None;
  Py_INCREF(dist);
  if (fit.alpha_distribution) {
    Py_DECREF(dist);
    const auto& a = *fit.alpha_distribution;
    dist = Py_BuildValue("(ddd)", a[0], a[1], a[2]);
    if (!dist) return fail_out();
  }
  const int rc3 = PyDict_SetItemString(dict, "alpha_distribution", dist);
  Py_DECREF(dist);
  if (rc3 < 0) return fail_out();

  if (fit.diagnostics) {
    VolumeDiagnostics& d = *fit.diagnostics;
    if (!put(dict, "rmse", rmse_from_residual_l2(d.residual_l2, table.size())) || !put(dict, "r2", std::move(d.r2)) ||
        !put(dict, "residual_l2", std::move(d.residual_l2)) || !put(dict, "iterations", std::move(d.iterations)) ||
        !put(dict, "regularization_kind", std::move(d.regularization_kind)))
      return fail_out();
    if (d.alpha && (!put(dict, "alpha", std::move(*d.alpha)) || !put(dict, "bic", std::move(*d.bic))))
      return fail_out();
    if (d.rss_l2 && !put(dict, "rss_l2", std::move(*d.rss_l2))) return fail_out();
  }
  return dict;
}

PyObject* py_shore_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[28];
  if (!parse(kFitSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals, bvecs;
  NdView<bool> mask;
  std::optional<double> big_delta, small_delta, path_eps;
  double b0_threshold = 50.0;
  std::string bvec_frame = "image-axis", regularization = "l1", alpha_mode = "l2-anchored";
  std::uint32_t radial_order = 6, max_iter = 1000;
  std::uint64_t path_n_alphas = 20, nonneg_max_iter = 200;
  double zeta = 700.0, alpha = 1.0, alpha_ratio = 1e-3, slack = 0.05, tol = 1e-6, lambda_n = 1e-8, lambda_l = 1e-8,
         nonneg_tol = 1e-9, nonneg_epsilon = 1e-10;
  bool non_negative = false, diagnostics = false, allow_single_shell = false;
  std::optional<std::uint64_t> n_threads;
  auto opt_f = [&](int i, const char* name, double& v) { return !o[i] || to_float(o[i], name, v); };
  auto opt_t = [&](int i, const char* name, std::string& v) { return !o[i] || to_text(o[i], name, v); };
  auto opt_b = [&](int i, const char* name, bool& v) { return !o[i] || to_flag(o[i], name, v); };
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals) || !to_array(o[2], "bvecs", 2, bvecs) ||
      !to_array(o[3], "mask", 3, mask) || !to_opt_float(o[4], "big_delta", big_delta) ||
      !to_opt_float(o[5], "small_delta", small_delta) || !opt_f(6, "b0_threshold", b0_threshold) ||
      !opt_t(7, "bvec_frame", bvec_frame) || (o[8] && !to_count32(o[8], "radial_order", radial_order)) ||
      !opt_f(9, "zeta", zeta) || !opt_t(10, "regularization", regularization) || !opt_t(11, "alpha_mode", alpha_mode) ||
      !opt_f(12, "alpha", alpha) || !opt_f(13, "alpha_ratio", alpha_ratio) ||
      (o[14] && !to_count(o[14], "path_n_alphas", path_n_alphas)) || !to_opt_float(o[15], "path_eps", path_eps) ||
      !opt_f(16, "slack", slack) || (o[17] && !to_count32(o[17], "max_iter", max_iter)) || !opt_f(18, "tol", tol) ||
      !opt_b(19, "non_negative", non_negative) || !opt_f(20, "lambda_n", lambda_n) || !opt_f(21, "lambda_l", lambda_l) ||
      (o[22] && !to_count(o[22], "nonneg_max_iter", nonneg_max_iter)) || !opt_f(23, "nonneg_tol", nonneg_tol) ||
      !opt_f(24, "nonneg_epsilon", nonneg_epsilon) || !opt_b(25, "diagnostics", diagnostics) ||
      !opt_b(26, "allow_single_shell", allow_single_shell) || !to_threads(o[27], n_threads))
    return nullptr;

  BvecFrame frame;
  if (bvec_frame == "image-axis")
    frame = BvecFrame::image_axis;
  else if (bvec_frame == "world-ras")
    frame = BvecFrame::world_ras;
  else
    return map_err("bvec_frame must be 'image-axis' or 'world-ras', got " + zvf::fmt_quoted(bvec_frame));

  ShoreFitOptions opts;
  if (regularization == "l1") {
    opts.regularization = ShoreRegularization::l1;
    AlphaMode mode;
    if (alpha_mode == "fixed")
      mode = AlphaMode::fixed;
    else if (alpha_mode == "alpha-ratio")
      mode = AlphaMode::alpha_ratio;
    else if (alpha_mode == "path-bic")
      mode = AlphaMode::path_bic;
    else if (alpha_mode == "l2-anchored")
      mode = AlphaMode::l2_anchored;
    else
      return map_err("alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got " + zvf::fmt_quoted(alpha_mode));
    auto strategy = build_alpha_strategy(mode, path_n_alphas, path_eps, alpha, alpha_ratio, slack);
    if (!strategy) return map_err(strategy.error());
    opts.strategy = *strategy;
  } else if (regularization == "l2") {
    opts.regularization = ShoreRegularization::l2;
  } else if (regularization == "nonneg") {
    opts.regularization = ShoreRegularization::nonneg;
  } else {
    return map_err("regularization must be l1, l2 or nonneg, got " + zvf::fmt_quoted(regularization));
  }
  if (radial_order == 0 || radial_order % 2 != 0)
    return map_err("radial_order must be a positive even number, got " + std::to_string(radial_order));

  auto table = gradient_table(bvals, bvecs, b0_threshold, big_delta, small_delta);
  if (!table) return nullptr;
  auto dwi = dwi_data(data, mask, *table, n_threads);
  if (!dwi) return nullptr;

  opts.icls = IclsOptions{nonneg_max_iter, nonneg_tol, nonneg_epsilon};
  opts.tol = tol;
  opts.alpha = alpha;
  opts.max_iter = max_iter;
  opts.non_negative = non_negative;
  opts.zeta = zeta;
  opts.lambda_n = lambda_n;
  opts.lambda_l = lambda_l;
  opts.radial_order = radial_order;
  opts.diagnostics = diagnostics;
  opts.allow_single_shell = allow_single_shell;

  std::optional<Result<ShoreFitOutput>> fit;
  if (!run(n_threads, [&] { fit.emplace(fit_shore(*dwi, opts)); })) return nullptr;
  if (!*fit) return map_err(fit->error());
  return fit_result(std::move(**fit), dwi->table, frame);
}

}  // namespace

PyMethodDef kShoreFitDef = {
    "shore_fit", with_keywords(py_shore_fit), METH_VARARGS | METH_KEYWORDS,
    "shore_fit(data, bvals, bvecs, mask, *, big_delta=None, small_delta=None, b0_threshold=50.0, "
    "bvec_frame=\"image-axis\", radial_order=6, zeta=700.0, regularization=\"l1\", alpha_mode=\"l2-anchored\", "
    "alpha=1.0, alpha_ratio=1e-3, path_n_alphas=20, path_eps=None, slack=0.05, max_iter=1000, tol=1e-6, "
    "non_negative=False, lambda_n=1e-8, lambda_l=1e-8, nonneg_max_iter=200, nonneg_tol=1e-9, "
    "nonneg_epsilon=1e-10, diagnostics=False, allow_single_shell=False, n_threads=None)\n--\n\nSHORE fit. "
    "Returns `coefficients (X,Y,Z,K)`, the sidecar metadata dict\n(`sidecar`), `alpha_distribution` and, with "
    "`diagnostics`, the maps\n`r2, residual_l2, iterations, regularization_kind` (+ `alpha`, `bic`,\n`rss_l2` "
    "where the solver has them)."};

PyMethodDef kShoreOdfShDef = {
    "shore_odf_sh", with_keywords(py_shore_odf_sh),
    METH_VARARGS | METH_KEYWORDS,
    "shore_odf_sh(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)\n--\n\nProject SHORE "
    "coefficients to Tournier (MRtrix) SH of order `lmax`."};

PyMethodDef kShorePredictDef = {
    "shore_predict", with_keywords(py_shore_predict),
    METH_VARARGS | METH_KEYWORDS,
    "shore_predict(coefficients, radial_order, zeta, bvals, bvecs, *, big_delta=None, small_delta=None, "
    "n_threads=None)\n--\n\nSynthesize a DWI from SHORE coefficients for a new gradient table."};

PyMethodDef kShoreMicrostructureDef = {
    "shore_microstructure", with_keywords(py_shore_microstructure),
    METH_VARARGS | METH_KEYWORDS,
    "shore_microstructure(coefficients, radial_order, zeta, mask, directions=None, *, units=\"um\", "
    "outlier_factor=..., n_threads=None)\n--\n\nRTOP, RTAP, RTPP, MSD, QIV and NG maps (zero outside `mask`; NaN "
    "where a\nvoxel's fit was rejected as an outlier). RTAP/RTPP need `directions`\n`(X,Y,Z,3)` in the "
    "coefficients' frame; without them they are NaN."};

}  // namespace vistrel::py

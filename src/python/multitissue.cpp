// Tissue responses and SS3T: response_from_text, response_to_text, estimate_responses, ss3t_fit.
#include <nlohmann/json.hpp>

#include "core/multitissue/response_estimation.hpp"
#include "core/multitissue/volume.hpp"
#include "python/args.hpp"
#include "python/dti_result.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/pyjson.hpp"
#include "python/response_py.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

constexpr Param kFromTextParams[] = {pos("text")};
constexpr Signature kFromTextSig{"response_from_text", kFromTextParams};

PyObject* py_response_from_text(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[1];
  if (!parse(kFromTextSig, args, kwargs, o)) return nullptr;
  std::string text;
  if (!to_text(o[0], "text", text)) return nullptr;
  auto r = parse_mrtrix_text(text, "<text>");
  if (!r) return map_err(r.error().message());
  return response_to_py(*r);
}

constexpr Param kToTextParams[] = {pos("coeffs"), pos("lmax")};
constexpr Signature kToTextSig{"response_to_text", kToTextParams};

PyObject* py_response_to_text(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[2];
  if (!parse(kToTextSig, args, kwargs, o)) return nullptr;
  NdView<double> coeffs;
  std::uint64_t lmax = 0;
  if (!to_array(o[0], "coeffs", 2, coeffs) || !to_count(o[1], "lmax", lmax)) return nullptr;
  const std::string text = format_response_txt(response_from(coeffs, lmax));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr Param kEstimateParams[] = {
    pos("data"),        pos("bvals"),       pos("bvecs"),   pos("mask"),          pos("dti"),
    kw("b0_threshold"), kw("lmax_wm"),      kw("legacy_selection"), kw("erode"),  kw("fa"),
    kw("sfwm_pct"),     kw("gm_pct"),       kw("csf_pct"),  kw("fa_wm_threshold"), kw("fiber_dominance_ratio"),
    kw("md_csf_pct"),   kw("n_threads")};
constexpr Signature kEstimateSig{"estimate_responses", kEstimateParams};

// Every map of the tensor fit must cover the data's grid (and carry its stated number of components).
bool check_map_shape(const char* key, const NdArray<float>& map, const std::vector<std::size_t>& spatial,
                     std::size_t components) {
  std::vector<std::size_t> expected = spatial;
  if (components) expected.push_back(components);
  if (map.shape() == expected) return true;
  map_err("tensor fit " + zvf::fmt_quoted(key) + " has shape " + zvf::fmt_shape(map.shape()) + ", expected " +
          zvf::fmt_shape(expected));
  return false;
}

nlohmann::json diagnostics_record(const ResponseEstimationDiagnostics& d) {
  nlohmann::json j = nlohmann::json::object();
  j["n_brain_voxels"] = d.n_brain_voxels;
  j["n_wm_voxels"] = d.n_wm_voxels;
  j["n_gm_voxels"] = d.n_gm_voxels;
  j["n_csf_voxels"] = d.n_csf_voxels;
  j["md_csf_threshold"] = d.md_csf_threshold;
  j["wm_b0_median"] = d.wm_b0_median;
  if (d.stages) {
    const auto& s = *d.stages;
    j["stages"] = {{"mask", s.mask},           {"eroded", s.eroded},         {"safe", s.safe},
                   {"crude_wm", s.crude_wm},   {"crude_gm", s.crude_gm},     {"crude_csf", s.crude_csf},
                   {"refined_wm", s.refined_wm}, {"refined_gm", s.refined_gm}, {"refined_csf", s.refined_csf},
                   {"sfwm", s.sfwm},           {"gm", s.gm},                 {"csf", s.csf}};
  } else {
    j["stages"] = nullptr;
  }
  return j;
}

bool put_object(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* py_estimate_responses(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[17];
  if (!parse(kEstimateSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals, bvecs;
  NdView<bool> mask;
  double b0_threshold = 50.0;
  ResponseEstimationOptions opt;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals) || !to_array(o[2], "bvecs", 2, bvecs) ||
      !to_array(o[3], "mask", 3, mask))
    return nullptr;
  PyObject* dti = o[4];
  if (!PyDict_Check(dti)) {
    PyErr_Format(PyExc_TypeError, "argument 'dti': '%s' object cannot be converted to 'dict'", Py_TYPE(dti)->tp_name);
    return nullptr;
  }
  if ((o[5] && !to_float(o[5], "b0_threshold", b0_threshold)) || (o[6] && !to_count(o[6], "lmax_wm", opt.lmax_wm)) ||
      (o[7] && !to_flag(o[7], "legacy_selection", opt.legacy_selection)) ||
      (o[8] && !to_count(o[8], "erode", opt.erode)) || (o[9] && !to_float(o[9], "fa", opt.fa)) ||
      (o[10] && !to_float(o[10], "sfwm_pct", opt.sfwm_pct)) || (o[11] && !to_float(o[11], "gm_pct", opt.gm_pct)) ||
      (o[12] && !to_float(o[12], "csf_pct", opt.csf_pct)) ||
      (o[13] && !to_float(o[13], "fa_wm_threshold", opt.fa_wm_threshold)) ||
      (o[14] && !to_float(o[14], "fiber_dominance_ratio", opt.fiber_dominance_ratio)) ||
      (o[15] && !to_float(o[15], "md_csf_pct", opt.md_csf_pct)) || !to_threads(o[16], n_threads))
    return nullptr;
  opt.shell_tolerance = 100.0;
  opt.min_shell_volumes = 6;

  auto table = gradient_table(bvals, bvecs, b0_threshold);
  if (!table) return nullptr;
  auto dwi = dwi_data(data, mask, std::move(*table), n_threads);
  if (!dwi) return nullptr;

  auto s0 = get3(dti, "s0");
  if (!s0) return nullptr;
  auto fa = get3(dti, "fa");
  if (!fa) return nullptr;
  auto md = get3(dti, "md");
  if (!md) return nullptr;
  auto outlier_fraction = get3(dti, "outlier_fraction");
  if (!outlier_fraction) return nullptr;
  auto tensor = get4(dti, "tensor");
  if (!tensor) return nullptr;
  auto principal_dir = get4(dti, "principal_dir");
  if (!principal_dir) return nullptr;
  const std::vector<std::size_t> spatial = dwi->mask.shape();
  if (!check_map_shape("s0", *s0, spatial, 0) || !check_map_shape("fa", *fa, spatial, 0) ||
      !check_map_shape("md", *md, spatial, 0) || !check_map_shape("outlier_fraction", *outlier_fraction, spatial, 0) ||
      !check_map_shape("tensor", *tensor, spatial, 6) || !check_map_shape("principal_dir", *principal_dir, spatial, 3))
    return nullptr;
  const DtiVolumeResult maps{std::move(*s0),     std::move(*fa),     std::move(*md), std::move(*outlier_fraction),
                             std::move(*tensor), std::move(*principal_dir), std::nullopt, std::nullopt};

  std::optional<Result<Ss3tResponseEstimate>> est;
  if (!run(n_threads, [&] { est.emplace(estimate_responses(*dwi, maps, opt)); })) return nullptr;
  if (!*est) return map_err(est->error());
  Ss3tResponseEstimate& r = **est;

  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  const bool ok = put_object(dict, "wm", response_to_py(r.wm)) && put_object(dict, "gm", response_to_py(r.gm)) &&
                  put_object(dict, "csf", response_to_py(r.csf)) && put(dict, "wm_mask", std::move(r.wm_mask)) &&
                  put(dict, "gm_mask", std::move(r.gm_mask)) && put(dict, "csf_mask", std::move(r.csf_mask)) &&
                  put_object(dict, "diagnostics", to_py_dict(diagnostics_record(r.diagnostics)));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

constexpr Param kSs3tParams[] = {
    pos("data"),        pos("bvals"),         pos("bvecs"),     pos("mask"),         pos("wm"),
    pos("gm"),          pos("csf"),           kw("b0_threshold"), kw("niter"),       kw("bzero_pct"),
    kw("lmax_wm"),      kw("lmax_candidates"), kw("icls_max_iter"), kw("icls_tol"),  kw("icls_epsilon"),
    kw("diagnostics"),  kw("n_threads")};
constexpr Signature kSs3tSig{"ss3t_fit", kSs3tParams};

// None (or absent) -> nullopt; otherwise a sequence of orders.
bool to_candidates(PyObject* o, std::optional<std::vector<std::uint64_t>>& out) {
  out.reset();
  if (!given(o)) return true;
  if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'lmax_candidates': '%s' object cannot be converted to 'sequence'",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  PyObject* seq = PySequence_Fast(o, "argument 'lmax_candidates': expected a sequence");
  if (!seq) return false;
  std::vector<std::uint64_t> values;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::uint64_t v = 0;
    if (!to_count(PySequence_Fast_GET_ITEM(seq, i), "lmax_candidates", v)) {
      Py_DECREF(seq);
      return false;
    }
    values.push_back(v);
  }
  Py_DECREF(seq);
  out = std::move(values);
  return true;
}

PyObject* py_ss3t_fit(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[17];
  if (!parse(kSs3tSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals, bvecs;
  NdView<bool> mask;
  Ss3tResponses responses;
  double b0_threshold = 50.0;
  Ss3tOptions opt;
  std::uint64_t lmax_wm = 8;
  std::optional<std::vector<std::uint64_t>> candidates;
  bool diagnostics = false;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals) || !to_array(o[2], "bvecs", 2, bvecs) ||
      !to_array(o[3], "mask", 3, mask) || !to_response(o[4], "wm", responses.wm) ||
      !to_response(o[5], "gm", responses.gm) || !to_response(o[6], "csf", responses.csf) ||
      (o[7] && !to_float(o[7], "b0_threshold", b0_threshold)) || (o[8] && !to_count32(o[8], "niter", opt.niter)) ||
      (o[9] && !to_float(o[9], "bzero_pct", opt.bzero_pct)) || (o[10] && !to_count(o[10], "lmax_wm", lmax_wm)) ||
      !to_candidates(o[11], candidates) || (o[12] && !to_count(o[12], "icls_max_iter", opt.icls.max_iter)) ||
      (o[13] && !to_float(o[13], "icls_tol", opt.icls.tol)) ||
      (o[14] && !to_float(o[14], "icls_epsilon", opt.icls.epsilon)) ||
      (o[15] && !to_flag(o[15], "diagnostics", diagnostics)) || !to_threads(o[16], n_threads))
    return nullptr;
  if (candidates)
    opt.lmax_strategy = WmLmaxCandidates{std::move(*candidates)};
  else
    opt.lmax_strategy = WmLmaxFixed{lmax_wm};

  auto table = gradient_table(bvals, bvecs, b0_threshold);
  if (!table) return nullptr;
  auto dwi = dwi_data(data, mask, std::move(*table), n_threads);
  if (!dwi) return nullptr;

  std::optional<Result<Ss3tVolumeResult>> fit;
  if (!run(n_threads, [&] { fit.emplace(fit_volume_ss3t(*dwi, responses, opt, diagnostics)); })) return nullptr;
  if (!*fit) return map_err(fit->error());
  Ss3tVolumeResult& r = **fit;

  PyObject* warnings = PyList_New(static_cast<Py_ssize_t>(r.warnings.size()));
  if (!warnings) return nullptr;
  for (std::size_t i = 0; i < r.warnings.size(); ++i) {
    PyObject* w = PyUnicode_FromStringAndSize(r.warnings[i].data(), static_cast<Py_ssize_t>(r.warnings[i].size()));
    if (!w) {
      Py_DECREF(warnings);
      return nullptr;
    }
    PyList_SET_ITEM(warnings, static_cast<Py_ssize_t>(i), w);
  }
  PyObject* dict = PyDict_New();
  if (!dict) {
    Py_DECREF(warnings);
    return nullptr;
  }
  bool ok = put_object(dict, "warnings", warnings) && put_object(dict, "lmax_wm", PyLong_FromUnsignedLong(r.lmax_wm)) &&
            put(dict, "wm", std::move(r.wm)) && put(dict, "gm", std::move(r.gm)) && put(dict, "csf", std::move(r.csf));
  if (ok && r.iterations)
    ok = put(dict, "iterations", std::move(*r.iterations)) && put(dict, "residual_l2", std::move(*r.residual_l2)) &&
         put(dict, "converged", std::move(*r.converged));
  if (ok && r.chosen_lmax) ok = put(dict, "chosen_lmax", std::move(*r.chosen_lmax)) && put(dict, "bic", std::move(*r.bic));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

}  // namespace

PyMethodDef kResponseFromTextDef = {
    "response_from_text", with_keywords(py_response_from_text),
    METH_VARARGS | METH_KEYWORDS,
    "response_from_text(text)\n--\n\nParse an MRtrix response `.txt` body: `(coeffs (n_shells, n_coef), lmax)`."};

PyMethodDef kResponseToTextDef = {
    "response_to_text", with_keywords(py_response_to_text),
    METH_VARARGS | METH_KEYWORDS,
    "response_to_text(coeffs, lmax)\n--\n\nFormat a response as MRtrix `.txt` (what `vistrel-response` writes)."};

PyMethodDef kEstimateResponsesDef = {
    "estimate_responses", with_keywords(py_estimate_responses),
    METH_VARARGS | METH_KEYWORDS,
    "estimate_responses(data, bvals, bvecs, mask, dti, *, b0_threshold=50.0, lmax_wm=8, legacy_selection=False, "
    "erode=3, fa=0.2, sfwm_pct=0.5, gm_pct=2.0, csf_pct=10.0, fa_wm_threshold=0.7, fiber_dominance_ratio=2.0, "
    "md_csf_pct=2.5, n_threads=None)\n--\n\nDhollander (2016) response estimation from a single-shell DWI and its\n"
    "tensor fit (`dti`: dict with `s0, fa, md, outlier_fraction, tensor,\nprincipal_dir`, as `dti_fit_restore` "
    "returns)."};

PyMethodDef kSs3tFitDef = {
    "ss3t_fit", with_keywords(py_ss3t_fit), METH_VARARGS | METH_KEYWORDS,
    "ss3t_fit(data, bvals, bvecs, mask, wm, gm, csf, *, b0_threshold=50.0, niter=3, bzero_pct=10.0, lmax_wm=8, "
    "lmax_candidates=None, icls_max_iter=200, icls_tol=1e-10, icls_epsilon=1e-10, diagnostics=False, "
    "n_threads=None)\n--\n\nSS3T-CSD. Responses are `(coeffs, lmax)` pairs. `lmax_candidates` selects\n"
    "path-BIC WM lmax per voxel instead of the fixed `lmax_wm`."};

}  // namespace vistrel::py

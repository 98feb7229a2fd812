// The export wrappers: shore_export and ss3t_export.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/export/multitissue_export.hpp"
#include "core/export/output_format.hpp"
#include "core/export/shore_export.hpp"
#include "core/shore/microstructure.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/response_py.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

zvf::Affine4 to_affine4(const Eigen::Matrix4d& m) {
  zvf::Affine4 a{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) a[r][c] = m(r, c);
  return a;
}

// Runs an export job (returning Result<void>) with the lock released; None on success.
template <class Job>
PyObject* write_job(std::optional<std::uint64_t> n_threads, Job&& job) {
  std::optional<Result<void>> done;
  if (!run(n_threads, [&] { done.emplace(job()); })) return nullptr;
  if (!*done) return map_err(done->error());
  Py_RETURN_NONE;
}

// dpvs: None or a dict of str -> float32 (X, Y, Z) arrays, borrowed as views.
bool to_dpvs(PyObject* o, std::vector<std::pair<std::string, NdView<float>>>& out) {
  if (!given(o)) return true;
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument 'dpvs': '%s' object cannot be converted to 'dict'", Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string name;
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "argument 'dpvs': keys must be str, not '%s'", Py_TYPE(key)->tp_name);
      return false;
    }
    if (!to_text(key, "dpvs", name)) return false;
    NdView<float> v;
    const std::string label = "dpvs[" + zvf::fmt_quoted(name) + "]";
    if (!to_array(value, label.c_str(), 3, v)) return false;
    out.emplace_back(std::move(name), std::move(v));
  }
  return true;
}

constexpr Param kShoreExportParams[] = {
    pos("path"),       pos("coefficients"),    pos("affine"),     pos("radial_order"),
    pos("zeta"),       pos_opt("mask"),        kw("format"),      kw("fixel_container"),
    kw("lmax"),        kw("dpvs"),             kw("peaks"),       kw("npeaks"),
    kw("peak_relative_threshold"), kw("peak_min_separation_deg"), kw("global_normalize"),
    kw("anisotropic_power"), kw("microstructure"), kw("units"),   kw("outlier_factor"),
    kw("field_name"),  kw("overwrite"),        kw("n_threads")};
constexpr Signature kShoreExportSig{"shore_export", kShoreExportParams};

PyObject* py_shore_export(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[22];
  if (!parse(kShoreExportSig, args, kwargs, o)) return nullptr;
  std::filesystem::path path;
  NdView<float> coefficients;
  NdView<double> affine_in;
  std::uint32_t radial_order = 0;
  double zeta = 0.0, rel = 0.5, sep = 25.0;
  NdView<bool> mask_in;
  const bool has_mask = given(o[5]);
  std::optional<std::string> format;
  std::string container = "nifti", units = "um", field_name = "coefficients";
  std::optional<std::uint32_t> lmax;
  std::vector<std::pair<std::string, NdView<float>>> dpv_views;
  bool peaks = true, global_normalize = true, ap = true, micro = true, overwrite = false;
  std::uint64_t npeaks = 5;
  std::optional<float> outlier_factor = 10.0f;
  std::optional<std::uint64_t> n_threads;
  auto opt_b = [&](int i, const char* name, bool& v) { return !o[i] || to_flag(o[i], name, v); };
  auto opt_t = [&](int i, const char* name, std::string& v) { return !o[i] || to_text(o[i], name, v); };
  auto opt_f = [&](int i, const char* name, double& v) { return !o[i] || to_float(o[i], name, v); };
  if (!to_path(o[0], "path", path) || !to_array(o[1], "coefficients", 4, coefficients) ||
      !to_array(o[2], "affine", 2, affine_in) || !to_count32(o[3], "radial_order", radial_order) ||
      !to_float(o[4], "zeta", zeta) || (has_mask && !to_array(o[5], "mask", 3, mask_in)) ||
      !to_opt_text(o[6], "format", format) || !opt_t(7, "fixel_container", container) || !to_dpvs(o[9], dpv_views) ||
      !opt_b(10, "peaks", peaks) || (o[11] && !to_count(o[11], "npeaks", npeaks)) ||
      !opt_f(12, "peak_relative_threshold", rel) || !opt_f(13, "peak_min_separation_deg", sep) ||
      !opt_b(14, "global_normalize", global_normalize) || !opt_b(15, "anisotropic_power", ap) ||
      !opt_b(16, "microstructure", micro) || !opt_t(17, "units", units) || !opt_t(19, "field_name", field_name) ||
      !opt_b(20, "overwrite", overwrite) || !to_threads(o[21], n_threads))
    return nullptr;
  if (given(o[8])) {
    std::uint32_t l;
    if (!to_count32(o[8], "lmax", l)) return nullptr;
    lmax = l;
  }
  if (o[18]) {  // omitted: 10; None: no rejection
    std::optional<double> f;
    if (!to_opt_float(o[18], "outlier_factor", f)) return nullptr;
    outlier_factor = f ? std::optional<float>(static_cast<float>(*f)) : std::nullopt;
  }

  auto resolved = resolve_format(path, format ? std::optional<std::string_view>(*format) : std::nullopt, container);
  if (!resolved) return map_err(resolved.error());
  const auto affine = affine_from(affine_in);
  if (!affine) return nullptr;
  std::optional<NdArray<bool>> mask;
  if (has_mask) mask = mask_in.to_owned();
  NamedMaps dpvs;
  for (const auto& [name, view] : dpv_views) dpvs.emplace_back(name, view.to_owned());
  const auto unit = microstructure_units(units);
  if (!unit) return map_err(unit.error());

  ShoreExportOptions opt;
  opt.peaks = peaks;
  opt.npeaks = static_cast<std::uint32_t>(std::min<std::uint64_t>(npeaks, UINT32_MAX));
  opt.relative_threshold = static_cast<float>(rel);
  opt.min_separation_deg = static_cast<float>(sep);
  opt.field_name = field_name;
  opt.global_normalize = global_normalize;
  opt.anisotropic_power = ap;
  opt.lmax = lmax;
  if (micro) opt.microstructure = MicrostructureOptions{outlier_factor, *unit, true};

  return write_job(n_threads, [&] {
    return shore_export(path, *resolved, overwrite, coefficients, to_affine4(*affine), std::move(mask),
                        radial_order, zeta, std::move(dpvs), opt);
  });
}

constexpr Param kSs3tExportParams[] = {pos("path"),          pos("affine"),      pos("mask"),
                                       pos("wm"),            pos("gm"),          pos("csf"),
                                       pos("lmax_wm"),       pos("wm_response"), pos("gm_response"),
                                       pos("csf_response"),  kw("format"),       kw("fixel_container"),
                                       kw("overwrite")};
constexpr Signature kSs3tExportSig{"ss3t_export", kSs3tExportParams};

// A 3-D map viewed as (X, Y, Z, 1).
NdView<float> one_channel(NdView<float> v) {
  v.shape.push_back(1);
  v.strides.push_back(sizeof(float));
  return v;
}

PyObject* py_ss3t_export(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[13];
  if (!parse(kSs3tExportSig, args, kwargs, o)) return nullptr;
  std::filesystem::path path;
  NdView<double> affine_in;
  NdView<bool> mask_in;
  NdView<float> wm_in, gm_in, csf_in;
  std::uint64_t lmax_wm = 0;
  TissueResponses responses;
  std::optional<std::string> format;
  std::string container = "nifti";
  bool overwrite = false;
  if (!to_path(o[0], "path", path) || !to_array(o[1], "affine", 2, affine_in) || !to_array(o[2], "mask", 3, mask_in) ||
      !to_array(o[3], "wm", 4, wm_in) || !to_array(o[4], "gm", 3, gm_in) || !to_array(o[5], "csf", 3, csf_in) ||
      !to_count(o[6], "lmax_wm", lmax_wm) || !to_response(o[7], "wm_response", responses.wm) ||
      !to_response(o[8], "gm_response", responses.gm) || !to_response(o[9], "csf_response", responses.csf) ||
      !to_opt_text(o[10], "format", format) || (o[11] && !to_text(o[11], "fixel_container", container)) ||
      (o[12] && !to_flag(o[12], "overwrite", overwrite)))
    return nullptr;
  auto resolved = resolve_format(path, format ? std::optional<std::string_view>(*format) : std::nullopt, container);
  if (!resolved) return map_err(resolved.error());
  const auto affine = affine_from(affine_in);
  if (!affine) return nullptr;
  const NdView<float> gm = one_channel(gm_in), csf = one_channel(csf_in);
  const NdArray<bool> mask = mask_in.to_owned();

  return write_job(std::nullopt, [&] {
    return write_multitissue_zvf(path, to_affine4(*affine), mask, wm_in, gm, csf,
                                 lmax_wm, responses, "ss3t_responses", *resolved, overwrite);
  });
}

}  // namespace

PyMethodDef kShoreExportDef = {
    "shore_export", with_keywords(py_shore_export), METH_VARARGS | METH_KEYWORDS,
    "shore_export(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None, "
    "fixel_container=\"nifti\", lmax=None, dpvs=None, peaks=True, npeaks=5, peak_relative_threshold=0.5, "
    "peak_min_separation_deg=25.0, global_normalize=True, anisotropic_power=True, microstructure=True, "
    "units=\"um\", outlier_factor=..., field_name=..., overwrite=False, n_threads=None)\n--\n\n"
    "Write SHORE-derived ODFs, peaks and scalars (canonical RAS+) in any\n"
    "supported format: ZVF, DSI Studio, dipy PAM5 or MRtrix3."};

PyMethodDef kSs3tExportDef = {
    "ss3t_export", with_keywords(py_ss3t_export), METH_VARARGS | METH_KEYWORDS,
    "ss3t_export(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, "
    "format=None, fixel_container=\"nifti\", overwrite=False)\n--\n\n"
    "Write SS3T tissue maps (WM FOD SH, GM/CSF, WM peaks) in any\n"
    "supported format: ZVF, DSI Studio, dipy PAM5 or MRtrix3."};

}  // namespace vistrel::py

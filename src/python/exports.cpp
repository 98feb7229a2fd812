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
#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/response_py.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {

// dpvs: a dict of str -> float32 (X, Y, Z) arrays, borrowed as views.
using DpvViews = std::vector<std::pair<std::string, NdView<float>>>;

// Walks the dpvs dict in its iteration order. A non-str key raises TypeError. Each value is
// converted as a 3-D float32 array under the label dpvs["name"], so a conversion error names the
// offending key. If a failure happens midway, the entries already converted remain in out.
template <>
struct FromPy<DpvViews> {
  static bool convert(PyObject* o, const char* name, DpvViews& out) {
    DictArg dict;
    if (!from_py(o, name, dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.dict, &pos, &key, &value)) {
      std::string text;
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': keys must be str, not '%s'", name, Py_TYPE(key)->tp_name);
        return false;
      }
      if (!from_py(key, name, text)) return false;
      Array<float, 3> v;
      const std::string label = "dpvs[" + zvf::fmt_quoted(text) + "]";
      if (!from_py(value, label.c_str(), v)) return false;
      // The stored view borrows the caller's memory, so these entries are only valid until
      // export_shore copies them with to_owned while the lock is still held.
      out.emplace_back(std::move(text), std::move(v));
    }
    return true;
  }
};

namespace {

// Copies element by element, row r and column c, through Eigen's accessor, so the matrix's storage
// order does not matter. The target is value-initialised first.
zvf::Affine4 to_affine4(const Eigen::Matrix4d& m) {
  zvf::Affine4 a{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) a[r][c] = m(r, c);
  return a;
}

// Runs an export job (returning Result<void>) with the lock released; None on success.
template <class Job>
PyObject* write_job(std::optional<std::uint64_t> n_threads, Job&& job) {
  // done stays empty when run fails, since run then returns false with an exception set. It is
  // dereferenced only after run has succeeded.
  std::optional<Result<void>> done;
  if (!run(n_threads, [&] { done.emplace(job()); })) return nullptr;
  // A failed Result becomes a ValueError through map_err.
  if (!*done) return map_err(done->error());
  Py_RETURN_NONE;
}

// Where and how an export writes: the output format resolved from the path, the optional format
// name and the fixel container, and the checked affine.
struct ExportTarget {
  OutputFormat format;
  zvf::Affine4 affine;
};
// Resolves the format before checking the affine, so a bad format is reported even when the affine
// is also bad. In both failure paths a ValueError is left set, and affine_from sets its own.
std::optional<ExportTarget> export_target(const std::filesystem::path& path, const std::optional<std::string>& format,
                                          const std::string& container, const NdView<double>& affine) {
  // An unset format name is passed as nullopt, so resolve_format works only from the path and the
  // container.
  auto resolved = resolve_format(path, format ? std::optional<std::string_view>(*format) : std::nullopt, container);
  if (!resolved) {
    map_err(resolved.error());
    return std::nullopt;
  }
  const auto m = affine_from(affine);
  if (!m) return std::nullopt;
  return ExportTarget{*resolved, to_affine4(*m)};
}

struct ShoreExportArgs {
  std::filesystem::path path;
  Array<float, 4> coefficients;
  Array<double, 2> affine;
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  std::optional<Array<bool, 3>> mask;
  std::optional<std::string> format;
  std::string fixel_container = "nifti";
  std::optional<DpvViews> dpvs;
  // Read as 64 bits. export_shore clamps it to UINT32_MAX before storing it in options.npeaks, so
  // 5000000000 becomes 4294967295.
  std::uint64_t npeaks = ShoreExportOptions{}.npeaks;  // saturated to 32 bits
  bool microstructure = true;
  std::string units = "um";
  std::optional<float> outlier_factor = kDefaultOutlierFactor;
  bool overwrite = false;
  // Filled in place by every row that names &A::options with a nested member. export_shore then
  // completes npeaks and microstructure on it.
  ShoreExportOptions options;
  std::optional<std::uint64_t> n_threads;
};
using A = ShoreExportArgs;
using O = ShoreExportOptions;
// The row order is the Python signature. pos rows are positional parameters and kw rows are
// keyword-only. Each row carries the default text shown in the doc string, which module.cpp checks
// against a default-constructed ShoreExportArgs.
constexpr auto kShoreExportArgs = binder<A>(
    "shore_export", pos<&A::path>("path"), pos<&A::coefficients>("coefficients"), pos<&A::affine>("affine"),
    pos<&A::radial_order>("radial_order"), pos<&A::zeta>("zeta"), pos<&A::mask>("mask", "None"),
    kw<&A::format>("format", "None"), kw<&A::fixel_container>("fixel_container", "\"nifti\""),
    kw<&A::options, &O::lmax>("lmax", "None"), kw<&A::dpvs>("dpvs", "None"),
    kw<&A::options, &O::peaks>("peaks", "True"), kw<&A::npeaks>("npeaks", "5"),
    kw<&A::options, &O::relative_threshold>("peak_relative_threshold", "0.5"),
    kw<&A::options, &O::min_separation_deg>("peak_min_separation_deg", "25.0"),
    kw<&A::options, &O::global_normalize>("global_normalize", "True"),
    kw<&A::options, &O::anisotropic_power>("anisotropic_power", "True"),
    kw<&A::microstructure>("microstructure", "True"), kw<&A::units>("units", "\"um\""),
    kw<&A::outlier_factor>("outlier_factor", "..."), kw<&A::options, &O::field_name>("field_name", "..."),
    kw<&A::overwrite>("overwrite", "False"), kw<&A::n_threads>("n_threads", "None"));
constexpr char kShoreExportDoc[] =
    "Write SHORE-derived ODFs, peaks and scalars (canonical RAS+) in any\n"
    "supported format: ZVF, DSI Studio, dipy PAM5 or MRtrix3.";

// Validates the format and affine first, then copies mask and dpvs into owned arrays while the
// lock is held, because the job later runs with the lock released. Then it resolves the units and
// runs shore_export through write_job. Every early return leaves an exception set.
PyObject* export_shore(ShoreExportArgs& a) {
  const auto target = export_target(a.path, a.format, a.fixel_container, a.affine);
  if (!target) return nullptr;
  std::optional<NdArray<bool>> mask;
  if (a.mask) mask = a.mask->to_owned();
  NamedMaps dpvs;
  if (a.dpvs)
    for (const auto& [name, view] : *a.dpvs) dpvs.emplace_back(name, view.to_owned());
  // An unknown units string fails here, before anything is written.
  const auto unit = microstructure_units(a.units);
  if (!unit) return map_err(unit.error());

  ShoreExportOptions& opt = a.options;
  // The clamp keeps the cast from wrapping. For example, 4294967296 would become 0 without it, but
  // stays 4294967295.
  opt.npeaks = static_cast<std::uint32_t>(std::min<std::uint64_t>(a.npeaks, UINT32_MAX));
  // Microstructure options, built from the outlier factor and the resolved unit, are attached only
  // when microstructure is true.
  if (a.microstructure) opt.microstructure = MicrostructureOptions{a.outlier_factor, *unit, true};

  // The job captures by reference and moves mask and dpvs into the call, so it must run exactly
  // once.
  return write_job(a.n_threads, [&] {
    return shore_export(a.path, target->format, a.overwrite, a.coefficients, target->affine, std::move(mask),
                        a.radial_order, a.zeta, std::move(dpvs), opt);
  });
}

// A 3-D map viewed as (X, Y, Z, 1).
NdView<float> one_channel(NdView<float> v) {
  // The new trailing axis has length 1, so its stride is only ever multiplied by index 0.
  v.shape.push_back(1);
  v.strides.push_back(sizeof(float));
  return v;
}

struct Ss3tExportArgs {
  std::filesystem::path path;
  Array<double, 2> affine;
  Array<bool, 3> mask;
  Array<float, 4> wm;
  Array<float, 3> gm, csf;
  std::uint64_t lmax_wm = 0;
  TissueResponses responses;
  std::optional<std::string> format;
  std::string fixel_container = "nifti";
  bool overwrite = false;
};
using S = Ss3tExportArgs;
constexpr auto kSs3tExportArgs = binder<S>(
    "ss3t_export", pos<&S::path>("path"), pos<&S::affine>("affine"), pos<&S::mask>("mask"), pos<&S::wm>("wm"),
    pos<&S::gm>("gm"), pos<&S::csf>("csf"), pos<&S::lmax_wm>("lmax_wm"),
    pos<&S::responses, &TissueResponses::wm>("wm_response"), pos<&S::responses, &TissueResponses::gm>("gm_response"),
    pos<&S::responses, &TissueResponses::csf>("csf_response"), kw<&S::format>("format", "None"),
    kw<&S::fixel_container>("fixel_container", "\"nifti\""), kw<&S::overwrite>("overwrite", "False"));
constexpr char kSs3tExportDoc[] =
    "Write SS3T tissue maps (WM FOD SH, GM/CSF, WM peaks) in any\n"
    "supported format: ZVF, DSI Studio, dipy PAM5 or MRtrix3.";

// Writes through write_multitissue_zvf with no thread count. gm and csf are passed as (X, Y, Z, 1)
// views, and of the inputs only the mask is copied into an owned array before the job.
PyObject* export_ss3t(Ss3tExportArgs& a) {
  const auto target = export_target(a.path, a.format, a.fixel_container, a.affine);
  if (!target) return nullptr;
  const NdView<float> gm = one_channel(a.gm), csf = one_channel(a.csf);
  const NdArray<bool> mask = a.mask.to_owned();

  // ss3t_export has no n_threads parameter, so run receives nullopt.
  return write_job(std::nullopt, [&] {
    return write_multitissue_zvf(a.path, target->affine, mask, a.wm, gm, csf, a.lmax_wm, a.responses,
                                 "ss3t_responses", target->format, a.overwrite);
  });
}

}  // namespace

// Binds the argument rows to export_shore and its doc. functions.hpp declares the result, and
// module.cpp's registry adds it to the module.
const Function kShoreExport = function<kShoreExportArgs, export_shore>(kShoreExportDoc);

const Function kSs3tExport = function<kSs3tExportArgs, export_ss3t>(kSs3tExportDoc);

}  // namespace vistrel::py

// Tissue responses and SS3T: response_from_text, response_to_text, estimate_responses, ss3t_fit.
#include <nlohmann/json.hpp>

#include "core/multitissue/response_estimation.hpp"
#include "core/multitissue/volume.hpp"
#include "python/binder.hpp"
#include "python/dti_result.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/pyjson.hpp"
#include "python/response_py.hpp"
#include "python/result.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

struct FromTextArgs {
  std::string text;
};
constexpr auto kFromTextArgs = binder<FromTextArgs>(
    "response_from_text", pos<&FromTextArgs::text>("text"));
constexpr char kResponseFromTextDoc[] = "Parse an MRtrix response `.txt` body: `(coeffs (n_shells, n_coef), lmax)`.";

// "<text>" stands in for a file name in the parser's messages. Its message() becomes a ValueError.
PyObject* response_from_text(FromTextArgs& a) {
  auto r = parse_mrtrix_text(a.text, "<text>");
  if (!r) return map_err(r.error().message());
  return response_to_py(*r).release();
}

struct ToTextArgs {
  Array<double, 2> coeffs;
  std::uint64_t lmax = 0;
};
constexpr auto kToTextArgs = binder<ToTextArgs>(
    "response_to_text", pos<&ToTextArgs::coeffs>("coeffs"), pos<&ToTextArgs::lmax>("lmax"));
constexpr char kResponseToTextDoc[] = "Format a response as MRtrix `.txt` (what `vistrel-response` writes).";

// The result of format_response_txt is returned as a Python str.
PyObject* response_to_text(ToTextArgs& a) {
  return py_text(format_response_txt(response_from(a.coeffs, a.lmax))).release();
}

// dti is held as a dict and read through get3 and get4. n_threads sizes both the gather and the
// estimate.
struct EstimateArgs {
  DwiInput dwi;
  DictArg dti;
  ResponseEstimationOptions options;
  std::optional<std::uint64_t> n_threads;
};
using E = EstimateArgs;
using R = ResponseEstimationOptions;
// The positional order is data, bvals, bvecs, mask, dti. b0_threshold and every estimation option
// are keyword-only.
constexpr auto kEstimateArgs = binder<E>(
    "estimate_responses", dwi_rows<&E::dwi>(), pos<&E::dti>("dti"), b0_threshold_row<&E::dwi>(),
    kw<&E::options, &R::lmax_wm>("lmax_wm", "8"), kw<&E::options, &R::legacy_selection>("legacy_selection", "False"),
    kw<&E::options, &R::erode>("erode", "3"), kw<&E::options, &R::fa>("fa", "0.2"),
    kw<&E::options, &R::sfwm_pct>("sfwm_pct", "0.5"), kw<&E::options, &R::gm_pct>("gm_pct", "2.0"),
    kw<&E::options, &R::csf_pct>("csf_pct", "10.0"), kw<&E::options, &R::fa_wm_threshold>("fa_wm_threshold", "0.7"),
    kw<&E::options, &R::fiber_dominance_ratio>("fiber_dominance_ratio", "2.0"),
    kw<&E::options, &R::md_csf_pct>("md_csf_pct", "2.5"), kw<&E::n_threads>("n_threads", "None"));
constexpr char kEstimateResponsesDoc[] =
    "Dhollander (2016) response estimation from a single-shell DWI and its\ntensor fit (`dti`: dict with `s0, fa, "
    "md, outlier_fraction, tensor,\nprincipal_dir`, as `dti_fit_restore` returns).";

// Every map of the tensor fit must cover the data's grid (and carry its stated number of components).
bool check_map_shape(const char* key, const NdView<float>& map, const std::vector<std::size_t>& spatial,
                     std::size_t components) {
  // A components value of 0 means a scalar map. For spatial (96, 96, 60), fa must be (96, 96, 60)
  // and tensor must be (96, 96, 60, 6).
  std::vector<std::size_t> expected = spatial;
  if (components) expected.push_back(components);
  if (map.shape == expected) return true;
  map_err("tensor fit " + zvf::fmt_quoted(key) + " has shape " + zvf::fmt_shape(map.shape) + ", expected " +
          zvf::fmt_shape(expected));
  return false;
}

// Copies the counts and thresholds under fixed keys. stages is either an object of twelve named
// stage entries or JSON null when the estimate did not record them.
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

// Order matters. The DWI is gathered first, which validates the table and mask. Then every tensor
// map is fetched and checked against the mask's grid, and the masked rows are copied. Only after
// that does run release the lock for the estimate.
PyObject* estimate(EstimateArgs& a) {
  auto dwi = dwi_data(a.dwi, a.n_threads);
  if (!dwi) return nullptr;

  PyObject* dti = a.dti.dict;
  // get3 and get4 use the default argument name "dti", so their type errors name that parameter.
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
  // Taken from the gathered mask, which dwi_data already matched against the data's first three
  // dimensions.
  const std::vector<std::size_t> spatial = dwi->mask.shape();
  if (!check_map_shape("s0", *s0, spatial, 0) || !check_map_shape("fa", *fa, spatial, 0) ||
      !check_map_shape("md", *md, spatial, 0) || !check_map_shape("outlier_fraction", *outlier_fraction, spatial, 0) ||
      !check_map_shape("tensor", *tensor, spatial, 6) || !check_map_shape("principal_dir", *principal_dir, spatial, 3))
    return nullptr;
  // Only the mask's values are copied (what the estimate reads); outlier_fraction is checked, not read.
  const TensorRows rows = TensorRows::gather(*dwi, *s0, *fa, *md, *principal_dir, *tensor, a.options.legacy_selection);

  std::optional<Result<Ss3tResponseEstimate>> est;
  // est is filled only if the job ran, and it is dereferenced only after run succeeds.
  if (!run(a.n_threads, [&] { est.emplace(estimate_responses(*dwi, rows, a.options)); })) return nullptr;
  if (!*est) return map_err(est->error());
  Ss3tResponseEstimate& r = **est;

  // The three responses become Python objects through response_to_py. The masks are moved into the
  // dict, and the diagnostics go through JSON into a nested dict.
  return Dict()
      .set("wm", [&] { return response_to_py(r.wm); })
      .set("gm", [&] { return response_to_py(r.gm); })
      .set("csf", [&] { return response_to_py(r.csf); })
      .set("wm_mask", std::move(r.wm_mask))
      .set("gm_mask", std::move(r.gm_mask))
      .set("csf_mask", std::move(r.csf_mask))
      .set("diagnostics", [&] { return Ref(to_py_dict(diagnostics_record(r.diagnostics))); })
      .release();
}

// Both lmax_wm and lmax_candidates are accepted. ss3t_fit turns whichever applies into
// options.lmax_strategy before fitting.
struct Ss3tArgs {
  DwiInput dwi;
  Ss3tResponses responses;
  Ss3tOptions options;
  // The default comes from WmLmaxFixed, and the "8" in the lmax_wm row must match it.
  std::uint64_t lmax_wm = WmLmaxFixed{}.lmax;
  std::optional<std::vector<std::uint64_t>> lmax_candidates;
  bool diagnostics = false;
  std::optional<std::uint64_t> n_threads;
};
using S = Ss3tArgs;
constexpr auto kSs3tArgs = binder<S>(
    "ss3t_fit", dwi_rows<&S::dwi>(), pos<&S::responses, &Ss3tResponses::wm>("wm"),
    pos<&S::responses, &Ss3tResponses::gm>("gm"), pos<&S::responses, &Ss3tResponses::csf>("csf"),
    b0_threshold_row<&S::dwi>(),
    kw<&S::options, &Ss3tOptions::niter>("niter", "3"), kw<&S::options, &Ss3tOptions::bzero_pct>("bzero_pct", "10.0"),
    kw<&S::lmax_wm>("lmax_wm", "8"), kw<&S::lmax_candidates>("lmax_candidates", "None"),
    kw<&S::options, &Ss3tOptions::icls, &IclsOptions::max_iter>("icls_max_iter", "200"),
    kw<&S::options, &Ss3tOptions::icls, &IclsOptions::tol>("icls_tol", "1e-10"),
    kw<&S::options, &Ss3tOptions::icls, &IclsOptions::epsilon>("icls_epsilon", "1e-10"),
    kw<&S::diagnostics>("diagnostics", "False"), kw<&S::n_threads>("n_threads", "None"));
constexpr char kSs3tFitDoc[] =
    "SS3T-CSD. Responses are `(coeffs, lmax)` pairs. `lmax_candidates` selects\npath-BIC WM lmax per voxel instead "
    "of the fixed `lmax_wm`.";

PyObject* ss3t_fit(Ss3tArgs& a) {
  // Candidates, when given, replace the fixed lmax_wm completely; lmax_wm is then ignored.
  if (a.lmax_candidates)
    a.options.lmax_strategy = WmLmaxCandidates{std::move(*a.lmax_candidates)};
  else
    a.options.lmax_strategy = WmLmaxFixed{a.lmax_wm};

  auto dwi = dwi_data(a.dwi, a.n_threads);
  if (!dwi) return nullptr;
  dwi->release_after_reading();  // the series is dropped after the fit

  std::optional<Result<Ss3tVolumeResult>> fit;
  // diagnostics selects whether the fit records the optional per-voxel outputs copied below.
  if (!run(a.n_threads, [&] { fit.emplace(fit_volume_ss3t(*dwi, a.responses, a.options, a.diagnostics)); }))
    return nullptr;
  if (!*fit) return map_err(fit->error());
  Ss3tVolumeResult& r = **fit;

  // warnings, lmax_wm, wm, gm and csf are set in every case.
  Dict out;
  out.set("warnings", [&] { return text_list(r.warnings); })
      .set("lmax_wm", [&] { return py_int(r.lmax_wm); })
      .set("wm", std::move(r.wm))
      .set("gm", std::move(r.gm))
      .set("csf", std::move(r.csf));
  // iterations, residual_l2 and converged are set together whenever iterations is present, and the
  // other two are dereferenced without their own check.
  if (r.iterations)
    out.set("iterations", std::move(*r.iterations))
        .set("residual_l2", std::move(*r.residual_l2))
        .set("converged", std::move(*r.converged));
  // chosen_lmax and bic are added together, only when a per-voxel lmax was chosen.
  if (r.chosen_lmax) out.set("chosen_lmax", std::move(*r.chosen_lmax)).set("bic", std::move(*r.bic));
  return out.release();
}

}  // namespace

// Each binding pairs the rows with their wrapper and doc. module.cpp's registry then adds them to
// the module.
const Function kResponseFromText = function<kFromTextArgs, response_from_text>(kResponseFromTextDoc);

const Function kResponseToText = function<kToTextArgs, response_to_text>(kResponseToTextDoc);

const Function kEstimateResponses = function<kEstimateArgs, estimate>(kEstimateResponsesDoc);

const Function kSs3tFit = function<kSs3tArgs, ss3t_fit>(kSs3tFitDoc);

}  // namespace vistrel::py

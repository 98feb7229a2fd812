// The quality-control functions: the report, the column catalogue, the volume-pair measures and
// their pairings, the slice outlier check, and the fixel coherence with its gradient-table check.
#include <nlohmann/json.hpp>

#include "core/qc/columns.hpp"
#include "core/qc/fixel_coherence.hpp"
#include "core/qc/outlier_slices.hpp"
#include "core/qc/qspace_pairs.hpp"
#include "core/qc/report.hpp"
#include "core/qc/volume_pairs.hpp"
#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/pyjson.hpp"
#include "python/result.hpp"
#include "python/run.hpp"

namespace vistrel::py {
namespace {

using nlohmann::json;

// An empty optional becomes JSON null, which json_to_py turns into None.
template <class T>
json optional_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json options_json(const OutlierSliceOptions& o) {
  return {{"axis", o.axis}, {"min_voxels", o.min_voxels}, {"smoothing_sigma", o.smoothing_sigma},
          {"threshold", o.threshold}};
}

json report_json(const QcReport& r) {
  json flagged = json::array();
  // Each flagged entry is unpacked into its two parts and pushed as a two-element JSON array, so
  // Python sees a list of two-item lists.
  for (const auto& [v, s] : r.outlier_slices.flagged) flagged.push_back({v, s});
  // The order of keys written here does not carry over: json objects are maps, so the converted
  // dict has its keys in ascending byte order.
  return {
      {"dimensions", {r.dimensions[0], r.dimensions[1], r.dimensions[2]}},
      {"n_volumes", r.n_volumes},
      {"n_dwi_volumes", r.n_dwi_volumes},
      {"n_b0_volumes", r.n_b0_volumes},
      {"max_b", r.max_b},
      {"mask_voxels", optional_json(r.mask_voxels)},
      {"ndc", optional_json(r.ndc)},
      {"ndc_masked", optional_json(r.ndc_masked)},
      {"dwi_contrast_ratio", optional_json(r.dwi_contrast_ratio)},
      {"dwi_contrast_ratio_masked", optional_json(r.dwi_contrast_ratio_masked)},
      {"outlier_slices", {{"flagged", std::move(flagged)}, {"options", options_json(r.outlier_slices.options)}}},
      {"options", {{"b0_threshold", r.options.b0_threshold}, {"outlier_slices", options_json(r.options.outlier_slices)}}},
  };
}

// Both indices are cast to Py_ssize_t to match the "n" format; a failing Py_BuildValue returns a
// null Ref, which ends the list with that exception.
PyObject* pair_list(const std::vector<VolumePair>& pairs) {
  return list_of(pairs, [](const VolumePair& p) {
           return Ref(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(p.first), static_cast<Py_ssize_t>(p.second)));
         }).release();
}

// ---- qc_assess -------------------------------------------------------------------------------

struct AssessArgs {
  Array<float, 4> data;
  Array<double, 1> bvals;
  Array<double, 2> bvecs;
  // Stays empty when the caller passes None; view_or_null then gives the measure a null mask
  // pointer.
  std::optional<Array<bool, 3>> mask;
  QcOptions options;
  std::optional<std::uint64_t> n_threads;
};
using QA = AssessArgs;
using QS = OutlierSliceOptions;
// Positional parameters are declared first, then keyword ones; defaults are written as Python
// literals. The chains of member pointers reach into options.outlier_slices, so keywords such as
// slice_axis fill the nested struct directly.
constexpr auto kAssessArgs = binder<QA>(
    "qc_assess", pos<&QA::data>("data"), pos<&QA::bvals>("bvals"), pos<&QA::bvecs>("bvecs"),
    pos<&QA::mask>("mask", "None"),
    kw<&QA::options, &QcOptions::b0_threshold>("b0_threshold", "50.0"),
    kw<&QA::options, &QcOptions::outlier_slices, &QS::axis>("slice_axis", "2"),
    kw<&QA::options, &QcOptions::outlier_slices, &QS::min_voxels>("min_slice_voxels", "100"),
    kw<&QA::options, &QcOptions::outlier_slices, &QS::smoothing_sigma>("slice_smoothing_sigma", "2.0"),
    kw<&QA::options, &QcOptions::outlier_slices, &QS::threshold>("slice_threshold", "2.5"),
    kw<&QA::n_threads>("n_threads", "None"));
constexpr char kQcAssessDoc[] =
    "Model-free QC report as a dict, plus the per-(volume, slice) outlier\narrays under `outlier_flags` / "
    "`outlier_ratio`.";

// Builds the gradient table with the caller's b0 threshold, then runs the assessment through run
// with the requested thread count. It then extends the converted JSON report with the warnings and
// the two outlier arrays.
PyObject* qc_assess(AssessArgs& a) {
  auto table = gradient_table(a.bvals, a.bvecs, a.options.b0_threshold);
  // gradient_table has already set the exception, so nullptr goes straight back.
  if (!table) return nullptr;

  std::optional<Result<QcReport>> report;
  // report stays empty until the lambda runs; it is dereferenced below only after run returned
  // true.
  if (!run(a.n_threads, [&] { report = assess(a.data, *table, view_or_null(a.mask), a.options); })) return nullptr;
  // A core error becomes a Python exception through map_err.
  if (!*report) return map_err((*report).error());
  QcReport& rep = **report;

  // Computed while rep is still whole, because the set calls below move its outlier arrays out.
  const auto texts = warnings(rep);
  // If to_py_dict fails, Dict starts out null and every later set is skipped, so release returns
  // nullptr with that first exception set. The flags and ratio arrays are handed over as NumPy
  // arrays through value_ref.
  return Dict(Ref(to_py_dict(report_json(rep))))
      .set("warnings", [&] { return text_list(texts); })
      .set("outlier_flags", std::move(rep.outlier_slices.flags))
      .set("outlier_ratio", std::move(rep.outlier_slices.ratio))
      .release();
}

// ---- qc_neighboring_dwi_correlation / qc_dwi_contrast_ratio ----------------------------------

struct MeasureArgs {
  Array<float, 4> data;
  Array<double, 1> bvals;
  Array<double, 2> bvecs;
  std::optional<Array<bool, 3>> mask;
  double b0_threshold = kDefaultB0Threshold;
  std::optional<std::uint64_t> n_threads;
};
// Both measures share one parameter list and differ only in the function name they are bound
// under.
constexpr auto measure_args(const char* func) {
  return binder<MeasureArgs>(func, pos<&MeasureArgs::data>("data"), pos<&MeasureArgs::bvals>("bvals"),
                             pos<&MeasureArgs::bvecs>("bvecs"), pos<&MeasureArgs::mask>("mask", "None"),
                             kw<&MeasureArgs::b0_threshold>("b0_threshold", "50.0"),
                             kw<&MeasureArgs::n_threads>("n_threads", "None"));
}
constexpr auto kNdcArgs = measure_args("qc_neighboring_dwi_correlation");
constexpr auto kDcrArgs = measure_args("qc_dwi_contrast_ratio");

using Measure = Result<std::optional<double>> (*)(const NdView<float>&, const GradientTable&, const NdView<bool>*,
                                                  double);

// Instantiated once per measure function. The measure gets the same b0 threshold that split the
// gradient table, and an empty optional result reaches Python as None through py_float.
template <Measure measure>
PyObject* pair_measure(MeasureArgs& a) {
  auto table = gradient_table(a.bvals, a.bvecs, a.b0_threshold);
  if (!table) return nullptr;
  std::optional<Result<std::optional<double>>> value;
  if (!run(a.n_threads, [&] { value = measure(a.data, *table, view_or_null(a.mask), a.b0_threshold); }))
    return nullptr;
  if (!*value) return map_err((*value).error());
  return py_float(**value).release();
}

// ---- qc_outlier_slices -----------------------------------------------------------------------

struct OutlierArgs {
  Array<float, 4> data;
  std::optional<Array<bool, 3>> mask;
  OutlierSliceOptions options;
  std::optional<std::uint64_t> n_threads;
};
using QO = OutlierArgs;
constexpr auto kOutlierArgs = binder<QO>(
    "qc_outlier_slices", pos<&QO::data>("data"),
    pos<&QO::mask>("mask", "None"), kw<&QO::options, &QS::axis>("axis", "2"),
    kw<&QO::options, &QS::min_voxels>("min_voxels", "100"),
    kw<&QO::options, &QS::smoothing_sigma>("smoothing_sigma", "2.0"),
    kw<&QO::options, &QS::threshold>("threshold", "2.5"), kw<&QO::n_threads>("n_threads", "None"));
constexpr char kQcOutlierSlicesDoc[] = "`(flags, ratio)`, both `(n_volumes, n_slices)`.";

// Works on the 4-D data and the optional mask alone, with no gradient table, and returns the flags
// and ratio arrays as a 2-tuple in that order.
PyObject* qc_outlier_slices(OutlierArgs& a) {
  std::optional<Result<OutlierSlices>> result;
  if (!run(a.n_threads, [&] { result = outlier_slices(a.data, view_or_null(a.mask), a.options); })) return nullptr;
  if (!*result) return map_err((*result).error());
  return tuple_of(std::move((*result)->flags), std::move((*result)->ratio)).release();
}

// ---- qc_fixel_coherence ----------------------------------------------------------------------

json coherence_json(const CoherenceReport& r) {
  // Remains JSON null, so Python gets None, when the report has no gradient-table result.
  json table = nullptr;
  if (r.gradient_table)
    table = {{"best", r.gradient_table->best},
             {"best_chain_length_mm", optional_json(r.gradient_table->best_chain_length_mm)},
             {"current_chain_length_mm", optional_json(r.gradient_table->current_chain_length_mm)},
             {"current_is_best", r.gradient_table->current_is_best}};
  const CoherenceOptions& o = r.options;
  // Keys are listed in ascending order, which is also the order the converted dict ends up with;
  // the float options are converted to double before they are stored.
  return {{"chain_length_mm", optional_json(r.chain_length_mm)},
          {"chain_weight_over_20mm", optional_json(r.chain_weight_over_20mm)},
          {"coherence", optional_json(r.coherence)},
          {"connected_voxels", r.connected_voxels},
          {"evaluated_voxels", r.evaluated_voxels},
          {"fa_threshold", optional_json(r.fa_threshold)},
          {"gradient_table", std::move(table)},
          {"options",
           {{"angle_degrees", double(o.angle_degrees)}, {"check_gradient_table", o.check_gradient_table},
            {"gradient_table_quantile", double(o.gradient_table_quantile)}, {"quantile", double(o.quantile)}}},
          {"threshold_elasticity", optional_json(r.threshold_elasticity)}};
}

// Unlike the other QC inputs, mask is a required positional here, and affine arrives as a plain
// 2-D array.
struct CoherenceArgs {
  Array<float, 4> principal_dir;
  Array<float, 3> fa;
  Array<bool, 3> mask;
  // Checked and converted by affine_from before any work starts.
  Array<double, 2> affine;
  bool world_directions = false;
  CoherenceOptions options;
  std::optional<std::uint64_t> n_threads;
};
using QC = CoherenceArgs;
using CO = CoherenceOptions;
constexpr auto kCoherenceArgs = binder<QC>(
    "qc_fixel_coherence", pos<&QC::principal_dir>("principal_dir"), pos<&QC::fa>("fa"), pos<&QC::mask>("mask"),
    pos<&QC::affine>("affine"), kw<&QC::world_directions>("world_directions", "False"),
    kw<&QC::options, &CO::quantile>("quantile", "0.1"), kw<&QC::options, &CO::angle_degrees>("angle_degrees", "15.0"),
    kw<&QC::options, &CO::check_gradient_table>("check_gradient_table", "True"),
    kw<&QC::options, &CO::gradient_table_quantile>("gradient_table_quantile", "0.9"),
    kw<&QC::n_threads>("n_threads", "None"));

// Rejects a bad affine before anything runs. warnings and gradient_table_ratio are computed inside
// the set lambdas, so each runs only while the dict built so far is intact.
PyObject* qc_fixel_coherence(CoherenceArgs& a) {
  const auto affine = affine_from(a.affine);
  if (!affine) return nullptr;

  std::optional<Result<CoherenceReport>> report;
  if (!run(a.n_threads, [&] {
        report.emplace(fixel_coherence(a.principal_dir, a.fa, a.mask, *affine, a.world_directions, a.options));
      }))
    return nullptr;
  if (!*report) return map_err((*report).error());
  const CoherenceReport& r = **report;
  return Dict(Ref(to_py_dict(coherence_json(r))))
      .set("warnings", [&] { return text_list(warnings(r)); })
      .set("gradient_table_ratio", [&] { return py_float(gradient_table_ratio(r)); })
      .release();
}

// ---- qc_columns, qc_neighbor_pairs, qc_contrast_pairs -----------------------------------------

PyObject* columns(PyObject*, PyObject*) {
  // Builds one dict per catalogue column; Units is added only when the column has one, so that key
  // is absent rather than None.
  return list_of(qc_columns(), [](const QcColumn& c) {
           json record = {{"name", c.name}, {"LongName", c.LongName}, {"Description", c.Description}};
           if (c.Units) record["Units"] = *c.Units;
           return Ref(to_py_dict(record));
         }).release();
}

// Pairing needs only the gradient table, so there is neither data nor a thread count.
struct PairsArgs {
  Array<double, 1> bvals;
  Array<double, 2> bvecs;
  double b0_threshold = kDefaultB0Threshold;
};
constexpr auto pairs_args(const char* func) {
  return binder<PairsArgs>(func, pos<&PairsArgs::bvals>("bvals"), pos<&PairsArgs::bvecs>("bvecs"),
                           kw<&PairsArgs::b0_threshold>("b0_threshold", "50.0"));
}
constexpr auto kNeighborPairsArgs = pairs_args("qc_neighbor_pairs");
constexpr char kQcNeighborPairsDoc[] = "`(volume, neighbor)` pairs used by NDC.";
constexpr auto kContrastPairsArgs = pairs_args("qc_contrast_pairs");
constexpr char kQcContrastPairsDoc[] = "`(volume, contrast volume)` pairs used by the contrast ratio.";

using Pairing = std::vector<VolumePair> (*)(const GradientTable&, double);

// The one b0 threshold both splits the table and goes to the pairing function; the result is a
// list of (int, int) tuples.
template <Pairing find>
PyObject* pairing(PairsArgs& a) {
  auto table = gradient_table(a.bvals, a.bvecs, a.b0_threshold);
  if (!table) return nullptr;
  return pair_list(find(*table, a.b0_threshold));
}

}  // namespace

// Each exported Function joins an argument binder to its handler; the NDC, contrast-ratio and
// fixel-coherence entries have an empty docstring.
const Function kQcAssess = function<kAssessArgs, qc_assess>(kQcAssessDoc);

const Function kQcNeighboringDwiCorrelation = function<kNdcArgs, pair_measure<&neighboring_dwi_correlation>>("");

const Function kQcDwiContrastRatio = function<kDcrArgs, pair_measure<&dwi_contrast_ratio>>("");

const Function kQcOutlierSlices = function<kOutlierArgs, qc_outlier_slices>(kQcOutlierSlicesDoc);

const Function kQcFixelCoherence = function<kCoherenceArgs, qc_fixel_coherence>("");

// Takes no arguments, so it uses the plain name, handler and doc form instead of a binder.
const Function kQcColumns = function(
    "qc_columns", columns,
    "The QC table's columns: list of dicts with `name`, `LongName`,\n`Description`, and `Units` where applicable.");

// The neighbour and contrast pairings share the PairsArgs parameters and differ only in the
// function passed to pairing.
const Function kQcNeighborPairs =
    function<kNeighborPairsArgs, pairing<&find_qspace_neighbors>>(kQcNeighborPairsDoc);

const Function kQcContrastPairs =
    function<kContrastPairsArgs, pairing<&find_qspace_contrast>>(kQcContrastPairsDoc);

}  // namespace vistrel::py

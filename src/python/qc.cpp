// The quality-control functions: the report, the column catalogue, the volume-pair measures and
// their pairings, the slice outlier check, and the fixel coherence with its gradient-table check.
#include <nlohmann/json.hpp>

#include "core/qc/columns.hpp"
#include "core/qc/fixel_coherence.hpp"
#include "core/qc/outlier_slices.hpp"
#include "core/qc/qspace_pairs.hpp"
#include "core/qc/report.hpp"
#include "core/qc/volume_pairs.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/pyjson.hpp"
#include "python/run.hpp"

namespace vistrel::py {
namespace {

using nlohmann::json;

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
  for (const auto& [v, s] : r.outlier_slices.flagged) flagged.push_back({v, s});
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

// An optional bool 3-D mask: absent or None gives null.
bool optional_mask(PyObject* o, NdView<bool>& view, const NdView<bool>*& mask) {
  mask = nullptr;
  if (!given(o)) return true;
  if (!to_array(o, "mask", 3, view)) return false;
  mask = &view;
  return true;
}

// Stores the texts as a list of str under "warnings". Returns false with an exception set.
bool put_warnings(PyObject* dict, const std::vector<std::string>& texts) {
  PyObject* list = json_to_py(json(texts));
  if (!list) return false;
  const int rc = PyDict_SetItemString(dict, "warnings", list);
  Py_DECREF(list);
  return rc == 0;
}

PyObject* optional_float(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

PyObject* pair_list(const std::vector<VolumePair>& pairs) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    PyObject* t = Py_BuildValue("(nn)", static_cast<Py_ssize_t>(pairs[i].first), static_cast<Py_ssize_t>(pairs[i].second));
    if (!t) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

// ---- qc_assess -------------------------------------------------------------------------------

constexpr Param kAssessParams[] = {pos("data"),           pos("bvals"),           pos("bvecs"),
                                   pos_opt("mask"),       kw("b0_threshold"),     kw("slice_axis"),
                                   kw("min_slice_voxels"), kw("slice_smoothing_sigma"), kw("slice_threshold"),
                                   kw("n_threads")};
constexpr Signature kAssessSig{"qc_assess", kAssessParams};

PyObject* py_qc_assess(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[10];
  if (!parse(kAssessSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals, bvecs;
  NdView<bool> mask_view;
  const NdView<bool>* mask = nullptr;
  QcOptions options;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals) || !to_array(o[2], "bvecs", 2, bvecs) ||
      !optional_mask(o[3], mask_view, mask))
    return nullptr;
  if ((o[4] && !to_float(o[4], "b0_threshold", options.b0_threshold)) ||
      (o[5] && !to_count(o[5], "slice_axis", options.outlier_slices.axis)) ||
      (o[6] && !to_count(o[6], "min_slice_voxels", options.outlier_slices.min_voxels)) ||
      (o[7] && !to_float(o[7], "slice_smoothing_sigma", options.outlier_slices.smoothing_sigma)) ||
      (o[8] && !to_float(o[8], "slice_threshold", options.outlier_slices.threshold)) || !to_threads(o[9], n_threads))
    return nullptr;
  auto table = gradient_table(bvals, bvecs, options.b0_threshold);
  if (!table) return nullptr;

  std::optional<Result<QcReport>> report;
  if (!run(n_threads, [&] { report = assess(data, *table, mask, options); })) return nullptr;
  if (!*report) return map_err((*report).error());
  QcReport& rep = **report;

  const auto texts = warnings(rep);
  PyObject* dict = to_py_dict(report_json(rep));
  if (!dict) return nullptr;
  const bool ok = put_warnings(dict, texts) && put(dict, "outlier_flags", std::move(rep.outlier_slices.flags)) &&
       put(dict, "outlier_ratio", std::move(rep.outlier_slices.ratio));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// ---- qc_neighboring_dwi_correlation / qc_dwi_contrast_ratio ----------------------------------

constexpr Param kMeasureParams[] = {pos("data"), pos("bvals"), pos("bvecs"), pos_opt("mask"), kw("b0_threshold"),
                                    kw("n_threads")};
constexpr Signature kNdcSig{"qc_neighboring_dwi_correlation", kMeasureParams};
constexpr Signature kDcrSig{"qc_dwi_contrast_ratio", kMeasureParams};

using Measure = Result<std::optional<double>> (*)(const NdView<float>&, const GradientTable&, const NdView<bool>*,
                                                  double);

PyObject* pair_measure(const Signature& sig, Measure measure, PyObject* args, PyObject* kwargs) {
  PyObject* o[6];
  if (!parse(sig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals, bvecs;
  NdView<bool> mask_view;
  const NdView<bool>* mask = nullptr;
  double b0_threshold = 50.0;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals) || !to_array(o[2], "bvecs", 2, bvecs) ||
      !optional_mask(o[3], mask_view, mask) || (o[4] && !to_float(o[4], "b0_threshold", b0_threshold)) ||
      !to_threads(o[5], n_threads))
    return nullptr;
  auto table = gradient_table(bvals, bvecs, b0_threshold);
  if (!table) return nullptr;
  std::optional<Result<std::optional<double>>> value;
  if (!run(n_threads, [&] { value = measure(data, *table, mask, b0_threshold); })) return nullptr;
  if (!*value) return map_err((*value).error());
  return optional_float(**value);
}

PyObject* py_qc_ndc(PyObject*, PyObject* args, PyObject* kwargs) {
  return pair_measure(kNdcSig, &neighboring_dwi_correlation, args, kwargs);
}

PyObject* py_qc_dcr(PyObject*, PyObject* args, PyObject* kwargs) {
  return pair_measure(kDcrSig, &dwi_contrast_ratio, args, kwargs);
}

// ---- qc_outlier_slices -----------------------------------------------------------------------

constexpr Param kOutlierParams[] = {pos("data"),           pos_opt("mask"), kw("axis"), kw("min_voxels"),
                                    kw("smoothing_sigma"), kw("threshold"), kw("n_threads")};
constexpr Signature kOutlierSig{"qc_outlier_slices", kOutlierParams};

PyObject* py_qc_outlier_slices(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[7];
  if (!parse(kOutlierSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<bool> mask_view;
  const NdView<bool>* mask = nullptr;
  OutlierSliceOptions options;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "data", 4, data) || !optional_mask(o[1], mask_view, mask) ||
      (o[2] && !to_count(o[2], "axis", options.axis)) || (o[3] && !to_count(o[3], "min_voxels", options.min_voxels)) ||
      (o[4] && !to_float(o[4], "smoothing_sigma", options.smoothing_sigma)) ||
      (o[5] && !to_float(o[5], "threshold", options.threshold)) || !to_threads(o[6], n_threads))
    return nullptr;
  std::optional<Result<OutlierSlices>> result;
  if (!run(n_threads, [&] { result = outlier_slices(data, mask, options); })) return nullptr;
  if (!*result) return map_err((*result).error());
  PyObject* flags = to_numpy(std::move((*result)->flags));
  if (!flags) return nullptr;
  PyObject* ratio = to_numpy(std::move((*result)->ratio));
  if (!ratio) {
    Py_DECREF(flags);
    return nullptr;
  }
  PyObject* out = PyTuple_Pack(2, flags, ratio);
  Py_DECREF(flags);
  Py_DECREF(ratio);
  return out;
}

// ---- qc_fixel_coherence ----------------------------------------------------------------------

json coherence_json(const CoherenceReport& r) {
  json table = nullptr;
  if (r.gradient_table)
    table = {{"best", r.gradient_table->best},
             {"best_chain_length_mm", optional_json(r.gradient_table->best_chain_length_mm)},
             {"current_chain_length_mm", optional_json(r.gradient_table->current_chain_length_mm)},
             {"current_is_best", r.gradient_table->current_is_best}};
  const CoherenceOptions& o = r.options;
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

// A float argument narrowed to 32 bits.
bool to_float32(PyObject* o, const char* name, float& out) {
  double v = out;
  if (!to_float(o, name, v)) return false;
  out = static_cast<float>(v);
  return true;
}

constexpr Param kCoherenceParams[] = {pos("principal_dir"),      pos("fa"),
                                      pos("mask"),               pos("affine"),
                                      kw("world_directions"),    kw("quantile"),
                                      kw("angle_degrees"),       kw("check_gradient_table"),
                                      kw("gradient_table_quantile"), kw("n_threads")};
constexpr Signature kCoherenceSig{"qc_fixel_coherence", kCoherenceParams};

PyObject* py_qc_fixel_coherence(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[10];
  if (!parse(kCoherenceSig, args, kwargs, o)) return nullptr;
  NdView<float> principal_dir, fa;
  NdView<bool> mask;
  NdView<double> affine_view;
  bool world_directions = false;
  CoherenceOptions options;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "principal_dir", 4, principal_dir) || !to_array(o[1], "fa", 3, fa) ||
      !to_array(o[2], "mask", 3, mask) || !to_array(o[3], "affine", 2, affine_view))
    return nullptr;
  if ((o[4] && !to_flag(o[4], "world_directions", world_directions)) ||
      (o[5] && !to_float32(o[5], "quantile", options.quantile)) ||
      (o[6] && !to_float32(o[6], "angle_degrees", options.angle_degrees)) ||
      (o[7] && !to_flag(o[7], "check_gradient_table", options.check_gradient_table)) ||
      (o[8] && !to_float32(o[8], "gradient_table_quantile", options.gradient_table_quantile)) ||
      !to_threads(o[9], n_threads))
    return nullptr;
  const auto affine = affine_from(affine_view);
  if (!affine) return nullptr;

  std::optional<Result<CoherenceReport>> report;
  if (!run(n_threads, [&] {
        report.emplace(fixel_coherence(principal_dir, fa, mask, *affine, world_directions, options));
      }))
    return nullptr;
  if (!*report) return map_err((*report).error());
  PyObject* dict = to_py_dict(coherence_json(**report));
  if (!dict) return nullptr;
  PyObject* ratio = optional_float(gradient_table_ratio(**report));
  const bool ok = ratio && put_warnings(dict, warnings(**report)) &&
                  PyDict_SetItemString(dict, "gradient_table_ratio", ratio) == 0;
  Py_XDECREF(ratio);
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// ---- qc_columns, qc_neighbor_pairs, qc_contrast_pairs -----------------------------------------

PyObject* py_qc_columns(PyObject*, PyObject*) {
  const auto columns = qc_columns();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(columns.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const QcColumn& c = columns[i];
    json record = {{"name", c.name}, {"LongName", c.LongName}, {"Description", c.Description}};
    if (c.Units) record["Units"] = *c.Units;
    PyObject* d = to_py_dict(record);
    if (!d) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), d);
  }
  return list;
}

constexpr Param kPairsParams[] = {pos("bvals"), pos("bvecs"), kw("b0_threshold")};
constexpr Signature kNeighborPairsSig{"qc_neighbor_pairs", kPairsParams};
constexpr Signature kContrastPairsSig{"qc_contrast_pairs", kPairsParams};

using Pairing = std::vector<VolumePair> (*)(const GradientTable&, double);

PyObject* pairing(const Signature& sig, Pairing find, PyObject* args, PyObject* kwargs) {
  PyObject* o[3];
  if (!parse(sig, args, kwargs, o)) return nullptr;
  NdView<double> bvals, bvecs;
  double b0_threshold = 50.0;
  if (!to_array(o[0], "bvals", 1, bvals) || !to_array(o[1], "bvecs", 2, bvecs) ||
      (o[2] && !to_float(o[2], "b0_threshold", b0_threshold)))
    return nullptr;
  auto table = gradient_table(bvals, bvecs, b0_threshold);
  if (!table) return nullptr;
  return pair_list(find(*table, b0_threshold));
}

PyObject* py_qc_neighbor_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
  return pairing(kNeighborPairsSig, &find_qspace_neighbors, args, kwargs);
}

PyObject* py_qc_contrast_pairs(PyObject*, PyObject* args, PyObject* kwargs) {
  return pairing(kContrastPairsSig, &find_qspace_contrast, args, kwargs);
}

}  // namespace

PyMethodDef kQcAssessDef = {
    "qc_assess", with_keywords(py_qc_assess), METH_VARARGS | METH_KEYWORDS,
    "qc_assess(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, slice_axis=2, min_slice_voxels=100, "
    "slice_smoothing_sigma=2.0, slice_threshold=2.5, n_threads=None)\n--\n\nModel-free QC report as a dict, plus the "
    "per-(volume, slice) outlier\narrays under `outlier_flags` / `outlier_ratio`."};

PyMethodDef kQcNeighboringDwiCorrelationDef = {
    "qc_neighboring_dwi_correlation", with_keywords(py_qc_ndc), METH_VARARGS | METH_KEYWORDS,
    "qc_neighboring_dwi_correlation(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)\n--\n\n"};

PyMethodDef kQcDwiContrastRatioDef = {
    "qc_dwi_contrast_ratio", with_keywords(py_qc_dcr), METH_VARARGS | METH_KEYWORDS,
    "qc_dwi_contrast_ratio(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, n_threads=None)\n--\n\n"};

PyMethodDef kQcOutlierSlicesDef = {
    "qc_outlier_slices", with_keywords(py_qc_outlier_slices), METH_VARARGS | METH_KEYWORDS,
    "qc_outlier_slices(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, threshold=2.5, "
    "n_threads=None)\n--\n\n`(flags, ratio)`, both `(n_volumes, n_slices)`."};

PyMethodDef kQcFixelCoherenceDef = {
    "qc_fixel_coherence", with_keywords(py_qc_fixel_coherence), METH_VARARGS | METH_KEYWORDS,
    "qc_fixel_coherence(principal_dir, fa, mask, affine, *, world_directions=False, quantile=0.1, "
    "angle_degrees=15.0, check_gradient_table=True, gradient_table_quantile=0.9, n_threads=None)\n--\n\n"};

PyMethodDef kQcColumnsDef = {
    "qc_columns", py_qc_columns, METH_NOARGS,
    "qc_columns()\n--\n\nThe QC table's columns: list of dicts with `name`, `LongName`,\n`Description`, and `Units` "
    "where applicable."};

PyMethodDef kQcNeighborPairsDef = {
    "qc_neighbor_pairs", with_keywords(py_qc_neighbor_pairs), METH_VARARGS | METH_KEYWORDS,
    "qc_neighbor_pairs(bvals, bvecs, *, b0_threshold=50.0)\n--\n\n`(volume, neighbor)` pairs used by NDC."};

PyMethodDef kQcContrastPairsDef = {
    "qc_contrast_pairs", with_keywords(py_qc_contrast_pairs), METH_VARARGS | METH_KEYWORDS,
    "qc_contrast_pairs(bvals, bvecs, *, b0_threshold=50.0)\n--\n\n`(volume, contrast volume)` pairs used by the "
    "contrast ratio."};

}  // namespace vistrel::py

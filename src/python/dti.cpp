// dti_fit_restore: the robust tensor fit of a masked DWI series.
#include "core/dti/volume.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/run.hpp"

namespace vistrel::py {
namespace {

constexpr Param kDtiFitRestoreParams[] = {pos("data"),          pos("bvals"),        pos("bvecs"),
                                          pos("mask"),          kw("b0_threshold"),  kw("max_iter"),
                                          kw("tol"),            kw("outlier_threshold"), kw("min_signal"),
                                          kw("diagnostics"),    kw("n_threads")};
constexpr Signature kDtiFitRestoreSig{"dti_fit_restore", kDtiFitRestoreParams};

PyObject* py_dti_fit_restore(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[11];
  if (!parse(kDtiFitRestoreSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals, bvecs;
  NdView<bool> mask;
  double b0_threshold = 50.0;
  DtiOptions options;
  bool diagnostics = false;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals) || !to_array(o[2], "bvecs", 2, bvecs) ||
      !to_array(o[3], "mask", 3, mask))
    return nullptr;
  if ((o[4] && !to_float(o[4], "b0_threshold", b0_threshold)) || (o[5] && !to_count(o[5], "max_iter", options.max_iter)) ||
      (o[6] && !to_float(o[6], "tol", options.tol)) ||
      (o[7] && !to_float(o[7], "outlier_threshold", options.outlier_threshold)) ||
      (o[8] && !to_float(o[8], "min_signal", options.min_signal)) || (o[9] && !to_flag(o[9], "diagnostics", diagnostics)) ||
      !to_threads(o[10], n_threads))
    return nullptr;

  auto table = gradient_table(bvals, bvecs, b0_threshold);
  if (!table) return nullptr;
  auto dwi = dwi_data(data, mask, std::move(*table), n_threads);
  if (!dwi) return nullptr;

  std::optional<Result<DtiVolumeResult>> fit;
  if (!run(n_threads, [&] { fit.emplace(fit_volume_restore_graddev(*dwi, options, diagnostics)); })) return nullptr;
  if (!*fit) return map_err(fit->error());
  DtiVolumeResult& r = **fit;

  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  bool ok = put(dict, "fa", std::move(r.fa)) && put(dict, "md", std::move(r.md)) && put(dict, "s0", std::move(r.s0)) &&
            put(dict, "outlier_fraction", std::move(r.outlier_fraction)) && put(dict, "tensor", std::move(r.tensor)) &&
            put(dict, "principal_dir", std::move(r.principal_dir));
  if (ok && diagnostics)
    ok = put(dict, "iterations", std::move(*r.iterations)) && put(dict, "converged", std::move(*r.converged));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

}  // namespace

PyMethodDef kDtiFitRestoreDef = {
    "dti_fit_restore", with_keywords(py_dti_fit_restore),
    METH_VARARGS | METH_KEYWORDS,
    "dti_fit_restore(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-6, outlier_threshold=0.04, "
    "min_signal=1e-6, diagnostics=False, n_threads=None)\n--\n\nRESTORE tensor fit. Returns `fa, md, s0, "
    "outlier_fraction (X,Y,Z)`,\n`tensor (X,Y,Z,6)` [Dxx, Dxy, Dxz, Dyy, Dyz, Dzz], `principal_dir\n(X,Y,Z,3)` in "
    "the bvecs' frame, and with `diagnostics` `iterations` /\n`converged`."};

}  // namespace vistrel::py

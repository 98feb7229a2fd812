// mtnormalise: multi-tissue intensity normalisation of copies of the caller's maps.
#include <optional>

#include "core/multitissue/mtnormalise.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/run.hpp"

namespace vistrel::py {
namespace {

constexpr Param kMtnormaliseParams[] = {pos("wm"),        pos("gm"),   pos("csf"),
                                        pos("mask"),      kw("target_sum"), kw("poly_order"),
                                        kw("niter"),      kw("balance_maxiter"), kw("balanced")};
constexpr Signature kMtnormaliseSig{"mtnormalise", kMtnormaliseParams};

PyObject* float_list(const double* v, std::size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

// Stores `value` (a new reference, may be null after a failure) under `key`.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// The diagnostics dictionary, keys in their documented order.
PyObject* diagnostics_dict(MtnormaliseDiagnostics&& d) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  const bool ok = put(dict, "bias_field", std::move(d.bias_field)) &&
                  set_item(dict, "poly_coefs", float_list(d.poly_coefs.data(), d.poly_coefs.size())) &&
                  set_item(dict, "n_fit_voxels", PyLong_FromSize_t(d.n_fit_voxels)) &&
                  set_item(dict, "target_sum", PyFloat_FromDouble(d.target_sum)) &&
                  set_item(dict, "mean_abs_log_residual", PyFloat_FromDouble(d.mean_abs_log_residual)) &&
                  set_item(dict, "balance_factors", float_list(d.balance_factors.data(), 3)) &&
                  set_item(dict, "iterations", PyLong_FromSize_t(d.iterations)) &&
                  set_item(dict, "lognorm_scale", PyFloat_FromDouble(d.lognorm_scale));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* py_mtnormalise(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[9];
  if (!parse(kMtnormaliseSig, args, kwargs, o)) return nullptr;
  NdView<float> wm_in, gm_in, csf_in;
  NdView<bool> mask_in;
  if (!to_array(o[0], "wm", 4, wm_in) || !to_array(o[1], "gm", 3, gm_in) || !to_array(o[2], "csf", 3, csf_in) ||
      !to_array(o[3], "mask", 3, mask_in))
    return nullptr;
  MtnormaliseOptions opt;
  // Omitted: the default target; None: the median rule; otherwise the given float.
  if (o[4]) {
    if (o[4] == Py_None) {
      opt.target_sum.reset();
    } else {
      double t = 0.0;
      if (!to_float(o[4], "target_sum", t)) return nullptr;
      opt.target_sum = t;
    }
  }
  if ((o[5] && !to_count(o[5], "poly_order", opt.poly_order)) || (o[6] && !to_count(o[6], "niter", opt.niter)) ||
      (o[7] && !to_count(o[7], "balance_maxiter", opt.balance_maxiter)) ||
      (o[8] && !to_flag(o[8], "balanced", opt.balanced)))
    return nullptr;

  NdArray<float> wm, gm, csf;
  NdArray<bool> mask;
  std::optional<Result<MtnormaliseDiagnostics>> result;
  const bool ran = run(std::nullopt, [&] {
    wm = wm_in.to_owned();
    gm = gm_in.to_owned();
    csf = csf_in.to_owned();
    mask = mask_in.to_owned();
    result.emplace(mtnormalise(wm, gm, csf, mask, opt));
  });
  if (!ran) return nullptr;
  if (!*result) return map_err(result->error());

  PyObject* diag = diagnostics_dict(std::move(**result));
  if (!diag) return nullptr;
  PyObject* wm_out = to_numpy(std::move(wm));
  PyObject* gm_out = wm_out ? to_numpy(std::move(gm)) : nullptr;
  PyObject* csf_out = gm_out ? to_numpy(std::move(csf)) : nullptr;
  if (!csf_out) {
    Py_XDECREF(wm_out);
    Py_XDECREF(gm_out);
    Py_DECREF(diag);
    return nullptr;
  }
  PyObject* out = PyTuple_New(4);
  if (!out) {
    Py_DECREF(wm_out);
    Py_DECREF(gm_out);
    Py_DECREF(csf_out);
    Py_DECREF(diag);
    return nullptr;
  }
  PyTuple_SET_ITEM(out, 0, wm_out);
  PyTuple_SET_ITEM(out, 1, gm_out);
  PyTuple_SET_ITEM(out, 2, csf_out);
  PyTuple_SET_ITEM(out, 3, diag);
  return out;
}

}  // namespace

PyMethodDef kMtnormaliseDef = {
    "mtnormalise", with_keywords(py_mtnormalise),
    METH_VARARGS | METH_KEYWORDS,
    "mtnormalise(wm, gm, csf, mask, *, target_sum=..., poly_order=3, niter=15, balance_maxiter=7, balanced=False)\n--\n\n"
    "Multi-tissue log-domain intensity normalization (MRtrix3 `mtnormalise`\nport). `target_sum=None` uses the median "
    "observed sum. Returns new\n`(wm, gm, csf, diagnostics)`; inputs are not modified."};

}  // namespace vistrel::py

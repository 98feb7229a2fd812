// mtnormalise: multi-tissue intensity normalisation of copies of the caller's maps.
#include <optional>

#include "core/multitissue/mtnormalise.hpp"
#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/result.hpp"
#include "python/run.hpp"

namespace vistrel::py {
namespace {

// The maps arrive as views of the caller's arrays. The kw rows fill options directly.
struct MtnormaliseArgs {
  Array<float, 4> wm;
  Array<float, 3> gm, csf;
  Array<bool, 3> mask;
  MtnormaliseOptions options;
};
using A = MtnormaliseArgs;
using O = MtnormaliseOptions;
constexpr auto kMtnormaliseArgs = binder<A>(
    "mtnormalise", pos<&A::wm>("wm"), pos<&A::gm>("gm"), pos<&A::csf>("csf"), pos<&A::mask>("mask"),
    // Omitted: the default target; None: the median rule; otherwise the given float.
    kw<&A::options, &O::target_sum>("target_sum", "..."), kw<&A::options, &O::poly_order>("poly_order", "3"),
    kw<&A::options, &O::niter>("niter", "15"), kw<&A::options, &O::balance_maxiter>("balance_maxiter", "7"),
    kw<&A::options, &O::balanced>("balanced", "False"));
constexpr char kMtnormaliseDoc[] =
    "Multi-tissue log-domain intensity normalization (MRtrix3 `mtnormalise`\nport). `target_sum=None` uses the median "
    "observed sum. Returns new\n`(wm, gm, csf, diagnostics)`; inputs are not modified.";

// The diagnostics dictionary, keys in their documented order.
Ref diagnostics_dict(MtnormaliseDiagnostics&& d) {
  return Dict()
      .set("bias_field", std::move(d.bias_field))
      .set("poly_coefs", [&] { return float_list(d.poly_coefs); })
      .set("n_fit_voxels", [&] { return py_int(d.n_fit_voxels); })
      .set("target_sum", [&] { return py_float(d.target_sum); })
      .set("mean_abs_log_residual", [&] { return py_float(d.mean_abs_log_residual); })
      .set("balance_factors", [&] { return float_list(d.balance_factors); })
      .set("iterations", [&] { return py_int(d.iterations); })
      .set("lognorm_scale", [&] { return py_float(d.lognorm_scale); })
      .take();
}

// The four inputs are copied into owned arrays inside the job, and mtnormalise works on those
// copies. The copies are what gets returned, so the caller's arrays are left unchanged.
PyObject* mtnormalise_maps(MtnormaliseArgs& a) {
  NdArray<float> wm, gm, csf;
  NdArray<bool> mask;
  std::optional<Result<MtnormaliseDiagnostics>> result;
  const bool ran = run(std::nullopt, [&] {
    wm = a.wm.to_owned();
    gm = a.gm.to_owned();
    csf = a.csf.to_owned();
    mask = a.mask.to_owned();
    result.emplace(mtnormalise(wm, gm, csf, mask, a.options));
  });
  // When run returns false, its exception is already set and result is still empty.
  if (!ran) return nullptr;
  // A failed normalisation becomes a ValueError.
  if (!*result) return map_err(result->error());

  // The diagnostics dict is built first. If any of its values fails, the call returns nullptr
  // before wm, gm and csf are converted into the tuple.
  Ref diagnostics = diagnostics_dict(std::move(**result));
  if (!diagnostics) return nullptr;
  return tuple_of(std::move(wm), std::move(gm), std::move(csf), std::move(diagnostics)).release();
}

}  // namespace

// Binds the argument rows to mtnormalise_maps and its doc.
const Function kMtnormalise = function<kMtnormaliseArgs, mtnormalise_maps>(kMtnormaliseDoc);

}  // namespace vistrel::py

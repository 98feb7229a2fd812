// dti_fit_restore: the robust tensor fit of a masked DWI series.
#include "core/dti/volume.hpp"
#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/result.hpp"
#include "python/run.hpp"

namespace vistrel::py {
namespace {

// Fields the call omits keep these initial values and DtiOptions' own defaults.
struct DtiArgs {
  DwiInput dwi;
  DtiOptions options;
  bool diagnostics = false;
  std::optional<std::uint64_t> n_threads;
};
using A = DtiArgs;
// check_defaults compares these default texts with a default-constructed DtiArgs, so they must
// match the initial values of DtiOptions and of the fields above.
constexpr auto kDtiArgs = binder<A>(
    "dti_fit_restore", dwi_rows<&A::dwi>(), b0_threshold_row<&A::dwi>(),
    kw<&A::options, &DtiOptions::max_iter>("max_iter", "50"),
    kw<&A::options, &DtiOptions::tol>("tol", "1e-6"),
    kw<&A::options, &DtiOptions::outlier_threshold>("outlier_threshold", "0.04"),
    kw<&A::options, &DtiOptions::min_signal>("min_signal", "1e-6"), kw<&A::diagnostics>("diagnostics", "False"),
    kw<&A::n_threads>("n_threads", "None"));
constexpr char kDtiFitRestoreDoc[] =
    "RESTORE tensor fit. Returns `fa, md, s0, outlier_fraction (X,Y,Z)`,\n`tensor (X,Y,Z,6)` [Dxx, Dxy, Dxz, Dyy, "
    "Dyz, Dzz], `principal_dir\n(X,Y,Z,3)` in the bvecs' frame, and with `diagnostics` `iterations` /\n`converged`.";

PyObject* dti_fit_restore(DtiArgs& a) {
  auto dwi = dwi_data(a.dwi, a.n_threads);
  if (!dwi) return nullptr;
  dwi->release_after_reading();  // the series is dropped after the fit

  std::optional<Result<DtiVolumeResult>> fit;
  // The result is held in an optional because it is assigned inside the callback; when run returns
  // false, the call returns nullptr.
  if (!run(a.n_threads, [&] { fit.emplace(fit_volume_restore_graddev(*dwi, a.options, a.diagnostics)); }))
    return nullptr;
  // A failed fit becomes a Python exception through map_err.
  if (!*fit) return map_err(fit->error());
  DtiVolumeResult& r = **fit;

  Dict out;
  out.set("fa", std::move(r.fa)).set("md", std::move(r.md)).set("s0", std::move(r.s0));
  out.set("outlier_fraction", std::move(r.outlier_fraction)).set("tensor", std::move(r.tensor));
  out.set("principal_dir", std::move(r.principal_dir));
  // iterations and converged are dereferenced only when diagnostics was requested, which is when
  // the fit was asked to fill them.
  if (a.diagnostics) out.set("iterations", std::move(*r.iterations)).set("converged", std::move(*r.converged));
  return out.release();
}

}  // namespace

const Function kDtiFitRestore = function<kDtiArgs, dti_fit_restore>(kDtiFitRestoreDoc);

}  // namespace vistrel::py

// The SHORE wrappers: shore_predict and shore_odf_sh.
#include <cstdint>
#include <string>

#include "core/shore/basis.hpp"
#include "core/shore/odf.hpp"
#include "core/shore/synth.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {
namespace {

std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The last axis of a coefficient volume must equal K of the basis; checked before the basis is built.
bool check_channels(const NdView<float>& coefficients, std::uint32_t radial_order) {
  const unsigned __int128 k = shore_basis_count(radial_order);
  const std::size_t channels = coefficients.shape[3];
  if (static_cast<unsigned __int128>(channels) == k) return true;
  map_err("coefficients have " + std::to_string(channels) + " channels but a radial-order-" +
          std::to_string(radial_order) + " SHORE basis has " + decimal(k));
  return false;
}

constexpr Param kPredictParams[] = {pos("coefficients"), pos("radial_order"), pos("zeta"), pos("bvals"),
                                    pos("bvecs"),        kw("big_delta"),     kw("small_delta"), kw("n_threads")};
constexpr Signature kPredictSig{"shore_predict", kPredictParams};

PyObject* py_shore_predict(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[8];
  if (!parse(kPredictSig, args, kwargs, o)) return nullptr;
  NdView<float> coefficients;
  std::uint32_t radial_order;
  double zeta;
  NdView<double> bvals, bvecs;
  std::optional<double> big_delta, small_delta;
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "coefficients", 4, coefficients) || !to_count32(o[1], "radial_order", radial_order) ||
      !to_float(o[2], "zeta", zeta) || !to_array(o[3], "bvals", 1, bvals) || !to_array(o[4], "bvecs", 2, bvecs) ||
      !to_opt_float(o[5], "big_delta", big_delta) || !to_opt_float(o[6], "small_delta", small_delta) ||
      !to_threads(o[7], n_threads))
    return nullptr;
  if (!check_channels(coefficients, radial_order)) return nullptr;
  const ShoreBasis basis(radial_order, zeta);
  auto table = gradient_table(bvals, bvecs, 50.0, big_delta, small_delta);
  if (!table) return nullptr;
  NdArray<float> out;
  if (!run(n_threads, [&] { out = synthesize_volume(basis, coefficients, *table); })) return nullptr;
  return to_numpy(std::move(out));
}

constexpr Param kOdfParams[] = {pos("coefficients"), pos("radial_order"), pos("zeta"),
                                pos("lmax"),         pos_opt("mask"),     kw("n_threads")};
constexpr Signature kOdfSig{"shore_odf_sh", kOdfParams};

PyObject* py_shore_odf_sh(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[6];
  if (!parse(kOdfSig, args, kwargs, o)) return nullptr;
  NdView<float> coefficients;
  std::uint32_t radial_order, lmax;
  double zeta;
  NdView<bool> mask;
  const bool has_mask = given(o[4]);
  std::optional<std::uint64_t> n_threads;
  if (!to_array(o[0], "coefficients", 4, coefficients) || !to_count32(o[1], "radial_order", radial_order) ||
      !to_float(o[2], "zeta", zeta) || !to_count32(o[3], "lmax", lmax) ||
      (has_mask && !to_array(o[4], "mask", 3, mask)) || !to_threads(o[5], n_threads))
    return nullptr;
  if (lmax > radial_order || lmax % 2 != 0)
    return map_err("lmax must be even and \u2264 radial_order (" + std::to_string(radial_order) + "), got " +
                   std::to_string(lmax));
  if (!check_channels(coefficients, radial_order)) return nullptr;
  if (has_mask) {
    const std::vector<std::size_t> grid(coefficients.shape.begin(), coefficients.shape.begin() + 3);
    for (int d = 0; d < 3; ++d)
      if (mask.shape[d] < grid[d])
        return map_err("mask shape " + zvf::fmt_shape(mask.shape) + " is smaller than the coefficient grid " +
                       zvf::fmt_shape(grid));
  }
  const ShoreBasis basis(radial_order, zeta);
  NdArray<float> out;
  if (!run(n_threads, [&] {
        const Eigen::MatrixXd t = shore_to_tournier_sh_matrix(basis, lmax);
        out = project_volume(t, coefficients, has_mask ? &mask : nullptr);
      }))
    return nullptr;
  return to_numpy(std::move(out));
}

}  // namespace

PyMethodDef kShoreOdfShDef = {
    "shore_odf_sh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_shore_odf_sh)),
    METH_VARARGS | METH_KEYWORDS,
    "shore_odf_sh(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)\n--\n\nProject SHORE "
    "coefficients to Tournier (MRtrix) SH of order `lmax`."};

PyMethodDef kShorePredictDef = {
    "shore_predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_shore_predict)),
    METH_VARARGS | METH_KEYWORDS,
    "shore_predict(coefficients, radial_order, zeta, bvals, bvecs, *, big_delta=None, small_delta=None, "
    "n_threads=None)\n--\n\nSynthesize a DWI from SHORE coefficients for a new gradient table."};

}  // namespace vistrel::py

// The small functions of the module frame: version, b0_mask, affine_rotation.
#include "core/affine.hpp"
#include "core/dwi.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"

namespace vistrel::py {
namespace {

PyObject* py_version(PyObject*, PyObject*) { return PyUnicode_FromString(VISTREL_VERSION); }

constexpr Param kB0MaskParams[] = {pos("data"), pos("bvals"), kw("b0_threshold")};
constexpr Signature kB0MaskSig{"b0_mask", kB0MaskParams};

PyObject* py_b0_mask(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[3];
  if (!parse(kB0MaskSig, args, kwargs, o)) return nullptr;
  NdView<float> data;
  NdView<double> bvals;
  double b0_threshold = 50.0;
  if (!to_array(o[0], "data", 4, data) || !to_array(o[1], "bvals", 1, bvals)) return nullptr;
  if (o[2] && !to_float(o[2], "b0_threshold", b0_threshold)) return nullptr;
  std::vector<double> b(bvals.shape[0]);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = bvals.at(i);
  auto mask = b0_mask(data, b, b0_threshold);
  if (!mask) return map_err(mask.error());
  return to_numpy(std::move(*mask));
}

constexpr Param kAffineRotationParams[] = {pos("affine")};
constexpr Signature kAffineRotationSig{"affine_rotation", kAffineRotationParams};

PyObject* py_affine_rotation(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* o[1];
  if (!parse(kAffineRotationSig, args, kwargs, o)) return nullptr;
  NdView<double> affine;
  if (!to_array(o[0], "affine", 2, affine)) return nullptr;
  auto m = affine_from(affine);
  if (!m) return nullptr;
  const Eigen::Matrix3d r = affine_rotation(*m);
  NdArray<double> out({3, 3});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.at(i, j) = r(i, j);
  return to_numpy(std::move(out));
}

}  // namespace

PyMethodDef kVersionDef = {"version", py_version, METH_NOARGS, "version()\n--\n\n"};

PyMethodDef kB0MaskDef = {
    "b0_mask", with_keywords(py_b0_mask), METH_VARARGS | METH_KEYWORDS,
    "b0_mask(data, bvals, *, b0_threshold=50.0)\n--\n\nThe fallback brain mask: mean b=0 above 1% of its maximum."};

PyMethodDef kAffineRotationDef = {
    "affine_rotation", with_keywords(py_affine_rotation),
    METH_VARARGS | METH_KEYWORDS,
    "affine_rotation(affine)\n--\n\nUnit 3\u00d73 rotation of an affine (columns normalized), the matrix the CLI\nuses to "
    "rotate image-axis bvecs into world RAS."};

}  // namespace vistrel::py

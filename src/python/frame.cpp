// The small functions of the module frame: version, b0_mask, affine_rotation.
#include "core/affine.hpp"
#include "core/dwi.hpp"
#include "python/binder.hpp"
#include "python/functions.hpp"
#include "python/inputs.hpp"
#include "python/ndarray.hpp"

namespace vistrel::py {
namespace {

// Has the two-argument form of a plain method and ignores both arguments. It returns the
// VISTREL_VERSION string.
PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(VISTREL_VERSION); }

struct B0MaskArgs {
  Array<float, 4> data;
  Array<double, 1> bvals;
  double b0_threshold = kDefaultB0Threshold;
};
constexpr auto kB0MaskArgs = binder<B0MaskArgs>(
    "b0_mask", pos<&B0MaskArgs::data>("data"), pos<&B0MaskArgs::bvals>("bvals"),
    kw<&B0MaskArgs::b0_threshold>("b0_threshold", "50.0"));
constexpr char kB0MaskDoc[] = "The fallback brain mask: mean b=0 above 1% of its maximum.";

PyObject* b0_mask_of(B0MaskArgs& a) {
  // Copies the 1-D bvals view element by element into a dense vector for b0_mask. For example,
  // bvals of length 65 give a 65-element vector.
  std::vector<double> b(a.bvals.shape[0]);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = a.bvals.at(i);
  auto mask = b0_mask(a.data, b, a.b0_threshold);
  // A refused input from b0_mask becomes a ValueError.
  if (!mask) return map_err(mask.error());
  return to_numpy(std::move(*mask));
}

struct AffineArgs {
  Array<double, 2> affine;
};
constexpr auto kAffineArgs = binder<AffineArgs>(
    "affine_rotation", pos<&AffineArgs::affine>("affine"));
constexpr char kAffineRotationDoc[] =
    "Unit 3\u00d73 rotation of an affine (columns normalized), the matrix the CLI\nuses to rotate image-axis bvecs "
    "into world RAS.";

// affine_from sets the ValueError for a non-4x4 input. The 3×3 rotation is then copied entry by
// entry into a new float64 array.
PyObject* rotation_of(AffineArgs& a) {
  auto m = affine_from(a.affine);
  if (!m) return nullptr;
  const Eigen::Matrix3d r = affine_rotation(*m);
  NdArray<double> out({3, 3});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.at(i, j) = r(i, j);
  return to_numpy(std::move(out));
}

}  // namespace

// The empty doc leaves only the text signature that module.cpp places in front of every doc.
const Function kVersion = function("version", version, "");

const Function kB0Mask = function<kB0MaskArgs, b0_mask_of>(kB0MaskDoc);

const Function kAffineRotation = function<kAffineArgs, rotation_of>(kAffineRotationDoc);

}  // namespace vistrel::py

// Bringing export inputs into the canonical RAS+ voxel order: one transform from the input affine,
// applied to every array of the export so that all share one grid and one affine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"
#include "zvf/canon.hpp"

namespace vistrel {

struct CanonicalArray {
  NdArray<float> data;
  zvf::Affine4 affine;
};

// (X, Y, Z, K) floats in any memory order.
Result<CanonicalArray> canonicalize_array4(const NdView<float>& a, const zvf::Affine4& affine,
                                           const zvf::CanonTransform& t);
// (X, Y, Z, K) floats in canonical order, borrowed: a row-major, aligned input that the transform
// leaves in place is used where it is (nothing is copied); any other is canonicalised into `owned`.
// `view` is row-major either way and lives as long as the input and this object.
struct CanonicalView {
  NdArray<float> owned;
  NdView<float> view;
  zvf::Affine4 affine;
  const float* data() const { return reinterpret_cast<const float*>(view.base); }
};
Result<CanonicalView> canonical_view4(const NdView<float>& a, const zvf::Affine4& affine,
                                      const zvf::CanonTransform& t);
// (X, Y, Z) floats in any memory order.
Result<CanonicalArray> canonicalize_array3_f32(const NdView<float>& a, const zvf::Affine4& affine,
                                               const zvf::CanonTransform& t);
Result<NdArray<bool>> canonicalize_bool_mask(const NdView<bool>& mask, const zvf::CanonTransform& t);

// Each float as 4 little-endian bytes, in order (the form arrays are handed to ZvfBuilder in).
std::vector<std::uint8_t> floats_to_le_bytes(std::span<const float> v);

}  // namespace vistrel

/*
 * Reorders 3-D and 4-D arrays into the voxel order given by a CanonTransform, updating the affine
 * to match. Every conversion goes through reorder, which returns an owned row-major copy for the
 * identity transform. For any other transform, reorder first makes sure the input is row-major,
 * then has the transform move the bytes into a freshly shaped array, keeping each voxel's channels
 * together. canonical_view4 avoids copying altogether when the input already qualifies.
 * floats_to_le_bytes copies a float span byte for byte.
 */
#include "core/export/canonicalize.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "zvf/format.hpp"

namespace vistrel {
namespace {

// The byte copies here, including floats_to_le_bytes, rely on little-endian floats; on any other
// host this fails to compile.
static_assert(std::endian::native == std::endian::little);

template <class T>
bool is_row_major(const NdView<T>& a) {
  // The walk goes from the last dimension to the first, expecting each stride to equal the element
  // size times the product of the later extents; extents of 0 or 1 are exempt. For example, floats
  // of shape (2,3,4) need strides (48,16,4).
  std::ptrdiff_t step = sizeof(T);
  for (std::size_t d = a.ndim(); d-- > 0;) {
    if (a.shape[d] > 1 && a.strides[d] != step) return false;
    step *= static_cast<std::ptrdiff_t>(a.shape[d]);
  }
  return true;
}

template <class T>
Result<NdArray<T>> reorder(const NdView<T>& a, std::size_t channels, zvf::Affine4& affine,
                           const zvf::CanonTransform& t, std::size_t ndim, const char* what) {
  if (a.ndim() != ndim) throw std::logic_error(std::string(what) + ": wrong number of dimensions");
  if (t.is_identity()) return a.to_owned();  // row-major whatever the input's memory order
  // A row-major input is reordered straight from its memory, any other first copied to row-major.
  NdArray<T> copy;
  const T* in = reinterpret_cast<const T*>(a.base);
  if (!is_row_major(a)) {
    // copy keeps the row-major data alive until apply_bytes has read from in.
    copy = a.to_owned();
    in = copy.data();
  }
  const zvf::Dims3 dims = {a.shape[0], a.shape[1], a.shape[2]};
  std::vector<std::size_t> shape(3);
  const zvf::Dims3 nd = zvf::reoriented_dims(dims, t);
  shape.assign(nd.begin(), nd.end());
  // 3-D callers pass 1 channel, so each voxel moves as a single element.
  if (ndim == 4) shape.push_back(channels);
  NdArray<T> out(shape);
  // The reoriented grid must hold as many values as the input; for example, (2,3,4,5) permuted to
  // (4,2,3,5) still holds 120.
  if (out.size() != a.size())
    return fail(VistrelError::other(std::to_string(a.size()) + " values do not fit shape " + zvf::fmt_shape(shape))
                    .context(what));
  const std::size_t bytes = a.size() * sizeof(T);
  // Only the first three axes are reoriented; each voxel's block of channels * sizeof(T) bytes
  // moves as one unit.
  t.apply_bytes(dims, channels * sizeof(T), affine, {reinterpret_cast<const std::uint8_t*>(in), bytes},
                {reinterpret_cast<std::uint8_t*>(out.data()), bytes});
  return out;
}

}  // namespace

Result<CanonicalArray> canonicalize_array4(const NdView<float>& a, const zvf::Affine4& affine,
                                           const zvf::CanonTransform& t) {
  CanonicalArray r{{}, affine};
  // A view that is not 4-D passes 0 channels, and the rank check in reorder then throws before
  // that count is used.
  auto d = reorder(a, a.ndim() == 4 ? a.shape[3] : 0, r.affine, t, 4, "coeffs reshape after canonicalize");
  if (!d) return fail(d.error());
  r.data = std::move(*d);
  return r;
}

Result<CanonicalView> canonical_view4(const NdView<float>& a, const zvf::Affine4& affine,
                                      const zvf::CanonTransform& t) {
  // Borrowing also needs float alignment, because data() reinterprets base as a float pointer.
  const bool aligned = reinterpret_cast<std::uintptr_t>(a.base) % alignof(float) == 0;
  if (t.is_identity() && aligned && is_row_major(a)) return CanonicalView{{}, a, affine};
  auto c = canonicalize_array4(a, affine, t);
  if (!c) return fail(c.error());
  CanonicalView v{std::move(c->data), {}, c->affine};
  // The view is taken after owned has moved into v, so it refers to v.owned and not to the
  // moved-from array.
  v.view = view_of(v.owned);
  return v;
}

Result<CanonicalArray> canonicalize_array3_f32(const NdView<float>& a, const zvf::Affine4& affine,
                                               const zvf::CanonTransform& t) {
  CanonicalArray r{{}, affine};
  auto d = reorder(a, 1, r.affine, t, 3, "3-D reshape after canonicalize");
  if (!d) return fail(d.error());
  r.data = std::move(*d);
  return r;
}

Result<NdArray<bool>> canonicalize_bool_mask(const NdView<bool>& mask, const zvf::CanonTransform& t) {
  // reorder needs an affine to update; for a mask that result is discarded.
  zvf::Affine4 unused{};
  return reorder(mask, 1, unused, t, 3, "mask reshape after canonicalize");
}

std::vector<std::uint8_t> floats_to_le_bytes(std::span<const float> v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  // An empty span skips memcpy, since its data pointer may then be null.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace vistrel

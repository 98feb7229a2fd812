/*
 * Accessors that read typed values out of a dataset's raw byte vectors and named array tables.
 * View and scalar lookups report a missing name as InvalidArgument and otherwise rely on
 * DataArray's own checks. Offsets and directions are decoded from little-endian bytes with memcpy.
 */
#include "zvf/dataset.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace vistrel::zvf {

// Arrays are stored little-endian straight from memory.
static_assert(std::endian::native == std::endian::little);

namespace {

ZvfResult<TypedView2D> view_named(const ArrayTable& t, const char* name, const char* kind) {
  auto it = t.find(name);
  if (it == t.end())
    return zvf_fail(ZvfError::invalid_argument(std::string("no ") + kind + " array named '" + name + "'"));
  // A present array that is not float32, or that has partial rows, throws std::logic_error from
  // view_f32 instead of returning an error.
  return it->second.view_f32();
}

ZvfResult<std::vector<float>> scalar(const ArrayTable& t, std::string_view name, const char* kind) {
  auto it = t.find(std::string(name));
  if (it == t.end()) return zvf_fail(ZvfError::invalid_argument(std::string("no ") + kind + " named '" + std::string(name) + "'"));
  return read_scalar_array_as_f32(it->second, kind, name);
}

}  // namespace

ZvfResult<TypedView2D> ZvfDataset::sh() const { return view_named(sh_arrays, "coefficients", "SH"); }
ZvfResult<TypedView2D> ZvfDataset::odf() const { return view_named(odf_arrays, "amplitudes", "ODF"); }

std::vector<Vec3f> ZvfDataset::directions() const {
  // Twelve bytes, three float32, per direction; a trailing partial direction is dropped.
  std::vector<Vec3f> out(directions_bytes.size() / 12);
  if (!out.empty()) std::memcpy(out.data(), directions_bytes.data(), out.size() * 12);
  return out;
}

std::uint32_t ZvfDataset::offset(std::size_t i) const {
  if (4 * i + 4 > offsets_bytes.size()) throw std::out_of_range("offset index past the end");
  std::uint32_t v;
  std::memcpy(&v, offsets_bytes.data() + 4 * i, 4);
  return v;
}

// Needs offset i + 1 to be in range, so i must be below the offset count minus one.
std::uint32_t ZvfDataset::peaks_per_voxel(std::size_t i) const { return offset(i + 1) - offset(i); }

ZvfResult<std::vector<float>> ZvfDataset::scalar_dpf_f32(std::string_view name) const { return scalar(dpf_arrays, name, "DPF"); }
ZvfResult<std::vector<float>> ZvfDataset::scalar_dpv_f32(std::string_view name) const { return scalar(dpv_arrays, name, "DPV"); }

std::vector<std::string> ZvfDataset::dpf_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : dpf_arrays) out.push_back(k);
  return out;
}

std::vector<DpfEntry> ZvfDataset::iter_dpf() const {
  std::vector<DpfEntry> out;
  // The views point into this dataset's map keys and array bytes, so they stay valid only while
  // the dataset lives and is unchanged.
  for (const auto& [k, v] : dpf_arrays) out.push_back({k, v.bytes(), v.ncols(), v.rows(), v.dtype()});
  return out;
}

}  // namespace vistrel::zvf

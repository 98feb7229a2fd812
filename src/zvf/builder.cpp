/*
 * Checks and completes a ZvfBuilder: setters insert or replace named arrays in four tables,
 * validate cross-checks offsets against mask and peak counts and every array's row count against
 * them, and finalize, only after validate passes, moves offsets, directions, sphere data and the
 * tables into a ZvfDataset as raw bytes. The helpers compute row counts, copy typed vectors to
 * bytes and turn raw arrays into DataArrays.
 */
#include "zvf/builder.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "zvf/sh/basis.hpp"

namespace vistrel::zvf {
namespace {

std::string b2s(bool b) { return b ? "true" : "false"; }

// rows is bytes / (ncols·element size), truncated: ncols 3 of Float32 gives 12-byte rows, so 120
// bytes is 10 rows; with ncols 0 rows is 0, which matches only when 0 rows are expected.
ZvfResult<void> validate_rows(const std::map<std::string, RawArray>& t, const char* kind, std::size_t expected) {
  for (const auto& [name, a] : t) {
    const std::size_t es = dtype_size(a.dtype);
    if (a.ncols != 0 && es > std::numeric_limits<std::size_t>::max() / a.ncols)
      return zvf_fail(ZvfError::format(std::string(kind) + " '" + name + "' row byte size overflow"));
    const std::size_t row_bytes = a.ncols * es;
    const std::size_t rows = row_bytes == 0 ? 0 : a.bytes.size() / row_bytes;
    if (rows != expected)
      return zvf_fail(ZvfError::format(std::string(kind) + " '" + name + "' has " + std::to_string(rows) +
                                       " rows, expected " + std::to_string(expected)));
  }
  return {};
}

template <class T>
std::vector<std::uint8_t> to_bytes(const T* p, std::size_t n) {
  // The copy is skipped for n == 0, where the source pointer may be null.
  std::vector<std::uint8_t> out(n * sizeof(T));
  if (n) std::memcpy(out.data(), p, out.size());
  return out;
}

// The byte vectors are moved out, so t is left holding empty arrays.
ArrayTable to_table(std::map<std::string, RawArray>&& t) {
  ArrayTable out;
  for (auto& [k, a] : t) out.emplace(k, DataArray(std::move(a.bytes), a.ncols, a.dtype));
  return out;
}

}  // namespace

ZvfBuilder::ZvfBuilder(const Affine4& affine_, const std::array<std::uint64_t, 3>& dims, std::vector<std::uint8_t> mask_)
    : affine(affine_), dimensions(dims), mask(std::move(mask_)) {
  // The dimension product is computed in 64 bits; a mask of any other length is refused at
  // construction.
  if (mask.size() != dims[0] * dims[1] * dims[2])
    throw std::invalid_argument("mask length must equal product of dimensions");
}

void ZvfBuilder::set_sh_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype) {
  // A second call with the same name replaces the first; the dense representation is set only when
  // empty, so a value assigned earlier is kept.
  sh_[name] = RawArray{std::move(bytes), ncols, dtype};
  if (!canonical_dense_representation) canonical_dense_representation = "sh";
}
void ZvfBuilder::set_odf_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype) {
  odf_[name] = RawArray{std::move(bytes), ncols, dtype};
}
void ZvfBuilder::set_dpv_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype) {
  dpv_[name] = RawArray{std::move(bytes), ncols, dtype};
}
void ZvfBuilder::set_dpf_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype) {
  dpf_[name] = RawArray{std::move(bytes), ncols, dtype};
}
void ZvfBuilder::set_extra_value(const std::string& key, nlohmann::json value) { extra_[key] = std::move(value); }

ZvfResult<void> ZvfBuilder::validate() const {
  // offsets starts as {0}, so each appended voxel adds one row and nb_voxels is size − 1.
  const std::size_t nb_voxels = offsets.empty() ? 0 : offsets.size() - 1;
  std::size_t mask_count = 0;
  for (auto b : mask) mask_count += b != 0;
  if (nb_voxels != mask_count)
    return zvf_fail(ZvfError::format("offset rows " + std::to_string(nb_voxels) + " do not match mask voxel count " +
                                     std::to_string(mask_count)));
  // The last offset is the running peak total: three voxels with 2, 0 and 1 peaks give {0, 2, 2,
  // 3} and need 3 directions.
  const std::uint64_t sentinel = offsets.empty() ? 0 : offsets.back();
  const std::size_t nb_peaks = directions.size();
  if (sentinel != nb_peaks)
    return zvf_fail(ZvfError::format("offset sentinel " + std::to_string(sentinel) + " does not match peak count " +
                                     std::to_string(nb_peaks)));
  // A decreasing offset would make a voxel's peak range negative: the file would be corrupt.
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1])
      return zvf_fail(ZvfError::format("offsets decrease at voxel " + std::to_string(i - 1) + " (" +
                                       std::to_string(offsets[i - 1]) + " then " + std::to_string(offsets[i]) + ")"));
  // Either sphere_vertices or sphere_id satisfies this check.
  if (!odf_.empty() && !sphere_vertices && !sphere_id)
    return zvf_fail(ZvfError::format("ODF data requires either explicit sphere vertices or SPHERE_ID"));
  if (auto r = validate_rows(odf_, "odf", nb_voxels); !r) return r;
  if (auto r = validate_rows(sh_, "sh", nb_voxels); !r) return r;
  if (auto r = validate_rows(dpv_, "dpv", nb_voxels); !r) return r;
  // dpf arrays have one row per peak; the others have one per voxel.
  if (auto r = validate_rows(dpf_, "dpf", nb_peaks); !r) return r;
  if (sh_order) {
    const std::uint64_t l = *sh_order;
    const bool full = sh_full_basis.value_or(false);
    // Order 8 expects (8+1)(8+2)/2 = 45 columns symmetric, or 9·9 = 81 with the full basis.
    const std::uint64_t expected = full ? (l + 1) * (l + 1) : (l + 1) * (l + 2) / 2;
    for (const auto& [name, a] : sh_) {
      if (name == "coefficients" && a.ncols != expected)
        return zvf_fail(ZvfError::format("SH array 'coefficients' has " + std::to_string(a.ncols) +
                                         " columns, expected " + std::to_string(expected) + " for order " +
                                         std::to_string(l) + " (full_basis=" + b2s(full) + ")"));
      // Arrays other than "coefficients" may be of lower order, but not higher than sh_order, and
      // the column count must be a valid cardinality.
      auto degree = lmax_for_ncoeffs(a.ncols, full);
      if (!degree)
        return zvf_fail(ZvfError::format("SH array '" + name + "' has " + std::to_string(a.ncols) +
                                         " columns, which is not a valid SH cardinality (full_basis=" + b2s(full) + ")"));
      if (*degree > l)
        return zvf_fail(ZvfError::format("SH array '" + name + "' has " + std::to_string(a.ncols) +
                                         " columns implying lmax=" + std::to_string(*degree) +
                                         ", which exceeds SH_ORDER=" + std::to_string(l)));
    }
  }
  return {};
}

// On a validation failure it returns before anything is moved, so the builder is left intact.
ZvfResult<ZvfDataset> ZvfBuilder::finalize() && {
  if (auto r = validate(); !r) return zvf_fail(r.error());
  ZvfDataset d;
  Header& h = d.header;
  h.voxel_to_rasmm = affine;
  h.dimensions = dimensions;
  // The header counts come from the same offsets and directions that validate just checked.
  h.nb_voxels = offsets.empty() ? 0 : offsets.size() - 1;
  h.nb_peaks = directions.size();
  if (sphere_vertices) h.nb_sphere_vertices = sphere_vertices->size();
  if (sphere_faces) h.nb_sphere_faces = sphere_faces->size();
  h.sh_order = sh_order;
  h.sh_basis = sh_basis;
  h.sh_full_basis = sh_full_basis;
  h.sh_legacy = sh_legacy;
  h.canonical_dense_representation = canonical_dense_representation;
  h.sphere_id = sphere_id;
  h.odf_sample_domain = odf_sample_domain;
  h.pam_metadata = pam_metadata;
  h.extra = std::move(extra_);
  d.mask_bytes = std::move(mask);
  d.offsets_bytes = to_bytes(offsets.data(), offsets.size());
  d.directions_bytes = to_bytes(directions.data(), directions.size());
  if (sphere_vertices) d.sphere_vertex_bytes = to_bytes(sphere_vertices->data(), sphere_vertices->size());
  if (sphere_faces) d.sphere_face_bytes = to_bytes(sphere_faces->data(), sphere_faces->size());
  d.odf_arrays = to_table(std::move(odf_));
  d.sh_arrays = to_table(std::move(sh_));
  d.dpv_arrays = to_table(std::move(dpv_));
  d.dpf_arrays = to_table(std::move(dpf_));
  return d;
}

}  // namespace vistrel::zvf

/*
 * Writes a dataset as a dipy PAM5 HDF5 file: a "version" attribute, then a "pam" group of arrays
 * laid out densely over the x*y*z voxel grid. save_pam5 holds one process-wide HDF5 lock for the
 * whole write. It lists the masked voxels and places peak k's j-th value in slot p*voxel+j, where
 * p is the largest peak count of any voxel. It rotates RAS directions into the voxel-axis frame
 * and snaps them to the exported sphere unless stored indices can be reused. It also writes
 * one-column DPVs, SH coefficients converted to dipy's basis, and ODF amplitudes. Each HDF5 handle
 * is wrapped in Hid so that early returns still close it.
 */
#include "zvf/formats/pam.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>

#include <hdf5.h>

#include "zvf/sh/reorient.hpp"
#include "zvf/sphere/hemisphere362.hpp"
#include "zvf/sphere/odf8.hpp"
#include "zvf/sphere/vertex_search.hpp"

namespace vistrel::zvf {
namespace {

// ---- HDF5 access: one process-wide re-entrant lock, no automatic error printing ----

std::recursive_mutex& hdf5_mutex() {
  // A function-local static is built once, even if the first calls race, and is shared by every
  // caller in the process.
  static std::recursive_mutex m;
  return m;
}

// Held while this thread calls into HDF5.
class Hdf5Lock {
 public:
  // The mutex is recursive, so a thread that already holds it can take it again, as nested helpers
  // do.
  Hdf5Lock() : lock_(hdf5_mutex()) {
    thread_local bool silenced = false;  // the error stack, and its printing, is per thread
    if (!silenced) {
      // With automatic printing off, failures reach the caller only through hdf5_error's collected
      // text.
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
      silenced = true;
    }
  }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// Walk callback for H5Ewalk2: it appends each stack entry's description, or an empty string when
// there is none, to the vector passed as `out`.
herr_t collect_error(unsigned, const H5E_error2_t* e, void* out) {
  static_cast<std::vector<std::string>*>(out)->push_back(e->desc ? e->desc : "");
  return 0;
}

// `what`, then the library's outermost error text and, when different, its innermost one.
ZvfError hdf5_error(const std::string& what) {
  std::vector<std::string> texts;  // innermost first
  // Walking upward visits the innermost error first, so texts.front() is the innermost and
  // texts.back() the outermost. For texts {"a","b"} the message becomes "what: b (a)".
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, collect_error, &texts);
  // Clearing the stack keeps these errors out of the next failure's message.
  H5Eclear2(H5E_DEFAULT);
  std::string text = what;
  if (!texts.empty()) {
    text += ": " + texts.back();
    if (texts.size() > 1 && texts.front() != texts.back()) text += " (" + texts.front() + ")";
  }
  return ZvfError::hdf5(std::move(text));
}

// An HDF5 identifier closed when it goes out of scope.
class Hid {
 public:
  Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  // A negative id means creation failed or close() already ran, so nothing is closed twice.
  ~Hid() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  // Closes now; false when the library reports a failure.
  bool close() {
    const hid_t id = id_;
    // The id is cleared before closing, so the destructor will not close it again even if this
    // close fails.
    id_ = -1;
    return close_(id) >= 0;
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// Maps a C++ element type to its HDF5 types: file() is a fixed little-endian type, memory() the
// native type that the library converts from.
template <class T>
struct H5Type;
template <>
struct H5Type<float> {
  static hid_t file() { return H5T_IEEE_F32LE; }
  static hid_t memory() { return H5T_NATIVE_FLOAT; }
};
template <>
struct H5Type<double> {
  static hid_t file() { return H5T_IEEE_F64LE; }
  static hid_t memory() { return H5T_NATIVE_DOUBLE; }
};
template <>
struct H5Type<std::int32_t> {
  static hid_t file() { return H5T_STD_I32LE; }
  static hid_t memory() { return H5T_NATIVE_INT32; }
};

// A creation property list of `cls` without modification times, so that the same content gives the
// same file bytes; -1 on failure.
hid_t untimed_creation_list(hid_t cls) {
  // Timestamps would make two writes of the same content differ byte for byte, so object time
  // tracking is turned off.
  const hid_t list = H5Pcreate(cls);
  if (list >= 0 && H5Pset_obj_track_times(list, false) < 0) {
    H5Pclose(list);
    return -1;
  }
  return list;
}

// Creates the dataset `name` in `group` with a fixed shape and writes `data` in one piece.
template <class T>
ZvfResult<void> write_pam_dataset(hid_t group, const std::string& name, std::vector<hsize_t> shape,
                                  std::span<const T> data) {
  // The product of the shape must equal the buffer length. A mismatch is a caller bug, so it
  // throws instead of returning an error.
  std::size_t count = 1;
  for (auto s : shape) count *= static_cast<std::size_t>(s);
  if (count != data.size()) throw std::logic_error("PAM5 dataset '" + name + "': buffer does not match its shape");
  // c_str() would cut the name at the first NUL, so such names are refused before any HDF5 call.
  if (name.find('\0') != std::string::npos) return zvf_fail(ZvfError::hdf5("dataset name contains a NUL byte"));
  Hid space(H5Screate_simple(static_cast<int>(shape.size()), shape.data(), nullptr), H5Sclose);
  if (!space.ok()) return zvf_fail(hdf5_error("cannot create the dataspace of '" + name + "'"));
  Hid dcpl(untimed_creation_list(H5P_DATASET_CREATE), H5Pclose);
  if (!dcpl.ok()) return zvf_fail(hdf5_error("cannot make the creation properties of '" + name + "'"));
  Hid dset(H5Dcreate2(group, name.c_str(), H5Type<T>::file(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
           H5Dclose);
  if (!dset.ok()) return zvf_fail(hdf5_error("cannot create dataset '" + name + "'"));
  // An empty dataset (a zero dimension) is created but not written, so no write is issued with an
  // empty buffer.
  if (count > 0 && H5Dwrite(dset.get(), H5Type<T>::memory(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) < 0)
    return zvf_fail(hdf5_error("cannot write dataset '" + name + "'"));
  // Closing explicitly lets a failure at close be reported; the destructor would ignore it.
  if (!dset.close()) return zvf_fail(hdf5_error("cannot close dataset '" + name + "'"));
  return {};
}

ZvfResult<void> write_version_attribute(hid_t file) {
  Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
  // A variable-length UTF-8 C string type, so the attribute holds the text with no fixed width.
  if (!type.ok() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0)
    return zvf_fail(hdf5_error("cannot make the string type of 'version'"));
  Hid space(H5Screate(H5S_SCALAR), H5Sclose);
  if (!space.ok()) return zvf_fail(hdf5_error("cannot create the dataspace of 'version'"));
  Hid attr(H5Acreate2(file, "version", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (!attr.ok()) return zvf_fail(hdf5_error("cannot create attribute 'version'"));
  const char* version = "0.0.1";
  // For variable-length strings HDF5 expects the address of a char*, not the characters, hence
  // &version.
  if (H5Awrite(attr.get(), type.get(), &version) < 0) return zvf_fail(hdf5_error("cannot write attribute 'version'"));
  if (!attr.close()) return zvf_fail(hdf5_error("cannot close attribute 'version'"));
  return {};
}

// Accepts well-formed UTF-8 of one to four bytes. It rejects stray continuation bytes, five-byte
// leads, truncated sequences, overlong forms (kMin[n] is the smallest code point that needs n
// continuation bytes), surrogates and values above U+10FFFF. Example: "\xC0\x80" decodes to 0,
// which is below 0x80, so it is rejected.
bool valid_utf8(std::string_view s) {
  constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1Fu; }
    else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0Fu; }
    else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07u; }
    else return false;
    // The last continuation byte is at i+n, so i+n must be a valid index.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b >> 6) != 0x2) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// A metadata value: the PAM_METADATA field, else the extra key when it holds a number, else the default.
double pam_metadata_value(const Header& h, std::optional<double> PamMetadata::*field, const char* extra_key,
                          double fallback) {
  // `field` is a pointer to a PamMetadata member, so one helper serves both total_weight and
  // ang_thr.
  if (h.pam_metadata && (*h.pam_metadata).*field) return *((*h.pam_metadata).*field);
  return h.extra_number(extra_key).value_or(fallback);
}

}  // namespace

std::vector<Vec3f> export_sphere_vertices(const ZvfDataset& dataset) {
  if (dataset.sphere_vertex_bytes) {
    // The stored bytes are packed float triples, 12 bytes per vertex; a trailing partial triple is
    // dropped.
    std::vector<Vec3f> v(dataset.sphere_vertex_bytes->size() / 12);
    if (!v.empty()) std::memcpy(v.data(), dataset.sphere_vertex_bytes->data(), v.size() * 12);
    return v;
  }
  if (dataset.header.sphere_id == "dsistudio_odf8") {
    const auto& all = odf8_vertices_ras();
    // Only the first kOdf8Hemisphere vertices of the full odf8 set are exported.
    return {all.begin(), all.begin() + kOdf8Hemisphere};
  }
  return hemisphere362_vertices();
}

std::array<double, 16> flatten_affine(const Affine4& affine) {
  std::array<double, 16> out{};
  // Row-major: i=6 gives out[6] = affine[1][2].
  for (int i = 0; i < 16; ++i) out[i] = affine[i / 4][i % 4];
  return out;
}

Matrix3f orientation_matrix(const Affine4& affine) {
  Matrix3f r{};
  for (int c = 0; c < 3; ++c) {
    // Divides each column by its length to leave only the orientation. Example: a column (2,0,0)
    // for 2 mm voxels becomes (1,0,0).
    const double n = std::sqrt(affine[0][c] * affine[0][c] + affine[1][c] * affine[1][c] + affine[2][c] * affine[2][c]);
    if (n == 0.0) continue;
    for (int row = 0; row < 3; ++row) r[3 * row + c] = static_cast<float>(affine[row][c] / n);
  }
  return r;
}

Vec3f rotate_dir_ras_to_pam(const Vec3f& d, const Matrix3f& r) {
  Vec3f u{};
  // u[c] sums r[row][c]*d[row], which is the transpose applied to d. For a pure rotation this maps
  // RAS into the voxel-axis frame.
  for (int c = 0; c < 3; ++c) u[c] = r[c] * d[0] + r[3 + c] * d[1] + r[6 + c] * d[2];
  const float n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  // Written as !(n > eps) so that a NaN length also yields the zero vector.
  if (!(n > 1.1920929e-7f)) return {0.0f, 0.0f, 0.0f};
  return {u[0] / n, u[1] / n, u[2] / n};
}

std::optional<std::vector<std::int32_t>> reusable_peak_indices(const ZvfDataset& dataset,
                                                               const std::vector<Vec3f>& exported) {
  const auto it = dataset.dpf_arrays.find("pam_peak_index");
  if (it == dataset.dpf_arrays.end() || !dataset.sphere_vertex_bytes) return std::nullopt;
  const auto& stored_bytes = *dataset.sphere_vertex_bytes;
  // Indices are reused only when the stored vertices match the exported ones in count and, within
  // 1e-5, in every coordinate.
  if (stored_bytes.size() / 12 != exported.size()) return std::nullopt;
  for (std::size_t i = 0; i < exported.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      float s;
      std::memcpy(&s, stored_bytes.data() + 12 * i + 4 * c, 4);
      if (!(std::fabs(s - exported[i][c]) <= 1e-5f)) return std::nullopt;
    }
  // The raw 32-bit words, one per peak; any other length cannot be matched to the peaks.
  const auto raw = it->second.bytes();
  if (raw.size() != 4 * dataset.header.nb_peaks) return std::nullopt;
  std::vector<std::int32_t> out(dataset.header.nb_peaks);
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

ZvfResult<std::optional<PamShRows>> pam_sh_coefficients(const ZvfDataset& dataset, bool non_legacy_sh_basis) {
  using Out = std::optional<PamShRows>;
  // An empty optional, not an error, marks "no SH to export": there are no coefficients, the basis
  // is unknown, or the degree cannot be told.
  if (!dataset.sh_arrays.contains("coefficients")) return Out{};
  const auto source = dataset.header.dipy_basis_name();
  if (!source) return Out{};
  const auto view = dataset.sh();
  if (!view) return zvf_fail(view.error());
  const std::size_t k = view->ncols;
  unsigned lmax = 0;
  bool full = false;
  if (dataset.header.sh_order) {
    lmax = static_cast<unsigned>(*dataset.header.sh_order);
    full = dataset.header.sh_full_basis.value_or(false);
  } else if (dataset.header.sh_full_basis.value_or(false)) {
    // A full basis is not inferred from the column count, so without SH_ORDER nothing is exported.
    return Out{};
  } else {
    // Finds the even-only degree whose count (l+1)(l+2)/2 equals k. Example: k=15 gives counts
    // 1,3,6,10,15, so lmax=4. For k=7, l=4 gives 15 and 7 < 4*5/2, so it gives up.
    for (std::size_t l = 0;; ++l) {
      if ((l + 1) * (l + 2) / 2 == k) {
        lmax = static_cast<unsigned>(l);
        break;
      }
      if (k < l * (l + 1) / 2) return Out{};
    }
  }
  const std::string target = non_legacy_sh_basis ? "descoteaux07" : "descoteaux07_legacy";
  PamShRows out{std::vector<float>(view->data, view->data + view->rows * k), k};
  const Matrix3f r = orientation_matrix(dataset.header.voxel_to_rasmm);
  std::array<double, 9> m{};
  bool identity = true;
  for (int i = 0; i < 9; ++i) {
    m[i] = static_cast<double>(r[i]);
    // i%4==0 selects indices 0, 4 and 8, the diagonal of the 3x3 matrix; every entry must be
    // within 1e-6 of the identity.
    if (!(std::fabs(m[i] - (i % 4 == 0 ? 1.0 : 0.0)) < 1e-6)) identity = false;
  }
  // The rows are transformed only when the basis or the orientation differs; otherwise they are
  // copied unchanged.
  if (*source != target || !identity) {
    auto x = sh_reorient_matrix(lmax, *source, target, full, m);
    if (!x) return zvf_fail(x.error());
    apply_sh_matrix_rows(*x, out.rows, k);
  }
  return Out(std::move(out));
}

ZvfResult<void> save_pam5(const ZvfDataset& d, const std::filesystem::path& path, const PamWriteOptions& options) {
  const Header& h = d.header;
  const Hdf5Lock lock;
  // Uses the platform's native narrow path string, which is what H5Fcreate receives.
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return zvf_fail(ZvfError::hdf5("file name contains a NUL byte"));
  if (!valid_utf8(name)) return zvf_fail(ZvfError::hdf5("file name is not valid UTF-8"));

  // 1-2: the file, its version, the group.
  Hid fcpl(untimed_creation_list(H5P_FILE_CREATE), H5Pclose);
  Hid gcpl(untimed_creation_list(H5P_GROUP_CREATE), H5Pclose);
  if (!fcpl.ok() || !gcpl.ok()) return zvf_fail(hdf5_error("cannot make the creation properties of " + name));
  Hid file(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, fcpl.get(), H5P_DEFAULT), H5Fclose);
  if (!file.ok()) return zvf_fail(hdf5_error("cannot create " + name));
  if (auto r = write_version_attribute(file.get()); !r) return r;
  Hid group(H5Gcreate2(file.get(), "pam", H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose);
  if (!group.ok()) return zvf_fail(hdf5_error("cannot create group 'pam'"));
  const hid_t g = group.get();

  // 3: masked voxels.
  std::vector<std::size_t> voxels;
  for (std::size_t v = 0; v < d.mask_bytes.size(); ++v)
    if (d.mask_bytes[v]) voxels.push_back(v);
  // The mask must agree with NB_VOXELS, since voxel k's sparse rows are placed at the k-th set
  // mask byte.
  if (voxels.size() != h.nb_voxels)
    return zvf_fail(ZvfError::format("mask contains " + std::to_string(voxels.size()) + " voxels but ZVF reports NB_VOXELS=" +
                                     std::to_string(h.nb_voxels)));

  // 4: P, the sphere, the affine.
  std::size_t p = 0;
  // p is the largest peak count over all voxels; each voxel gets p slots, and unused slots keep
  // value 0, index -1 and a zero direction.
  for (std::size_t k = 0; k < voxels.size(); ++k) p = std::max<std::size_t>(p, d.peaks_per_voxel(k));
  const std::vector<Vec3f> sphere = export_sphere_vertices(d);
  const std::span<const float> sphere_flat(reinterpret_cast<const float*>(sphere.data()), sphere.size() * 3);
  if (auto r = write_pam_dataset<float>(g, "sphere_vertices", {sphere.size(), 3}, sphere_flat); !r) return r;
  const auto affine = flatten_affine(h.voxel_to_rasmm);
  if (auto r = write_pam_dataset<double>(g, "affine", {4, 4}, affine); !r) return r;

  // 5-9: dense peak buffers and the per-peak values.
  const hsize_t x = h.dimensions[0], y = h.dimensions[1], z = h.dimensions[2];
  // Example: a 2x2x1 grid with p=3 gives 12 slots and 36 direction floats.
  const std::size_t slots = static_cast<std::size_t>(x * y * z) * p;
  std::vector<float> dirs(3 * slots, 0.0f), values(slots, 0.0f);
  std::vector<std::int32_t> indices(slots, -1);
  const auto reused = reusable_peak_indices(d, sphere);
  struct PeakDpf {
    std::string name;
    ZvfResult<std::vector<float>> source;
    std::vector<float> dense;
  };
  std::vector<PeakDpf> others;
  for (const auto& [dpf, array] : d.dpf_arrays)
    if (array.ncols() == 1 && dpf != "qa" && dpf != "pam_peak_index" && dpf != "amplitude")
      others.push_back({dpf, d.scalar_dpf_f32(dpf), std::vector<float>(slots, 0.0f)});
  const auto qa = d.scalar_dpf_f32("qa");
  // qa is optional: if it cannot be read as float, its dataset is left out.
  std::vector<float> qa_dense(qa ? slots : 0, 0.0f);
  const auto amplitude = d.scalar_dpf_f32("amplitude");
  if (!amplitude) return zvf_fail(amplitude.error());

  // 10: fill the slots.
  const Matrix3f rot = orientation_matrix(h.voxel_to_rasmm);
  VertexSearch search(sphere);
  const std::vector<Vec3f> directions = d.directions();
  for (std::size_t k = 0; k < voxels.size(); ++k) {
    const std::uint32_t first = d.offset(k), count = d.peaks_per_voxel(k);
    for (std::uint32_t j = 0; j < count; ++j) {
      // o is the peak's index in the sparse arrays. s is its dense slot: the voxel's flat grid
      // index times p, plus j.
      const std::size_t o = first + j, s = p * voxels[k] + j;
      values[s] = (*amplitude)[o];
      const Vec3f u = rotate_dir_ras_to_pam(directions[o], rot);
      float* dir = &dirs[3 * s];
      std::int32_t index;
      // With reused indices, dir keeps its zero initial value and is set to the rotated direction
      // below.
      if (reused) {
        index = (*reused)[o];
      } else {
        if (sphere.empty())
          return zvf_fail(ZvfError::format("the exported sphere has no vertices to index the peaks"));
        const auto [at, dot] = search.max_abs_dot(u);
        index = static_cast<std::int32_t>(at);
        // Peaks are axial, so the nearest vertex up to sign is chosen and flipped to match u's
        // hemisphere.
        const float sign = dot < 0.0f ? -1.0f : 1.0f;
        for (int c = 0; c < 3; ++c) dir[c] = sign * sphere[at][c];
      }
      // A zero direction, whether from the reused path or a zero vertex, is replaced by the
      // rotated peak direction u.
      if (dir[0] == 0.0f && dir[1] == 0.0f && dir[2] == 0.0f)
        for (int c = 0; c < 3; ++c) dir[c] = u[c];
      indices[s] = index;
      if (qa) qa_dense[s] = (*qa)[o];
      for (auto& other : others) {
        if (!other.source) return zvf_fail(ZvfError::format("missing sparse DPF data for '" + other.name + "'"));
        other.dense[s] = (*other.source)[o];
      }
    }
  }

  // 11: the per-peak datasets.
  const std::vector<hsize_t> peak_shape{x, y, z, p};
  if (auto r = write_pam_dataset<float>(g, "peak_dirs", {x, y, z, p, 3}, dirs); !r) return r;
  if (auto r = write_pam_dataset<float>(g, "peak_values", peak_shape, values); !r) return r;
  if (auto r = write_pam_dataset<std::int32_t>(g, "peak_indices", peak_shape, indices); !r) return r;
  if (qa)
    if (auto r = write_pam_dataset<float>(g, "qa", peak_shape, qa_dense); !r) return r;
  for (const auto& other : others)
    if (auto r = write_pam_dataset<float>(g, other.name, peak_shape, other.dense); !r) return r;

  // 12: one-column DPVs, "gfa" first.
  const std::size_t grid = static_cast<std::size_t>(x * y * z);
  std::vector<std::pair<std::string, std::vector<float>>> maps;
  for (const auto& [dpv, array] : d.dpv_arrays) {
    if (array.ncols() != 1) continue;
    auto sparse = d.scalar_dpv_f32(dpv);
    if (!sparse) return zvf_fail(sparse.error());
    std::vector<float> dense(grid, 0.0f);
    for (std::size_t k = 0; k < voxels.size() && k < sparse->size(); ++k) dense[voxels[k]] = (*sparse)[k];
    maps.emplace_back(dpv, std::move(dense));
  }
  // Moves "gfa" to the front and keeps the other maps in their original relative order.
  std::stable_partition(maps.begin(), maps.end(), [](const auto& m) { return m.first == "gfa"; });
  for (const auto& [dpv, dense] : maps)
    if (auto r = write_pam_dataset<float>(g, dpv, {x, y, z}, dense); !r) return r;

  // 13-14: SH and ODF rows, densified.
  const auto scatter_rows = [&](std::span<const float> rows, std::size_t k) {
    std::vector<float> dense(grid * k, 0.0f);
    // Copies only rows that are fully present; voxel i's row goes to row voxels[i] of the dense
    // grid.
    for (std::size_t i = 0; i < voxels.size() && (i + 1) * k <= rows.size(); ++i)
      std::copy_n(rows.begin() + i * k, k, dense.begin() + voxels[i] * k);
    return dense;
  };
  auto sh = pam_sh_coefficients(d, options.non_legacy_sh_basis);
  if (!sh) return zvf_fail(sh.error());
  if (*sh)
    if (auto r = write_pam_dataset<float>(g, "shm_coeff", {x, y, z, (*sh)->k}, scatter_rows((*sh)->rows, (*sh)->k)); !r)
      return r;
  // ODF amplitudes are written only when they are float32 and have one column per exported sphere
  // vertex.
  if (const auto it = d.odf_arrays.find("amplitudes");
      it != d.odf_arrays.end() && it->second.dtype() == DType::Float32 && it->second.ncols() == sphere.size()) {
    const TypedView2D odf = it->second.view_f32();
    if (auto r = write_pam_dataset<float>(g, "odf", {x, y, z, odf.ncols},
                                          scatter_rows({odf.data, odf.rows * odf.ncols}, odf.ncols));
        !r)
      return r;
  }

  // 15-17: metadata, then close.
  const double total_weight = pam_metadata_value(h, &PamMetadata::total_weight, "_ZVF_PAM_TOTAL_WEIGHT", 0.5);
  const double ang_thr = pam_metadata_value(h, &PamMetadata::ang_thr, "_ZVF_PAM_ANG_THR", 60.0);
  if (auto r = write_pam_dataset<double>(g, "total_weight", {1}, std::span<const double>(&total_weight, 1)); !r) return r;
  if (auto r = write_pam_dataset<double>(g, "ang_thr", {1}, std::span<const double>(&ang_thr, 1)); !r) return r;
  // The group is closed before the file, each explicitly, so that a failure to close or flush is
  // reported.
  if (!group.close()) return zvf_fail(hdf5_error("cannot close group 'pam'"));
  if (!file.close()) return zvf_fail(hdf5_error("cannot close " + name));
  return {};
}

}  // namespace vistrel::zvf

/*
 * Writes each part of a dataset as a raw file under a directory tree, optionally storing large
 * float32 arrays as uint8 codes. DirWriter carries the root, the quantisation settings and its own
 * copy of the header. save_data_dir adds a quantisation entry to that copy for each array it
 * encodes, and save_directory writes header.json only after every array, so those entries are
 * included. Any failure stops the write at once and leaves the files already written in place.
 */
#include "zvf/directory_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zvf/filename.hpp"
#include "zvf/header.hpp"

namespace vistrel::zvf {
namespace {

namespace fs = std::filesystem;

ZvfResult<void> make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return zvf_fail(ZvfError::io(ec));
  // This check turns an existing non-directory at p into a not_a_directory error.
  if (!fs::is_directory(p, ec)) return zvf_fail(ZvfError::io(std::make_error_code(std::errc::not_a_directory)));
  return {};
}

ZvfResult<void> write_bytes(const fs::path& path, std::span<const std::uint8_t> b) {
  return write_file_bytes(path, b.data(), b.size());
}

// Returns the uint8 codes and the header entry, or nothing when the array stays as it is.
bool quantize_array(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& codes, QuantizationEntry& q) {
  const std::size_t n = bytes.size() / 4;
  std::vector<float> v(n);
  std::memcpy(v.data(), bytes.data(), n * 4);
  // NaNs are skipped when finding the range; an all-NaN array leaves lo = inf and hi = -inf, which
  // gives a negative slope.
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (std::isnan(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  // Dividing by 255.99 rather than 256 keeps hi just under 256 after scaling: a range of 0..255.99
  // gives slope 1, and hi maps to code 255.
  const float slope = (hi - lo) / 255.99f;
  // A constant array (slope 0), an all-NaN array and an infinite range are all left unquantised.
  if (!(slope > 0.0f) || std::isinf(slope)) return false;
  const float inv = 1.0f / slope;
  codes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float s = (v[i] - lo) * inv;
    // Example with slope 1 and lo 0: 1.5 becomes code 1, while NaN scales to NaN and is stored as
    // 0.
    codes[i] = std::isnan(s) ? 0 : static_cast<std::uint8_t>(std::trunc(std::clamp(s, 0.0f, 255.0f)));
  }
  q = QuantizationEntry{slope, lo, "uint8"};
  return true;
}

struct DirWriter {
  const fs::path root;
  std::size_t min_quant_len;
  bool quantize;
  Header header;

  ZvfResult<void> save_data_dir(const ArrayTable& t, const std::string& prefix, bool quantisable) {
    if (t.empty()) return {};
    if (auto r = check_array_name(prefix); !r) return r;
    const fs::path dir = root / prefix;
    if (auto r = make_dirs(dir); !r) return r;
    for (const auto& [name, a] : t) {
      if (auto r = check_array_name(name); !r) return r;
      const std::size_t slash = name.rfind('/');
      if (slash != std::string::npos)
        if (auto r = make_dirs(dir / name.substr(0, slash)); !r) return r;
      const auto bytes = a.bytes();
      if (quantize && quantisable && a.dtype() == DType::Float32 && !bytes.empty() &&
          bytes.size() / 4 >= min_quant_len) {
        std::vector<std::uint8_t> codes;
        QuantizationEntry q;
        if (quantize_array(bytes, codes, q)) {
          const fs::path file = dir / ZvfFilename{name, a.ncols(), DType::Uint8}.to_filename();
          if (auto r = write_bytes(file, codes); !r) return r;
          // Keyed by the same relative path as the file's directory, so a dpg array gets a key
          // such as dpg/{group}/{name}.
          header.array_quantization[prefix + "/" + name] = q;
          continue;
        }
      }
      // Arrays that were not quantised, including those quantize_array declined, are written with
      // their own dtype.
      if (auto r = write_bytes(dir / ZvfFilename{name, a.ncols(), a.dtype()}.to_filename(), bytes); !r) return r;
    }
    return {};
  }

  // dpg/{group}/ directories, each like a quantisable data directory.
  ZvfResult<void> save_dpg_dir(const std::map<std::string, ArrayTable>& dpg) {
    for (const auto& [group, t] : dpg) {
      if (auto r = check_array_name(group); !r) return r;
      if (auto r = save_data_dir(t, "dpg/" + group, true); !r) return r;
    }
    return {};
  }
};

}  // namespace

ZvfResult<void> save_directory(const ZvfDataset& d, const fs::path& path, std::size_t min_quant_len, bool quantize) {
  if (auto r = make_dirs(path); !r) return r;
  DirWriter w{path, min_quant_len, quantize, d.header};
  // Entries from the input header are dropped, so only the arrays quantised in this run are
  // described.
  w.header.array_quantization.clear();
  if (auto r = write_bytes(path / "mask.uint8", d.mask_bytes); !r) return r;
  if (auto r = write_bytes(path / "offsets.uint32", d.offsets_bytes); !r) return r;
  if (auto r = write_bytes(path / "directions.3.float32", d.directions_bytes); !r) return r;
  if (d.sphere_vertex_bytes) {
    if (auto r = make_dirs(path / "sphere"); !r) return r;
    if (auto r = write_bytes(path / "sphere" / "vertices.3.float32", *d.sphere_vertex_bytes); !r) return r;
    if (d.sphere_face_bytes)
      if (auto r = write_bytes(path / "sphere" / "faces.3.uint32", *d.sphere_face_bytes); !r) return r;
  }
  if (auto r = w.save_data_dir(d.odf_arrays, "odf", true); !r) return r;
  if (auto r = w.save_data_dir(d.sh_arrays, "sh", true); !r) return r;
  if (auto r = w.save_data_dir(d.dpv_arrays, "dpv", true); !r) return r;
  if (auto r = w.save_data_dir(d.dpf_arrays, "dpf", false); !r) return r;
  if (auto r = w.save_data_dir(d.group_arrays, "groups", false); !r) return r;
  if (auto r = w.save_dpg_dir(d.dpg_arrays); !r) return r;
  return w.header.write_to(path / "header.json");
}

}  // namespace vistrel::zvf

/*
 * Serialises the container header to JSON and writes it to disk. to_json emits the fixed keys in
 * kHeaderFixedKeys order, leaves out absent optional ones, and then emits the extra keys, refusing
 * any extra key that matches a fixed one. write_to puts that text into a file through
 * write_file_bytes. Two lookups read back extra numeric keys and map SH_BASIS to a dipy basis
 * name.
 */
#include "zvf/header.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "zvf/json_text.hpp"

namespace vistrel::zvf {
namespace {

// Evaluates a result once and returns its error from the enclosing function; the do/while(0) lets
// it be used as a single statement.
#define TRY(expr)                 \
  do {                            \
    auto r_ = (expr);             \
    if (!r_) return zvf_fail(r_.error()); \
  } while (0)

// Only A–Z are changed, so other bytes, including non-ASCII ones, pass through untouched.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

ZvfResult<std::string> Header::to_json() const {
  // The clash check runs before any output, so a bad header yields the error and no partial text.
  for (const auto& [k, v] : extra)
    for (const char* fixed : kHeaderFixedKeys)
      if (k == fixed) return zvf_fail(ZvfError::json("extra header key " + k + " duplicates a fixed key"));

  JsonPrettyWriter w;
  w.begin_object();
  TRY(w.key("VOXEL_TO_RASMM"));
  w.begin_array();
  for (const auto& row : voxel_to_rasmm) {
    w.begin_array();
    for (double v : row) w.number_f64(v);
    w.end_array();
  }
  w.end_array();
  TRY(w.key("DIMENSIONS"));
  w.begin_array();
  for (auto d : dimensions) w.number_u64(d);
  w.end_array();
  TRY(w.key("NB_VOXELS"));
  w.number_u64(nb_voxels);
  TRY(w.key("NB_PEAKS"));
  w.number_u64(nb_peaks);
  // Each helper writes its key only when the value is present; a failure in key or string writing
  // is passed back.
  auto opt_u64 = [&](const char* k, const std::optional<std::uint64_t>& v) -> ZvfResult<void> {
    if (!v) return {};
    TRY(w.key(k));
    w.number_u64(*v);
    return {};
  };
  auto opt_text = [&](const char* k, const std::optional<std::string>& v) -> ZvfResult<void> {
    if (!v) return {};
    TRY(w.key(k));
    return w.string(*v);
  };
  auto opt_bool = [&](const char* k, const std::optional<bool>& v) -> ZvfResult<void> {
    if (!v) return {};
    TRY(w.key(k));
    w.boolean(*v);
    return {};
  };
  TRY(opt_u64("NB_SPHERE_VERTICES", nb_sphere_vertices));
  TRY(opt_u64("NB_SPHERE_FACES", nb_sphere_faces));
  TRY(opt_u64("SH_ORDER", sh_order));
  TRY(opt_text("SH_BASIS", sh_basis));
  TRY(opt_bool("SH_FULL_BASIS", sh_full_basis));
  TRY(opt_bool("SH_LEGACY", sh_legacy));
  TRY(opt_text("CANONICAL_DENSE_REPRESENTATION", canonical_dense_representation));
  TRY(opt_text("SPHERE_ID", sphere_id));
  TRY(opt_text("ODF_SAMPLE_DOMAIN", odf_sample_domain));
  if (!array_quantization.empty()) {
    TRY(w.key("ARRAY_QUANTIZATION"));
    w.begin_object();
    for (const auto& [name, q] : array_quantization) {
      TRY(w.key(name));
      w.begin_object();
      TRY(w.key("slope"));
      w.number_f32(q.slope);
      TRY(w.key("intercept"));
      w.number_f32(q.intercept);
      TRY(w.key("stored_dtype"));
      TRY(w.string(q.stored_dtype));
      w.end_object();
    }
    w.end_object();
  }
  if (pam_metadata) {
    TRY(w.key("PAM_METADATA"));
    w.begin_object();
    if (pam_metadata->total_weight) {
      TRY(w.key("total_weight"));
      w.number_f64(*pam_metadata->total_weight);
    }
    if (pam_metadata->ang_thr) {
      TRY(w.key("ang_thr"));
      w.number_f64(*pam_metadata->ang_thr);
    }
    if (pam_metadata->basis_assumed) {
      TRY(w.key("basis_assumed"));
      TRY(w.string(*pam_metadata->basis_assumed));
    }
    w.end_object();
  }
  for (const auto& [k, v] : extra) {
    TRY(w.key(k));
    TRY(w.value(v));
  }
  w.end_object();
  return w.take();
}

ZvfResult<void> write_file_bytes(const std::filesystem::path& path, const void* bytes, std::size_t n) {
  // Mode 0666 is still reduced by the process umask; O_TRUNC discards any earlier contents.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
  const char* p = static_cast<const char*>(bytes);
  std::size_t left = n;
  // write may take fewer bytes than asked, so it loops until all n are written, retrying after
  // EINTR.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return zvf_fail(ZvfError::io(std::error_code(e, std::generic_category())));
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // Errors reported by close, such as delayed write failures, are returned as Io too.
  if (::close(fd) != 0) return zvf_fail(ZvfError::io(std::error_code(errno, std::generic_category())));
  return {};
}

ZvfResult<void> Header::write_to(const std::filesystem::path& path) const {
  auto text = to_json();
  if (!text) return zvf_fail(text.error());
  return write_file_bytes(path, text->data(), text->size());
}

std::optional<double> Header::extra_number(const std::string& key) const {
  const auto it = extra.find(key);
  if (it == extra.end()) return std::nullopt;
  const auto& j = it->second;
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values.
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  if (j.is_number_float()) return j.get<double>();
  return std::nullopt;
}

std::optional<std::string> Header::dipy_basis_name() const {
  if (!sh_basis) return std::nullopt;
  // The match ignores case: "MRtrix3" and "mrtrix3" both give "tournier07".
  const std::string b = ascii_lower(*sh_basis);
  if (b == "dipy" || b == "descoteaux07")
    return sh_legacy.value_or(false) ? "descoteaux07_legacy" : "descoteaux07";
  if (b == "mrtrix" || b == "mrtrix3" || b == "tournier07") return "tournier07";
  return std::nullopt;
}

}  // namespace vistrel::zvf

// Assembles a container dataset in memory. The caller appends peaks voxel by voxel in mask order
// (directions first, then the new total to `offsets`) and attaches arrays; `finalize` validates
// the whole and yields the immutable dataset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zvf/dataset.hpp"
#include "zvf/dtype.hpp"
#include "zvf/error.hpp"
#include "zvf/header.hpp"
#include "zvf/vec3.hpp"

namespace vistrel::zvf {

struct RawArray {
  std::vector<std::uint8_t> bytes;
  std::size_t ncols = 1;
  DType dtype = DType::Float32;
};

class ZvfBuilder {
 public:
  // The mask must hold X*Y*Z bytes (std::invalid_argument otherwise: a caller's bug).
  ZvfBuilder(const Affine4& affine, const std::array<std::uint64_t, 3>& dimensions, std::vector<std::uint8_t> mask);

  // Header options, absent until set.
  std::optional<std::uint64_t> sh_order;
  std::optional<std::string> sh_basis;
  std::optional<bool> sh_full_basis;
  std::optional<bool> sh_legacy;
  std::optional<std::string> canonical_dense_representation;
  std::optional<std::string> sphere_id;
  std::optional<std::string> odf_sample_domain;
  std::optional<PamMetadata> pam_metadata;

  Affine4 affine;
  std::array<std::uint64_t, 3> dimensions;
  std::vector<std::uint8_t> mask;
  std::vector<std::uint32_t> offsets{0};
  std::vector<Vec3f> directions;
  std::optional<std::vector<Vec3f>> sphere_vertices;
  std::optional<std::vector<Face>> sphere_faces;

  // Inserts or replaces an SH array; the dense representation becomes "sh" when unset.
  void set_sh_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype);
  void set_odf_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype);
  void set_dpv_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype);
  void set_dpf_data(const std::string& name, std::vector<std::uint8_t> bytes, std::size_t ncols, DType dtype);
  void set_extra_value(const std::string& key, nlohmann::json value);

  const std::map<std::string, RawArray>& odf_table() const { return odf_; }
  const std::map<std::string, RawArray>& sh_table() const { return sh_; }
  const std::map<std::string, RawArray>& dpv_table() const { return dpv_; }
  const std::map<std::string, RawArray>& dpf_table() const { return dpf_; }

  // The structural checks, in order; the first failure is a Format error.
  ZvfResult<void> validate() const;
  // Validates, then moves everything into a dataset.
  ZvfResult<ZvfDataset> finalize() &&;

 private:
  std::map<std::string, RawArray> odf_, sh_, dpv_, dpf_;
  std::map<std::string, nlohmann::json> extra_;
};

}  // namespace vistrel::zvf

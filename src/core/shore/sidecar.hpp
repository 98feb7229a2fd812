// The metadata record that travels with a SHORE coefficient volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/qspace.hpp"

namespace vistrel {

enum class BvecFrame { image_axis, world_ras };
const char* bvec_frame_name(BvecFrame f);

struct Provenance {
  std::string tool, version, git_sha, build_timestamp;
  std::uint64_t threads_used = 0;
  double duration_secs = 0.0;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> hostname, started_at_utc;
};

struct SidecarMetadata {
  std::uint32_t radial_order = 0;
  double zeta = 0.0;
  double big_delta = 0.0, small_delta = 0.0;
  DeltaSource delta_source = DeltaSource::estimated_tortoise;
  std::optional<double> gmax_tesla_per_meter;
  nlohmann::json solver;
  std::size_t n_coefficients = 0;
  BvecFrame bvec_frame = BvecFrame::image_axis;
  std::optional<std::vector<double>> dwi_shells;
  std::optional<Provenance> provenance;
};

// Keys sorted at every level (nlohmann::json objects are ordered maps).
nlohmann::json sidecar_json(const SidecarMetadata& m);

}  // namespace vistrel

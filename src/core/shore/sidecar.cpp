/*
 * Turns a SidecarMetadata into a JSON object. Optional fields are written only when present,
 * including the nested provenance and its own optional entries.
 */
#include "core/shore/sidecar.hpp"

namespace vistrel {

const char* bvec_frame_name(BvecFrame f) { return f == BvecFrame::world_ras ? "world-ras" : "image-axis"; }

nlohmann::json sidecar_json(const SidecarMetadata& m) {
  nlohmann::json j = nlohmann::json::object();
  // The basis name is always "shore"; only the order and zeta vary.
  j["basis"] = {{"name", "shore"}, {"radial_order", m.radial_order}, {"zeta", m.zeta}};
  j["big_delta_seconds"] = m.big_delta;
  j["small_delta_seconds"] = m.small_delta;
  // tau = big_delta - small_delta / 3: big_delta 0.03 s and small_delta 0.012 s give 0.026 s.
  j["tau_seconds"] = m.big_delta + m.small_delta / (-3.0);
  j["delta_source"] = delta_source_name(m.delta_source);
  // An absent gradient strength leaves the key out instead of writing null.
  if (m.gmax_tesla_per_meter) j["gmax_tesla_per_meter"] = *m.gmax_tesla_per_meter;
  j["solver"] = m.solver;
  j["n_coefficients"] = m.n_coefficients;
  j["bvec_frame"] = bvec_frame_name(m.bvec_frame);
  if (m.dwi_shells) j["dwi_shells"] = *m.dwi_shells;
  if (m.provenance) {
    const Provenance& p = *m.provenance;
    nlohmann::json pj = {{"tool", p.tool},
                         {"version", p.version},
                         {"git_sha", p.git_sha},
                         {"build_timestamp", p.build_timestamp},
                         {"threads_used", p.threads_used},
                         {"duration_secs", p.duration_secs}};
    if (p.argv) pj["argv"] = *p.argv;
    if (p.hostname) pj["hostname"] = *p.hostname;
    if (p.started_at_utc) pj["started_at_utc"] = *p.started_at_utc;
    j["provenance"] = std::move(pj);
  }
  return j;
}

}  // namespace vistrel

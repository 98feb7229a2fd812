// The multi-tissue export: WM FOD SH coefficients, GM and CSF maps, WM peaks with dispersion and
// the three tissue responses as one container dataset in canonical RAS+ order, written safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/export/output_format.hpp"
#include "core/multitissue/response.hpp"
#include "zvf/vec3.hpp"

namespace vistrel {

struct TissueResponses {
  TissueResponse wm, gm, csf;
};

// {"coeffs": one array of numbers per shell row, "lmax": integer}; non-finite numbers become null.
nlohmann::json tissue_json(const TissueResponse& response);
// {"csf": ..., "gm": ..., "wm": ...}.
nlohmann::json responses_json(const TissueResponse& wm, const TissueResponse& gm, const TissueResponse& csf);

// wm (X, Y, Z, n_wm), gm and csf (X, Y, Z, 1), mask (X, Y, Z); the volumes are read in place (copied
// only when they must be reordered). The responses are stored under the header key `extra_key`.
Result<void> write_multitissue_zvf(const std::filesystem::path& path, const zvf::Affine4& affine,
                                   const NdArray<bool>& mask, const NdView<float>& wm, const NdView<float>& gm,
                                   const NdView<float>& csf,
                                   std::uint64_t lmax_wm, const TissueResponses& responses,
                                   const std::string& extra_key, const OutputFormat& format, bool overwrite);

}  // namespace vistrel

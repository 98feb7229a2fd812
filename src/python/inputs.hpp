// The shared input builders of every wrapper: gradient tables, DWI bundles, affines, and the
// mapping of library failures to Python exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core/dwi.hpp"
#include "core/error.hpp"
#include "python/pyheaders.hpp"

namespace vistrel::py {

// Converts a failure into a ValueError with its display text; always returns nullptr.
PyObject* map_err(const VistrelError& e);
PyObject* map_err(const std::string& message);

// bvals float64 (N), bvecs float64 (N', 3). Returns nullopt with ValueError set.
std::optional<GradientTable> gradient_table(const NdView<double>& bvals, const NdView<double>& bvecs,
                                            double b0_threshold, std::optional<double> big_delta = std::nullopt,
                                            std::optional<double> small_delta = std::nullopt);
// Checks data against the table and the mask against the data, then copies the mask and the masked
// voxels' series, in parallel on n_threads workers (see run()).
std::optional<DwiData> dwi_data(const NdView<float>& data, const NdView<bool>& mask, GradientTable table,
                                std::optional<std::uint64_t> n_threads);
// affine float64 2-D, must be 4x4.
std::optional<Eigen::Matrix4d> affine_from(const NdView<double>& affine);

}  // namespace vistrel::py

// The shared input builders of every wrapper: gradient tables, DWI bundles, affines, and the
// mapping of library failures to Python exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "core/dwi.hpp"
#include "core/error.hpp"
#include "python/binder.hpp"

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
// A masked DWI series as the model fits take it.
struct DwiInput {
  Array<float, 4> data;
  Array<double, 1> bvals;
  Array<double, 2> bvecs;
  Array<bool, 3> mask;  // required
  double b0_threshold = kDefaultB0Threshold;
};
// The rows "data, bvals, bvecs, mask" of the DwiInput member M of an argument struct.
template <auto M>
constexpr auto dwi_rows() {
  using A = typename MemberOf<decltype(M)>::type;
  return Rows<A, 4>{pos<M, &DwiInput::data>("data"), pos<M, &DwiInput::bvals>("bvals"),
                    pos<M, &DwiInput::bvecs>("bvecs"), pos<M, &DwiInput::mask>("mask")};
}
// Its row "b0_threshold=50.0" (keyword-only).
template <auto M>
constexpr auto b0_threshold_row() {
  return kw<M, &DwiInput::b0_threshold>("b0_threshold", "50.0");
}
// The gradient table and the checked copy of the series (dwi_data above); nullopt with ValueError set.
std::optional<DwiData> dwi_data(const DwiInput& in, std::optional<std::uint64_t> n_threads,
                                std::optional<double> big_delta = std::nullopt,
                                std::optional<double> small_delta = std::nullopt);

// affine float64 2-D, must be 4x4.
std::optional<Eigen::Matrix4d> affine_from(const NdView<double>& affine);

}  // namespace vistrel::py

/*
 * Builds the validated inputs that the wrappers pass to the library, and turns failures into
 * ValueError. gradient_table copies bvals and bvecs into vectors and leaves their checks to
 * GradientTable::create. dwi_data first checks the volume count and the mask grid, then gathers
 * the masked series, optionally inside a task arena of the requested size. Every builder returns
 * nullopt with the exception already set, so callers only return nullptr.
 */
#include "python/inputs.hpp"

#include <tbb/task_arena.h>

#include "python/guard.hpp"
#include "python/run.hpp"
#include "zvf/format.hpp"

namespace vistrel::py {

PyObject* map_err(const VistrelError& e) { return map_err(e.display()); }

PyObject* map_err(const std::string& message) {
  set_error(PyExc_ValueError, message);
  return nullptr;
}

std::optional<GradientTable> gradient_table(const NdView<double>& bvals, const NdView<double>& bvecs,
                                            double b0_threshold, std::optional<double> big_delta,
                                            std::optional<double> small_delta) {
  std::vector<double> b(bvals.shape[0]);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = bvals.at(i);
  // Only the column count is checked here. The row count goes on to GradientTable::create with the
  // vectors.
  if (bvecs.shape[1] != 3) {
    map_err("bvecs must have shape (N, 3), got " + zvf::fmt_shape(bvecs.shape));
    return std::nullopt;
  }
  std::vector<std::array<double, 3>> g(bvecs.shape[0]);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = {bvecs.at(i, 0), bvecs.at(i, 1), bvecs.at(i, 2)};
  auto t = GradientTable::create(std::move(b), std::move(g), big_delta, small_delta, GradientTable::kDefaultGmax,
                                 b0_threshold);
  if (!t) {
    map_err(t.error());
    return std::nullopt;
  }
  return std::move(*t);
}

std::optional<DwiData> dwi_data(const NdView<float>& data, const NdView<bool>& mask, GradientTable table,
                                std::optional<std::uint64_t> n_threads) {
  // For example, data of shape (96, 96, 60, 65) with a 64-entry table fails here.
  if (data.shape[3] != table.size()) {
    map_err("data has " + std::to_string(data.shape[3]) + " volumes but the gradient table has " +
            std::to_string(table.size()));
    return std::nullopt;
  }
  // The first three dimensions, e.g. (96, 96, 60) from (96, 96, 60, 65). The mask's shape must
  // equal this exactly.
  const std::vector<std::size_t> spatial(data.shape.begin(), data.shape.begin() + 3);
  if (mask.shape != spatial) {
    map_err("mask shape " + zvf::fmt_shape(mask.shape) + " does not match data spatial shape " + zvf::fmt_shape(spatial));
    return std::nullopt;
  }
  // The copy is made with the interpreter lock held, so no other thread writes the caller's buffer
  // meanwhile, on the workers the call's job will have.
  auto gather = [&] { return DwiData::gather(data, mask.to_owned(), std::move(table)); };
  // Without n_threads the gather runs directly. Otherwise it runs in a new arena sized by
  // pool_size, so its parallel work is limited to that many workers.
  if (!n_threads) return gather();
  tbb::task_arena pool(pool_size(*n_threads));
  return pool.execute(gather);
}

std::optional<DwiData> dwi_data(const DwiInput& in, std::optional<std::uint64_t> n_threads,
                                std::optional<double> big_delta, std::optional<double> small_delta) {
  auto table = gradient_table(in.bvals, in.bvecs, in.b0_threshold, big_delta, small_delta);
  if (!table) return std::nullopt;
  return dwi_data(in.data, in.mask, std::move(*table), n_threads);
}

std::optional<Eigen::Matrix4d> affine_from(const NdView<double>& affine) {
  // Only the shape is checked; the values are read as given.
  if (affine.shape[0] != 4 || affine.shape[1] != 4) {
    map_err("affine must be 4x4, got " + zvf::fmt_shape(affine.shape));
    return std::nullopt;
  }
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = affine.at(r, c);
  return m;
}

}  // namespace vistrel::py

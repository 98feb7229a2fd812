/*
 * Evaluates rows of Tournier SH coefficients on a fixed direction set and clamps negative
 * amplitudes to zero. The plan builds the basis matrix once from the coefficient count;
 * apply_row_into multiplies one row by it, and sample_rows_nonnegative runs that over all rows in
 * parallel, each row writing its own output slice.
 */
#include "zvf/sh/sampling.hpp"

#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vistrel::zvf {

ZvfResult<RowSamplePlan> RowSamplePlan::for_sh_rows_nonnegative(std::span<const Vec3f> directions, std::size_t k) {
  // No coefficients is no SH function (the lmax rule's 0 for 0 would make a one-column plan).
  if (k == 0) return zvf_fail(sh_cardinality_error(k, "MRtrix"));
  // Fails for any k that is not a Tournier coefficient count.
  auto lmax = tournier_lmax_for_ncoeffs(k);
  if (!lmax) return zvf_fail(lmax.error());
  RowSamplePlan plan;
  plan.basis_ = sh2amp_cart(directions, *lmax);
  return plan;
}

void RowSamplePlan::apply_row_into(std::span<const float> coeffs, std::span<float> out) const {
  if (coeffs.size() != ncoeffs() || out.size() != ndirections())
    throw std::logic_error("apply_row_into: coefficient or output length does not match the plan");
  const std::size_t k = ncoeffs();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float* b = basis_.data() + i * k;
    float acc = 0.0f;
    for (std::size_t j = 0; j < k; ++j) acc += b[j] * coeffs[j];
    // A NaN sum compares false and passes through unclamped.
    out[i] = acc < 0.0f ? 0.0f : acc;
  }
}

ZvfResult<std::vector<float>> sample_rows_nonnegative(std::span<const float> rows, std::size_t k,
                                                      std::span<const Vec3f> directions) {
  auto plan = RowSamplePlan::for_sh_rows_nonnegative(directions, k);
  if (!plan) return zvf_fail(plan.error());
  // A partial trailing row (rows.size() not a multiple of k) is left out.
  const std::size_t n = k == 0 ? 0 : rows.size() / k;
  const std::size_t nd = directions.size();
  std::vector<float> out(n * nd);
  // Tasks of at least 64 rows write disjoint nd-long slices of `out` and only read the plan.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i)
      plan->apply_row_into(rows.subspan(i * k, k), std::span<float>(out).subspan(i * nd, nd));
  });
  return out;
}

}  // namespace vistrel::zvf

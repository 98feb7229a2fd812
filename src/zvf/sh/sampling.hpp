// Non-negative amplitudes of Tournier SH coefficient rows on a fixed direction set.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zvf/error.hpp"
#include "zvf/sh/basis.hpp"

namespace vistrel::zvf {

// The Tournier basis matrix of one direction set, built once and applied to many rows.
class RowSamplePlan {
 public:
  // The basis of the L implied by k (MRtrix cardinality check).
  static ZvfResult<RowSamplePlan> for_sh_rows_nonnegative(std::span<const Vec3f> directions, std::size_t k);
  std::size_t ncoeffs() const { return static_cast<std::size_t>(basis_.cols()); }
  std::size_t ndirections() const { return static_cast<std::size_t>(basis_.rows()); }
  const BasisMatrix& basis() const { return basis_; }
  // out = max(B * coeffs, 0); lengths other than the plan's are a programming error.
  void apply_row_into(std::span<const float> coeffs, std::span<float> out) const;

 private:
  BasisMatrix basis_;
};

// One row of non-negative amplitudes (one per direction) per row of k coefficients.
ZvfResult<std::vector<float>> sample_rows_nonnegative(std::span<const float> rows, std::size_t k,
                                                      std::span<const Vec3f> directions);

}  // namespace vistrel::zvf

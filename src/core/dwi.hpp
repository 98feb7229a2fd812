// The DWI bundle handed to the model fits.
#pragma once

#include "core/array.hpp"
#include "core/error.hpp"
#include "core/qspace.hpp"

namespace vistrel {

struct DwiData {
  GradientTable table;
  NdArray<float> data;  // (X, Y, Z, N)
  NdArray<bool> mask;   // (X, Y, Z)

  // Takes ownership; performs no checks (the module layer checks the shapes first).
  static DwiData from_table(NdArray<float> data, NdArray<bool> mask, GradientTable table);
};

// The fallback brain mask: mean b=0 above 1% of its maximum.
Result<NdArray<bool>> b0_mask(const NdView<float>& data, std::span<const double> bvals, double b0_threshold);

}  // namespace vistrel

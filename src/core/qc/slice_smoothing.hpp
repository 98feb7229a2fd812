// In-plane Gaussian smoothing of one slice: two separable passes with mirrored edges, each
// accumulated in float64 and stored as float32.
#pragma once

#include <cstddef>
#include <vector>

namespace vistrel {

// Weights exp(-0.5 k^2 / sigma^2) for k = -r ... r with r = floor(4 sigma + 0.5), divided by their
// sum (summed in order); the single weight 1 when sigma is 0. Requires sigma >= 0 and finite.
std::vector<double> gaussian_kernel(double sigma);

// Mirror index of t into [0, n): ... 1 0 | 0 1 ... n-1 | n-1 n-2 ... (the edge sample repeats).
// Requires n > 0.
std::size_t reflect_index(std::ptrdiff_t t, std::size_t n);

// Smooths contiguous n1 x n2 planes (row-major) in place, first along the rows' axis (n1), then
// along the columns' axis (n2), each pass reading the previous pass's output. Holds its own
// scratch; one smoother per task.
class PlaneSmoother {
 public:
  PlaneSmoother(const std::vector<double>& kernel, std::size_t n1, std::size_t n2);
  void smooth(float* plane);

 private:
  const std::vector<double>& w_;
  std::size_t r_, n1_, n2_;
  std::vector<float> tmp_;     // the first pass's output
  std::vector<double> acc_;    // one row of running sums
  std::vector<double> pad_;    // one mirrored row of the second pass
};

}  // namespace vistrel

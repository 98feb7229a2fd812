#include "core/qc/slice_smoothing.hpp"

#include <algorithm>
#include <cmath>

namespace vistrel {

std::vector<double> gaussian_kernel(double sigma) {
  if (!(sigma > 0.0)) return {1.0};
  const auto r = static_cast<std::ptrdiff_t>(std::floor(4.0 * sigma + 0.5));
  std::vector<double> w;
  w.reserve(static_cast<std::size_t>(2 * r + 1));
  for (std::ptrdiff_t k = -r; k <= r; ++k) {
    const double kd = static_cast<double>(k);
    w.push_back(std::exp(-0.5 * kd * kd / (sigma * sigma)));
  }
  double sum = 0.0;
  for (double x : w) sum += x;
  for (double& x : w) x /= sum;
  return w;
}

std::size_t reflect_index(std::ptrdiff_t t, std::size_t n) {
  const auto period = static_cast<std::ptrdiff_t>(2 * n);
  std::ptrdiff_t u = t % period;
  if (u < 0) u += period;
  const auto uu = static_cast<std::size_t>(u);
  return uu < n ? uu : 2 * n - 1 - uu;
}

PlaneSmoother::PlaneSmoother(const std::vector<double>& kernel, std::size_t n1, std::size_t n2)
    : w_(kernel), r_(kernel.size() / 2), n1_(n1), n2_(n2), tmp_(n1 * n2), acc_(n2), pad_(n2 + 2 * r_) {}

void PlaneSmoother::smooth(float* plane) {
  if (n1_ == 0 || n2_ == 0 || w_.size() == 1) return;
  const std::size_t taps = w_.size();
  const auto r = static_cast<std::ptrdiff_t>(r_);
  double* acc = acc_.data();

  // Along the first axis: whole rows at a time, so the inner loops run over contiguous memory.
  for (std::size_t c = 0; c < n1_; ++c) {
    std::fill(acc_.begin(), acc_.end(), 0.0);
    for (std::size_t m = 0; m < taps; ++m) {
      const float* src = plane + reflect_index(static_cast<std::ptrdiff_t>(c) - r + static_cast<std::ptrdiff_t>(m), n1_) * n2_;
      const double wm = w_[m];
      for (std::size_t t = 0; t < n2_; ++t) acc[t] += static_cast<double>(src[t]) * wm;
    }
    float* dst = tmp_.data() + c * n2_;
    for (std::size_t t = 0; t < n2_; ++t) dst[t] = static_cast<float>(acc[t]);
  }

  // Along the second axis: each row mirrored into a padded line, then the taps in order.
  double* pad = pad_.data();
  for (std::size_t c = 0; c < n1_; ++c) {
    const float* src = tmp_.data() + c * n2_;
    for (std::size_t q = 0; q < n2_ + 2 * r_; ++q)
      pad[q] = static_cast<double>(src[reflect_index(static_cast<std::ptrdiff_t>(q) - r, n2_)]);
    std::fill(acc_.begin(), acc_.end(), 0.0);
    for (std::size_t m = 0; m < taps; ++m) {
      const double* p = pad + m;
      const double wm = w_[m];
      for (std::size_t t = 0; t < n2_; ++t) acc[t] += p[t] * wm;
    }
    float* dst = plane + c * n2_;
    for (std::size_t t = 0; t < n2_; ++t) dst[t] = static_cast<float>(acc[t]);
  }
}

}  // namespace vistrel

/*
 * Projects SHORE coefficients onto the Tournier spherical-harmonic coefficients of the ODF.
 * shore_odf_factor gives one scalar per (n, l). shore_to_tournier_sh_matrix writes that scalar
 * into every (l, m) entry of a single matrix, reordering m and flipping signs between the two
 * conventions. project_volume copies that matrix to row-major form once and applies project_row to
 * each masked voxel, in parallel over x-planes.
 */
#include "core/shore/odf.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/shore/gamma.hpp"

namespace vistrel {
namespace {

// 2F1(l/2 + 3/2, l - n; l + 3/2; 2), a terminating series.
double odf_series(std::uint32_t n, std::uint32_t l) {
  const double half_l = 0.5 * l;
  double f = 0.0, t = 1.0;
  // The factor (l - n + i) is zero at i = n - l, so for l <= n the series ends there and the
  // 200-term cap is a backstop. Example n = 2, l = 0: terms 1, -4, 4, then 0, giving f = 1.
  for (int i = 0; i < 200; ++i) {
    if (t == 0.0 || std::abs(t) < 1e-15 * std::max(std::abs(f), 1.0)) break;
    f += t;
    const double di = i;
    t = t * 2.0 * (half_l + 1.5 + di) * (static_cast<double>(l) - static_cast<double>(n) + di) /
        ((di + 1.0) * (di + l + 1.5));
  }
  return f;
}

}  // namespace

double shore_odf_factor(std::uint32_t n, std::uint32_t l, double zeta) {
  const double half_l = 0.5 * l;
  const double fact = factorial(n - l);
  const double gn = gamma(n + 1.5);
  // l / 2 is integer division, so the sign is (-1)^(n - l/2): n = 3, l = 2 gives exponent 2,
  // positive.
  const double sign = (n - l / 2) % 2 == 1 ? -1.0 : 1.0;
  // The double negation leaves 2^(1.5 + l/2), e.g. 2^2.5 for l = 2.
  const double power = std::exp2(-(-1.5 - half_l));
  const double ratio = gamma(half_l + 1.5) * gn / (gamma(l + 1.5) * fact);
  const double norm = std::sqrt(2.0 * fact / (std::pow(zeta, 1.5) * gn));
  return power * ratio * sign * norm * odf_series(n, l);
}

Eigen::MatrixXd shore_to_tournier_sh_matrix(const ShoreBasis& basis, std::uint32_t lmax) {
  const std::size_t n_sh = (static_cast<std::size_t>(lmax) + 1) * (lmax + 2) / 2;
  Eigen::MatrixXd t = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n_sh), static_cast<Eigen::Index>(basis.size()));
  for (std::uint32_t n = 0; n <= basis.radial_order(); ++n)
    for (std::uint32_t l = 0; l <= n && l <= lmax; l += 2) {
      const double o = shore_odf_factor(n, l, basis.zeta());
      const std::size_t c0 = basis.column(n, l);
      // Row of (l, m = 0) in the even-degree Tournier layout: l = 2 gives 3, so SHORE m = -2 lands
      // on row 5 and m = 2 on row 1, while the column c0 + m + l walks the block from m = -l.
      const std::int64_t centre = static_cast<std::int64_t>(l) * (l + 1) / 2;
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
        // SHORE keeps its cosine terms at negative m, Tournier at positive m.
        const double v = m <= 0 || m % 2 == 1 ? o : -o;
        t(static_cast<Eigen::Index>(centre - m), static_cast<Eigen::Index>(c0 + (m + static_cast<std::int32_t>(l)))) = v;
      }
    }
  return t;
}

void project_row(const RowMajorMatrixXd& t, std::span<const double> coeffs, std::span<float> out) {
  const std::size_t k = coeffs.size();
  if (static_cast<std::size_t>(t.cols()) != k || static_cast<std::size_t>(t.rows()) != out.size())
    throw std::logic_error("projection matrix does not match the coefficients");
  for (std::size_t r = 0; r < out.size(); ++r) {
    // Row r starts at r * k only because t is row-major with k columns, which the check above
    // guarantees.
    const double* row = t.data() + r * k;
    double acc = 0.0;
    for (std::size_t j = 0; j < k; ++j) acc += row[j] * coeffs[j];
    out[r] = static_cast<float>(acc);
  }
}

NdArray<float> project_volume(const Eigen::MatrixXd& t, const NdView<float>& coefficients, const NdView<bool>* mask) {
  const std::size_t nx = coefficients.shape[0], ny = coefficients.shape[1], nz = coefficients.shape[2];
  const std::size_t k = coefficients.shape[3];
  const std::size_t rows = static_cast<std::size_t>(t.rows());
  if (static_cast<std::size_t>(t.cols()) != k) throw std::logic_error("projection matrix does not match the coefficients");
  if (mask && (mask->shape[0] < nx || mask->shape[1] < ny || mask->shape[2] < nz))
    throw std::logic_error("mask does not cover the coefficient grid");
  // Row-major copy so that every output entry reads one contiguous row.
  const RowMajorMatrixXd tr = t;
  NdArray<float> out({nx, ny, nz, rows});
  if (out.size() == 0) return out;  // no voxel: nothing to walk, however long an axis
  // Grain 1 makes each x-plane its own task; tasks write disjoint planes and each owns its buffer
  // c, so no locking is needed.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nx, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    std::vector<double> c(k);
    for (std::size_t x = range.begin(); x != range.end(); ++x)
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t z = 0; z < nz; ++z) {
          if (mask && !mask->at(x, y, z)) continue;
          for (std::size_t j = 0; j < k; ++j) c[j] = coefficients.at(x, y, z, j);
          // The span relies on the last axis of out being contiguous; voxels skipped by the mask
          // are never written.
          project_row(tr, c, std::span<float>(&out.at(x, y, z, std::size_t{0}), rows));
        }
  });
  return out;
}

}  // namespace vistrel

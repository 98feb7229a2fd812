#include "core/dti/wls.hpp"

#include <algorithm>
#include <cmath>

#include "core/simd.hpp"

namespace vistrel {

DesignMatrix build_design_matrix(std::span<const double> bvals, std::span<const std::array<double, 3>> bvecs) {
  const Eigen::Index n = static_cast<Eigen::Index>(bvals.size());
  DesignMatrix x(n, 7);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double b = bvals[i];
    const auto& [gx, gy, gz] = bvecs[i];
    x(i, 0) = 1.0;
    x(i, 1) = -b * gx * gx;
    x(i, 2) = -b * gy * gy;
    x(i, 3) = -b * gz * gz;
    x(i, 4) = -2.0 * b * gx * gy;
    x(i, 5) = -2.0 * b * gx * gz;
    x(i, 6) = -2.0 * b * gy * gz;
  }
  return x;
}

WlsDesign::WlsDesign(DesignMatrix x) : x_(std::move(x)), packed_(Eigen::VectorXd::Zero(x_.rows() * kStride)) {
  for (Eigen::Index i = 0; i < x_.rows(); ++i) {
    double* row = packed_.data() + i * kStride;
    int p = 0;
    for (int a = 0; a < 7; ++a)
      for (int b = a; b < 7; ++b, ++p) row[p] = x_(i, a) * x_(i, b);
    for (int a = 0; a < 7; ++a) row[kRowOffset + a] = x_(i, a);
  }
}

namespace {

// The regularised Cholesky solve as a kernel set's build runs it.
struct CholeskySolve {
  template <class Set>
  [[gnu::always_inline]] static bool run(const double* upper, const double* c, double* beta) {
    double ok;
    wls_kernels::regularised_cholesky_solve(upper, c, beta, ok);
    return ok != 0.0;
  }
};

std::optional<Vector7d> regularised_cholesky_solve(const double* upper, const double* c) {
  static auto* const kernel = simd::best<CholeskySolve, bool(const double*, const double*, double*)>();
  Vector7d beta;
  if (!kernel(upper, c, beta.data())) return std::nullopt;
  return beta;
}

}  // namespace

namespace wls_kernels {

// upper += sum_i w_i products_i and xy += sum_i w_i y_i x_i over the packed rows, even and odd rows
// in separate sums (independent dependency chains) that are added at the end. The weights of a
// block of eight rows are formed one block ahead of their sums, so their divisions overlap the
// sums; every weight is the same expression whether it is formed in a full block or in the tail,
// and every sum runs over the rows in the same order at any lane count L.
namespace {
template <std::size_t L>
[[gnu::always_inline]] inline void accumulate_kernel(const double* __restrict row, std::size_t n,
                                                     const RowWeights& src, const double* __restrict y,
                                                     double* __restrict upper, double* __restrict xy) {
  using V = simd::Lanes<L>;
  constexpr std::size_t kS = WlsDesign::kStride, kR = WlsDesign::kRowOffset, kB = 8;
  constexpr std::size_t kP = kR / L, kV = kS / L, kW = kB / L;  // product parts, all parts, weight parts
  static_assert(kR % L == 0 && kS % L == 0 && kB % L == 0);
  V acc0[kV] = {}, acc1[kV] = {};  // parts below kP: the 32 product slots; the others: the row itself
  const double* __restrict r = src.r;
  const double* __restrict base = src.base;
  double* __restrict rho = src.rho;
  const double s2 = src.s2;
  auto add_row = [&](V* acc, const double* rw, double w, double wy) {
    V v;
    for (std::size_t k = 0; k < kP; ++k) {
      simd::load<L>(v, rw + k * L);
      acc[k] += w * v;
    }
    for (std::size_t k = kP; k < kV; ++k) {
      simd::load<L>(v, rw + k * L);
      acc[k] += wy * v;
    }
  };
  // The weights w and w y of the full block of rows from i0.
  auto block_weights = [&](std::size_t i0, V* wv, V* wyv) {
    for (std::size_t k = 0; k < kW; ++k) {
      const std::size_t i = i0 + k * L;
      if (r == nullptr) {
        simd::load<L>(wv[k], src.w + i);
      } else {
        V rv, bv;
        simd::load<L>(rv, r + i);
        simd::load<L>(bv, base + i);
        const V s2v = V{} + s2;
        const V g = s2v / (rv * rv + s2v);
        const V rh = g * g;
        simd::store<L>(rho + i, rh);
        wv[k] = rh * bv;
      }
      V yv;
      simd::load<L>(yv, y + i);
      wyv[k] = wv[k] * yv;
    }
  };
  std::size_t i0 = 0;
  V wv[kW] = {}, wyv[kW] = {};
  if (n >= kB) block_weights(0, wv, wyv);
  for (; i0 + kB <= n; i0 += kB) {
    V wn[kW] = {}, wyn[kW] = {};
    if (i0 + 2 * kB <= n) block_weights(i0 + kB, wn, wyn);
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kB; q += 2, row += 2 * kS) {
      add_row(acc0, row, wv[q / L][q % L], wyv[q / L][q % L]);
      add_row(acc1, row + kS, wv[(q + 1) / L][(q + 1) % L], wyv[(q + 1) / L][(q + 1) % L]);
    }
    for (std::size_t k = 0; k < kW; ++k) {
      wv[k] = wn[k];
      wyv[k] = wyn[k];
    }
  }
  // The last rows (fewer than a block), weighted by the same expressions one at a time.
  const std::size_t m = n - i0;
  double wb[kB], wyb[kB];
  for (std::size_t q = 0; q < m; ++q) {
    if (r == nullptr) {
      wb[q] = src.w[i0 + q];
    } else {
      const double g = s2 / (r[i0 + q] * r[i0 + q] + s2);
      rho[i0 + q] = g * g;
      wb[q] = rho[i0 + q] * base[i0 + q];
    }
    wyb[q] = wb[q] * y[i0 + q];
  }
  std::size_t q = 0;
  for (; q + 1 < m; q += 2, row += 2 * kS) {
    add_row(acc0, row, wb[q], wyb[q]);
    add_row(acc1, row + kS, wb[q + 1], wyb[q + 1]);
  }
  if (q < m) add_row(acc0, row, wb[q], wyb[q]);  // the odd last row of the series
  for (std::size_t p = 0; p < 28; ++p) upper[p] = acc0[p / L][p % L] + acc1[p / L][p % L];
  for (std::size_t p = 0; p < 8; ++p) xy[p] = acc0[(kR + p) / L][(kR + p) % L] + acc1[(kR + p) / L][(kR + p) % L];
}

}  // namespace

// The kernel as a kernel set's build runs it.
struct Accumulate {
  template <class Set>
  [[gnu::always_inline]] static void run(const double* row, std::size_t n, const RowWeights& src, const double* y,
                                         double* upper, double* xy) {
    accumulate_kernel<Set::kLanes>(row, n, src, y, upper, xy);
  }
};
using AccumulateSig = void(const double*, std::size_t, const RowWeights&, const double*, double*, double*);

#if VISTREL_SIMD_X86
void accumulate_v4(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                   double* xy) {
  simd::Entry<Accumulate, simd::Avx512, AccumulateSig>::call(row, n, src, y, upper, xy);
}
void accumulate_v3(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                   double* xy) {
  simd::Entry<Accumulate, simd::Avx2, AccumulateSig>::call(row, n, src, y, upper, xy);
}
#endif
void accumulate_base(const double* row, std::size_t n, const RowWeights& src, const double* y, double* upper,
                     double* xy) {
  simd::Entry<Accumulate, simd::Portable, AccumulateSig>::call(row, n, src, y, upper, xy);
}

}  // namespace wls_kernels

namespace {

void accumulate_normal_equations(const double* row, std::size_t n, const RowWeights& src, const double* y,
                                 double* upper, double* xy) {
  static auto* const kernel = simd::best<wls_kernels::Accumulate, wls_kernels::AccumulateSig>();
  kernel(row, n, src, y, upper, xy);
}

std::optional<Vector7d> solve_with(const WlsDesign& design, const double* y, const RowWeights& src) {
  double upper[28];
  double xy[8];
  accumulate_normal_equations(design.packed(), design.rows(), src, y, upper, xy);
  return regularised_cholesky_solve(upper, xy);
}

}  // namespace

std::optional<Vector7d> solve_wls(const WlsDesign& design, const Eigen::Ref<const Eigen::VectorXd>& y,
                                  const Eigen::Ref<const Eigen::VectorXd>& w) {
  RowWeights src;
  src.w = w.data();
  return solve_with(design, y.data(), src);
}

std::optional<Vector7d> solve_wls_robust(const WlsDesign& design, const double* y, const double* base,
                                         const double* r, double s2, double* rho) {
  return solve_with(design, y, RowWeights{nullptr, r, base, s2, rho});
}

}  // namespace vistrel

// Closed forms of the propagator scalars of one voxel's SHORE coefficients: the predicted E(0), the
// return-to-origin, -axis and -plane probabilities, the mean squared displacement, the q-space
// inverse variance and the non-Gaussianity. Every formula uses the coefficients divided by E(0); an
// E(0) that is zero or not finite makes the scalar NaN. Values are in the units of the basis (mm).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/shore/basis.hpp"

namespace vistrel {

struct ScalarBlock {
  std::size_t offset;  // first coefficient, (n, l, -l)
  std::size_t size;    // 2l + 1
  std::uint32_t n, l;
};

// What the formulas need of a basis; everything that depends only on (N, zeta) is computed here,
// once per call.
struct ScalarBasisInfo {
  std::vector<ShoreIndex> indices;
  double zeta = 0.0;
  std::uint32_t radial_order = 0;
  std::size_t k = 0;
  std::vector<ScalarBlock> blocks;  // basis order: n = 0..N, even l <= n

  // Per radial order n (N + 1 entries): the column of (n, 0, 0) and the factors of the sums.
  std::vector<std::size_t> column0;
  std::vector<double> e0_factor;    // sqrt(2 n! / (Gamma(n + 1.5) zeta^1.5)) * L_n^(1/2)(0)
  std::vector<double> rtop_factor;  // sqrt(Gamma(n + 1.5) 16 pi zeta^1.5 / n!)
  std::vector<double> msd_factor;   // sqrt(9 Gamma(n + 1.5) / (n! zeta^3.5 8 pi^6))
  std::vector<double> gamma_n;      // Gamma(n + 1.5)
  std::vector<double> qiv_factor;   // sqrt(2 n! / (zeta^1.5 Gamma(n + 1.5)))
  std::vector<double> factorial_n;  // n!
  std::vector<double> series;       // F_n = 2F1(-n, 5/2; 3/2; 2)
  double qiv_scale = 0.0;           // zeta^2.5 * 15.039769647786002
  // Per block: v / D_{n,l} of RTAP and RTPP, and whether v is non-zero (zero blocks are skipped).
  std::vector<double> rtap_weight, rtpp_weight;
  std::vector<std::uint8_t> rtap_used, rtpp_used;
  double inv_scale = 0.0;  // 1 / (sqrt(zeta) 2 pi)
  BrainsuiteShBlocks sh{0};  // the even degrees <= N

  static ScalarBasisInfo from_basis(const ShoreBasis& basis);
};

// F_n = sum_k t_k, t_0 = 1, t_{k+1} = t_k * 2 (k + 2.5)(k - n) / ((k + 1)(k + 1.5)); stops after adding a
// term that is exactly 0 or below 1e-15 * max(|F|, 1), or after 200 terms.
double msd_series(std::uint32_t n);

// The scratch of one worker: the coefficients of its current voxel (`c`, K entries, filled by the
// caller) and the buffers of the formulas. Sized once; the per-voxel work allocates nothing.
struct ScalarScratch {
  explicit ScalarScratch(const ScalarBasisInfo& info);
  std::vector<double> c, ratios, sh, trig, h;
};

struct VoxelScalars {
  double rtop, rtap, rtpp, msd, qiv, ng;
};

// All six scalars of the voxel in s.c; RTAP and RTPP need a direction (nullptr: NaN).
VoxelScalars voxel_scalars(const ScalarBasisInfo& info, const std::array<double, 3>* u, ScalarScratch& s);

// The formulas one at a time, each taking the K coefficients c of one voxel (these allocate a scratch).
double predict_e0(std::span<const double> c, const ScalarBasisInfo& info);
double rtop(std::span<const double> c, const ScalarBasisInfo& info);
double msd(std::span<const double> c, const ScalarBasisInfo& info);
double qiv(std::span<const double> c, const ScalarBasisInfo& info);
double non_gaussianity(std::span<const double> c, const ScalarBasisInfo& info);
double rtap(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u);
double rtpp(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u);

}  // namespace vistrel

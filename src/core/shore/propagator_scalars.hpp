// Closed forms of the propagator scalars of one voxel's SHORE coefficients: the predicted E(0), the
// return-to-origin, -axis and -plane probabilities, the mean squared displacement, the q-space
// inverse variance and the non-Gaussianity. Every formula divides the coefficients by E(0); an E(0)
// that is zero or not finite makes the scalar NaN. Values are in the units of the basis (mm).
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
  std::vector<double> e0_factor;   // sqrt(2 n! / (Gamma(n + 1.5) zeta^1.5)) * L_n^(1/2)(0)
  std::vector<double> rtop_factor; // sqrt(Gamma(n + 1.5) 16 pi zeta^1.5 / n!)
  std::vector<double> msd_factor;  // sqrt(9 Gamma(n + 1.5) / (n! zeta^3.5 8 pi^6))
  std::vector<double> gamma_n;     // Gamma(n + 1.5)
  std::vector<double> qiv_factor;  // sqrt(2 n! / (zeta^1.5 Gamma(n + 1.5)))
  std::vector<double> factorial_n; // n!
  std::vector<double> series;      // F_n = 2F1(-n, 5/2; 3/2; 2)
  // Per block: v / D_{n,l} of RTAP and RTPP (0 where v is exactly 0: the block is skipped).
  std::vector<double> rtap_weight, rtpp_weight;
  std::vector<bool> rtap_used, rtpp_used;
  // Per even degree l <= N: the offset of its SH block in the direction scratch.
  std::vector<std::size_t> sh_offset;
  std::size_t sh_size = 0;

  static ScalarBasisInfo from_basis(const ShoreBasis& basis);
};

// F_n = sum_k t_k, t_0 = 1, t_{k+1} = t_k * 2 (k + 2.5)(k - n) / ((k + 1)(k + 1.5)); stops after adding a
// term that is exactly 0 or below 1e-15 * max(|F|, 1), or after 200 terms.
double msd_series(std::uint32_t n);

// Each takes the K coefficients c of one voxel.
double predict_e0(std::span<const double> c, const ScalarBasisInfo& info);
double rtop(std::span<const double> c, const ScalarBasisInfo& info);
double msd(std::span<const double> c, const ScalarBasisInfo& info);
double qiv(std::span<const double> c, const ScalarBasisInfo& info);
double non_gaussianity(std::span<const double> c, const ScalarBasisInfo& info);

// The projections H_{n,l} = sum_i (c[offset + i] / E0) Y_l[i](u) of every block onto the direction u,
// shared by RTAP and RTPP. `sh` (info.sh_size entries) is scratch, `h` gets one value per block.
// Returns false (h untouched) when u is zero or not finite or E0 is unusable.
bool direction_projections(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u,
                           std::span<double> sh, std::span<double> h);
double rtap_from_projections(const ScalarBasisInfo& info, std::span<const double> h);
double rtpp_from_projections(const ScalarBasisInfo& info, std::span<const double> h);

// One-off forms that allocate their scratch (the volume loop uses the projections directly).
double rtap(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u);
double rtpp(std::span<const double> c, const ScalarBasisInfo& info, const std::array<double, 3>& u);

}  // namespace vistrel

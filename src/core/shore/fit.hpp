// The SHORE volume fit: every mask voxel by L1 (FISTA with an alpha strategy), L2 (Tikhonov) or
// the ODF-non-negative solver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dwi.hpp"
#include "core/shore/basis.hpp"
#include "core/solver/alpha.hpp"
#include "core/solver/icls.hpp"

namespace vistrel {

enum class ShoreRegularization { l1, l2, nonneg };

struct ShoreFitOptions {
  ShoreRegularization regularization = ShoreRegularization::l1;
  AlphaStrategy strategy = PathL2Anchored{0.05, 20, 1e-4};  // L1 only
  IclsOptions icls;                                         // non-negative only
  double tol = 1e-6;
  double alpha = 1.0;
  std::uint32_t max_iter = 1000;
  bool non_negative = false;
  double zeta = 700.0;
  double lambda_n = 1e-8;
  double lambda_l = 1e-8;
  std::uint32_t radial_order = 6;
  bool diagnostics = false;
  bool allow_single_shell = false;
};

struct VolumeDiagnostics {
  NdArray<float> r2, residual_l2;
  NdArray<std::uint32_t> iterations;
  NdArray<std::uint8_t> regularization_kind;
  std::optional<NdArray<float>> alpha, bic, rss_l2;
};

struct ShoreFitOutput {
  NdArray<float> coefficients;  // (X, Y, Z, K), zero outside the mask
  ShoreBasis basis;
  std::vector<double> dwi_shells;
  std::vector<std::string> warnings;
  std::optional<VolumeDiagnostics> diagnostics;
  std::optional<std::array<double, 3>> alpha_distribution;  // (median, p10, p90)
  nlohmann::json solver;                                    // the "solver" record of the sidecar
};

Result<ShoreFitOutput> fit_shore(const DwiData& dwi, const ShoreFitOptions& options);

// residual_l2 / sqrt(N), in float32.
NdArray<float> rmse_from_residual_l2(const NdArray<float>& residual_l2, std::size_t n);

}  // namespace vistrel

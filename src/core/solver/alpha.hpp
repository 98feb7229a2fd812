// Choosing the L1 weight per voxel: fixed, a ratio of alpha_max, the BIC along a path, or the path
// point anchored to an L2 reference residual.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/error.hpp"
#include "core/solver/fista.hpp"

namespace vistrel {

struct AlphaFixed {
  double alpha;
};
struct AlphaRatio {
  double ratio;
};
struct PathBic {
  std::uint64_t n;
  double eps;
};
struct PathL2Anchored {
  double slack;
  std::uint64_t n;
  double eps;
};
using AlphaStrategy = std::variant<AlphaFixed, AlphaRatio, PathBic, PathL2Anchored>;

struct AlphaFit {
  Eigen::VectorXd coefficients;
  double alpha = 0.0;
  double residual_l2 = 0.0;
  double bic = 0.0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

enum class AlphaMode : std::uint8_t { fixed = 0, alpha_ratio = 1, path_bic = 2, l2_anchored = 3 };

// Validates the options of `mode`; the messages name the command-line options.
Result<AlphaStrategy> build_alpha_strategy(AlphaMode mode, std::uint64_t path_n_alphas, std::optional<double> path_eps,
                                           double alpha, double alpha_ratio, double slack);

// Fixed, AlphaRatio and PathBic. PathL2Anchored needs resolve_with_l2_ref (an internal error here).
AlphaFit resolve(const AlphaStrategy& strategy, FistaSolver& solver, const Eigen::MatrixXd& a, const Eigen::VectorXd& y);
// PathL2Anchored with the residual of the voxel's Tikhonov reference fit.
AlphaFit resolve_with_l2_ref(const AlphaStrategy& strategy, FistaSolver& solver, const Eigen::MatrixXd& a,
                             const Eigen::VectorXd& y, const FitDiagnostics& l2_ref);

// Number of non-zero coefficients (exact comparison).
std::size_t nonzero_count(const Eigen::VectorXd& x);

}  // namespace vistrel

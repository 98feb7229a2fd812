// The volume fit's FISTA engine: the same iteration, strategies and stopping rules as FistaSolver,
// with the gradient formed from the precomputed Gram matrix, ∇ = (AᵀA v − Aᵀy) / (N Lc), and the
// product AᵀA v taken over the non-zero entries of v only (the L1 iterates are sparse). Results
// agree with the plain iteration up to rounding.
#pragma once

#include <cstdint>
#include <vector>

#include "core/solver/alpha.hpp"
#include "core/solver/fista.hpp"

namespace vistrel {

struct StrategyFit {
  double alpha = 0.0;
  double residual_l2 = 0.0;
  double bic = 0.0;
  std::uint32_t iterations = 0;
  bool converged = false;
};

class FistaGram {
 public:
  explicit FistaGram(const FistaSolver& solver);

  // Per-task scratch, reused for every voxel (iterates padded like the Gram matrix).
  struct Workspace {
    Eigen::VectorXd b, v, x, x_prev, gv, best, residual;
    std::vector<double> path;
  };
  Workspace workspace() const;

  // Resolves `strategy` for one voxel signal y (N). For PathL2Anchored, l2_residual is the residual
  // norm of the voxel's Tikhonov reference fit. The chosen coefficients are left in ws.best.
  StrategyFit fit(const AlphaStrategy& strategy, const Eigen::Ref<const Eigen::VectorXd>& y, double l2_residual,
                  Workspace& ws) const;

 private:
  // Runs one path point from the start vector in ws.x; returns (iterations, converged).
  std::pair<std::uint32_t, bool> run_point(double alpha, Workspace& ws) const;

  const FistaSolver& solver_;
  Eigen::MatrixXd g_hat_;  // A^T A (1/N) (1/Lc), rows padded with zeros to a multiple of 8
  Eigen::VectorXd keep_;   // 1 for the K coefficients, 0 for the padding
};

}  // namespace vistrel

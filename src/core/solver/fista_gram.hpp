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
  // One path point: (G, b, keep, tau, non_negative, tol, max_iter, momentum table, t after the table,
  // x in/out, v scratch) -> (iterations, converged).
  using PointKernel = std::pair<std::uint32_t, bool> (*)(const double*, const double*, const double*, double, bool,
                                                         double, std::uint32_t, const std::vector<double>&, double,
                                                         double*, double*);

  // `fused` false keeps the portable kernels even where AVX-512 is available.
  explicit FistaGram(const FistaSolver& solver, bool fused = true);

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
  std::vector<double> momentum_;  // (t - 1) / t_next of the first iterations of a path point
  double t_last_ = 1.0;           // t after the tabulated iterations
  PointKernel kernel_ = nullptr;  // the fused AVX-512 iteration for this size, if the processor has it
};

}  // namespace vistrel

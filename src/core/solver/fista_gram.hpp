// The volume fit's FISTA engine: the same iteration, strategies and stopping rules as FistaSolver,
// with the gradient formed from the precomputed Gram matrix, ∇ = (AᵀA v − Aᵀy) / (N Lc), and the
// product AᵀA v taken over the non-zero entries of v only (the L1 iterates are sparse). Results
// agree with the plain iteration up to rounding. Where the processor has AVX-512, one fused kernel runs
// a whole path point, and the block fit interleaves two voxels so that their dependency chains overlap;
// both do exactly the arithmetic of the portable kernels.
#pragma once

#include <cstdint>
#include <span>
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
  // One voxel's path point in flight: b = A^T y / (N Lc), the iterate x (in: the start, out: the
  // result), the extrapolated point v, tau = alpha / Lc, and the iteration state.
  struct PointState {
    const double* b = nullptr;
    double* x = nullptr;
    double* v = nullptr;
    double tau = 0.0;
    double t = 1.0;
    std::uint64_t bits[3] = {0, 0, 0};  // non-zero entries of v
    std::uint32_t iters = 0;            // 0: the point starts at the next call
    bool converged = false;
  };
  // (G, keep, non_negative, tol, max_iter, momentum table, t after the table, lane a, lane b or null)
  // -> the lanes that finished their point (bit 1: a, bit 2: b), 0 after a slice of iterations
  // in which neither finished (call again to continue).
  using LaneKernel = unsigned (*)(const double*, const double*, bool, double, std::uint32_t,
                                  const std::vector<double>&, double, PointState*, PointState*);

  // `fused` false keeps the portable kernels even where AVX-512 is available.
  explicit FistaGram(const FistaSolver& solver, bool fused = true);

  // One voxel advancing through its path in the block fit.
  struct Lane {
    std::vector<double> store;  // b, x, v (kp each) from store[offset], on 64-byte boundaries
    std::size_t offset = 0;
    std::vector<double> path;
    PointState state;
    Eigen::Index col = 0;    // the voxel's column in the block
    std::size_t point = 0;   // the path point in flight
    StrategyFit best;        // the best point so far
    double best_key = 0.0;
  };
  // Per-task scratch, reused for every voxel (iterates padded like the Gram matrix).
  struct Workspace {
    Eigen::VectorXd b, v, x, x_prev, gv, best, residual;
    std::vector<double> path;
    Lane lanes[2];
  };
  Workspace workspace() const;

  // Resolves `strategy` for one voxel signal y (N). For PathL2Anchored, l2_residual is the residual
  // norm of the voxel's Tikhonov reference fit. The chosen coefficients are left in ws.best.
  StrategyFit fit(const AlphaStrategy& strategy, const Eigen::Ref<const Eigen::VectorXd>& y, double l2_residual,
                  Workspace& ws) const;
  // The same for the columns of y (N x count): the chosen coefficients go to the columns of coef
  // (K x count), the fits to out. Path strategies advance two voxels at a time where the fused kernel
  // exists; every voxel's arithmetic is that of `fit`.
  void fit_block(const AlphaStrategy& strategy, const Eigen::Ref<const Eigen::MatrixXd>& y,
                 std::span<const double> l2_residual, Eigen::Ref<Eigen::MatrixXd> coef, std::span<StrategyFit> out,
                 Workspace& ws) const;

 private:
  // Runs one path point from the start vector in ws.x; returns (iterations, converged).
  std::pair<std::uint32_t, bool> run_point(double alpha, Workspace& ws) const;
  // b_padded = A^T y / (N Lc) (padding untouched); returns alpha_max = max |A^T y| / N.
  double load_signal(const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::Ref<Eigen::VectorXd> b_padded) const;
  // The fit record of the point x_padded (residual, BIC) with its alpha and run.
  StrategyFit evaluate(double alpha, std::pair<std::uint32_t, bool> run, const Eigen::Ref<const Eigen::VectorXd>& x_padded,
                       const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::VectorXd& residual) const;

  const FistaSolver& solver_;
  Eigen::MatrixXd g_hat_;  // A^T A (1/N) (1/Lc), rows padded with zeros to a multiple of 8
  std::vector<double> g_store_;  // the same from g_store_[g_offset_], on a 64-byte boundary (fused kernel)
  std::size_t g_offset_ = 0;
  Eigen::VectorXd keep_;   // 1 for the K coefficients, 0 for the padding
  std::vector<double> momentum_;  // (t - 1) / t_next of the first iterations of a path point
  double t_last_ = 1.0;           // t after the tabulated iterations
  LaneKernel kernel_ = nullptr;  // the fused AVX-512 iteration for this size, if the processor has it
};

}  // namespace vistrel

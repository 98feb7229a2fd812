// The per-voxel solver interface of the linear models and its record of diagnostics.
#pragma once

#include <cstdint>
#include <utility>

#include <Eigen/Core>

namespace vistrel {

struct FitDiagnostics {
  double residual_l2 = 0.0;  // ||A x - y||
  double alpha = 0.0;        // the L1 weight used; 0 for the L2 and constrained solvers
  std::uint32_t iterations = 0;
  std::uint8_t regularization_kind = 0;  // 1 = L1 (FISTA), 2 = L2 (Tikhonov), 3 = non-negative ODF
  bool converged = false;
};

using SolverFit = std::pair<Eigen::VectorXd, FitDiagnostics>;

class Solver {
 public:
  virtual ~Solver() = default;
  virtual SolverFit fit(const Eigen::VectorXd& y) const = 0;
};

}  // namespace vistrel

// Least squares under linear inequality constraints C x >= 0: a dual active-set method in the
// family of Goldfarb and Idnani.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"

namespace vistrel {

struct IclsOptions {
  std::uint64_t max_iter = 200;  // the most constraints a solve may add
  double tol = 1e-9;             // feasibility and pivot tolerance
  double epsilon = 1e-10;        // ridge on the diagonal of the normal matrix
};

// Per-thread scratch, sized for K coefficients and M constraints, reset by every solve. Vectors of
// K entries are padded to Kp, the next multiple of 8, so that the kernels work on whole blocks.
struct IclsWorkspace {
  static IclsWorkspace create(std::size_t k, std::size_t m);

  std::vector<double> j;              // K columns of Kp entries (padding rows zero), plus room to align
  std::vector<double> r;              // P x P upper triangular, column-major, P = min(M, K)
  std::vector<double> d, z, rv;       // Kp, Kp, P
  std::vector<double> rinv;           // P: the reciprocals of R's diagonal
  std::vector<double> cs, sn;         // K: the plane rotations of one update
  std::vector<std::uint8_t> skip;     // K: 1 where that rotation is the identity
  std::vector<std::size_t> active;    // constraint indices in order of addition
  std::vector<double> u;              // their multipliers
  std::vector<std::uint8_t> flags;    // M entries, 1 when active
  std::vector<std::uint8_t> excluded; // one bit per constraint in blocks of 8: active or padding
  std::vector<float> screen;          // the float32 constraint values of the screening
  std::vector<std::uint8_t> screen_excluded;  // one bit per screened value: active or padding
  Eigen::VectorXd x;                  // the current iterate
};

struct IclsResult {
  std::uint64_t iterations = 0;  // constraints added
  std::size_t n_active = 0;
  bool converged = false;
  bool infeasible = false;
};

// The constraint matrix and J0 in the layouts of the solve kernels (built once per solver).
struct IclsLayout;

class IclsSolver {
 public:
  // G = A^T A, then from_gram.
  static Result<IclsSolver> create_with_ridge(const Eigen::MatrixXd& a, std::shared_ptr<const Eigen::MatrixXd> c,
                                              IclsOptions options, const std::optional<Eigen::VectorXd>& ridge);
  static Result<IclsSolver> from_gram(const Eigen::MatrixXd& a, const Eigen::MatrixXd& at, const Eigen::MatrixXd& g,
                                      std::shared_ptr<const Eigen::MatrixXd> c, IclsOptions options,
                                      const std::optional<Eigen::VectorXd>& ridge);

  // Minimises x^T H x / 2 - x^T A^T y subject to C x >= 0; the solution is left in ws.x.
  IclsResult solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws) const;

  // A copy that runs the portable kernels, whatever the processor offers (the vector kernels must
  // agree with it bit for bit).
  IclsSolver portable() const;

  std::size_t n_coeffs() const { return k_; }
  std::size_t n_constraints() const { return m_; }
  const Eigen::MatrixXd& design() const { return a_; }
  const Eigen::MatrixXd& constraints() const { return *c_; }
  const IclsOptions& options() const { return options_; }
  const IclsLayout& layout() const { return *layout_; }

  using Loop = IclsResult (*)(const IclsLayout&, const IclsOptions&, IclsWorkspace&);

 private:
  Eigen::MatrixXd a_, at_;
  std::shared_ptr<const Eigen::MatrixXd> c_;
  std::shared_ptr<const IclsLayout> layout_;
  Eigen::MatrixXd l_, j0_;
  IclsOptions options_;
  std::size_t k_ = 0, m_ = 0;
  Loop loop_ = nullptr;
};

}  // namespace vistrel

// The SS3T forward model: convolution of zonal tissue responses with SH coefficients on the two
// shells of a single-shell series (b = 0 group and one DW shell), joint design matrices, per-shell
// predictors and the GM + WM non-negativity constraints.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/multitissue/response.hpp"
#include "core/qspace.hpp"
#include "zvf/vec3.hpp"

namespace vistrel {

// One shell of the plan: its volumes (gradient-table order), their unit directions and the mean b.
struct ShellPlan {
  std::vector<std::size_t> indices;
  std::vector<zvf::Vec3f> directions;
  double b = 0.0;
};

// K = (l+1)(l+2)/2 factors: sqrt(4 pi / (2l'+1)) * row[l'/2] at every coefficient of degree l'
// (row entries beyond its end count as 0).
std::vector<double> zonal_factors_per_coeff(std::span<const double> row, unsigned l);

// The b = 0 group and the DW shell as shell plans, b = 0 first. Directions are the b-vectors
// normalised (a zero vector stays zero) and rounded to 32-bit floats.
std::vector<ShellPlan> build_shell_plans(const std::vector<std::array<double, 3>>& bvecs, const Shell& b0,
                                         const Shell& dw);

// A tissue of a joint design: its response (one row per shell plan) and SH order.
struct TissueOrder {
  const TissueResponse* response;
  unsigned order;
};

// N x sum(K_t): the tissues' blocks side by side; volumes in no shell keep zero rows.
Eigen::MatrixXd build_h(std::size_t n, std::span<const ShellPlan> shells, std::span<const TissueOrder> tissues);

// The predicted signal of one tissue, shell by shell.
class PerShellPredictor {
 public:
  PerShellPredictor() = default;
  PerShellPredictor(std::size_t n, std::span<const ShellPlan> shells, const TissueResponse& response, unsigned order);

  // signal[v] += scale * (M_s coeffs)[k] for member k (volume v) of every shell s.
  void add_scaled(const Eigen::Ref<const Eigen::VectorXd>& coeffs, Eigen::Ref<Eigen::VectorXd> signal,
                  double scale) const;

  std::size_t n_volumes() const { return n_; }
  std::size_t n_coeffs() const { return k_; }

 private:
  std::vector<Eigen::MatrixXd> matrices_;
  std::vector<std::vector<Eigen::Index>> indices_;
  std::size_t n_ = 0, k_ = 0;
};

// 322 x (1 + W): row 0 keeps GM >= 0, row 1 + i keeps the WM FOD >= 0 at odf8 hemisphere vertex i.
Eigen::MatrixXd build_gm_wm_constraint(unsigned l, std::size_t w);

}  // namespace vistrel

// Single-shell three-tissue CSD: validated b = 0-weighted responses, one fit plan per WM order
// (weights, the GM + CSF and GM + WM constrained solvers, the three tissue predictors), and the
// per-voxel alternating fit with path-BIC choice of the WM order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "core/multitissue/forward.hpp"
#include "core/multitissue/response.hpp"
#include "core/qspace.hpp"
#include "core/solver/icls.hpp"

namespace vistrel {

struct Ss3tResponses {
  TissueResponse wm, gm, csf;
};

// The WM order(s) to plan for: one fixed order, or candidates compared per voxel by BIC.
struct WmLmaxFixed {
  std::uint64_t lmax = 8;
};
struct WmLmaxCandidates {
  std::vector<std::uint64_t> lmax;
};
using WmLmaxStrategy = std::variant<WmLmaxFixed, WmLmaxCandidates>;

struct Ss3tOptions {
  WmLmaxStrategy lmax_strategy = WmLmaxFixed{8};
  double bzero_pct = 10.0;  // total weight of the b = 0 volumes, percent of the DW volume count
  IclsOptions icls{200, 1e-10, 1e-10};
  std::uint32_t niter = 3;  // alternating rounds
};

// GM and CSF must be isotropic; the WM b = 0 row may carry only its l = 0 coefficient.
std::expected<void, ResponseError> validate(const Ss3tResponses& responses);
// A copy with every entry of row 0 multiplied by s.
TissueResponse scale_b0_row(const TissueResponse& response, double s);
Ss3tResponses scale_b0(const Ss3tResponses& responses, double s);

// The largest effective WM order a plan accepts (orders are reported in 8 bits).
inline constexpr std::uint64_t kSs3tMaxLmax = 254;

struct Ss3tPlan {
  Eigen::VectorXd weights;  // s at the b = 0 volumes, 1 elsewhere
  IclsSolver gm_csf;        // [GM, CSF] >= 0
  IclsSolver gm_wm;         // [GM, WM FOD] with GM >= 0 and FOD >= 0 on the odf8 hemisphere
  PerShellPredictor csf, wm, gm;
  double bzero_pct = 0.0;
  unsigned lmax = 0;               // L, the effective WM order
  std::uint64_t requested = 0;     // the order asked for
  std::size_t n_wm = 0;            // W = (L+1)(L+2)/2
  double scale = 1.0;              // s
  std::uint32_t niter = 0;

  std::size_t n_volumes() const { return static_cast<std::size_t>(weights.size()); }
};

Result<Ss3tPlan> build_for_lmax(const GradientTable& table, const Ss3tResponses& responses, std::uint64_t requested,
                                const Ss3tOptions& options);

struct Ss3tVolumePlan {
  std::vector<Ss3tPlan> plans;  // candidate order
  WmLmaxStrategy strategy;
  std::size_t max_wm = 0;  // the largest W over the plans

  static Result<Ss3tVolumePlan> build(const GradientTable& table, const Ss3tResponses& responses,
                                      const Ss3tOptions& options);
  // The largest effective WM order over the plans.
  unsigned max_lmax() const;
};

// One text per plan whose effective order is below the requested one, in plan order.
std::vector<std::string> lmax_clamp_warnings(const Ss3tVolumePlan& plans, std::uint64_t wm_order);

// Per-thread scratch of one plan.
struct Ss3tVoxelWorkspace {
  IclsWorkspace gm_csf, gm_wm;
  Eigen::VectorXd y, r;  // N each
};
Ss3tVoxelWorkspace workspace(const Ss3tPlan& plan);

struct Ss3tVoxelResult {
  std::vector<double> wm;  // W of the plan (padded to the largest W by the path-BIC fit)
  double gm = 0.0, csf = 0.0;
  std::uint64_t iterations = 0;
  double residual_l2 = 0.0;
  bool converged = false;
  double bic = 0.0;
  std::uint64_t chosen_lmax = 0;  // the requested order of the kept plan; 0 when none was kept
};

// The alternating GM + CSF / GM + WM fit of one voxel's N signal values.
void fit_voxel_into(std::span<const double> signal, const Ss3tPlan& plan, Ss3tVoxelWorkspace& ws,
                    Ss3tVoxelResult& out);
// Every plan in turn; keeps the first with the lowest BIC. `scratch` receives the per-plan fits.
void fit_voxel_path_bic_into(std::span<const double> signal, const Ss3tVolumePlan& plans,
                             std::span<Ss3tVoxelWorkspace> workspaces, Ss3tVoxelResult& scratch,
                             Ss3tVoxelResult& out);

}  // namespace vistrel

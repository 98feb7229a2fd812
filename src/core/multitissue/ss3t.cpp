/*
 * Turns three tissue responses and a gradient table into fit plans, one per candidate WM order,
 * and fits voxels with them. build_for_lmax checks options and responses, then scales the
 * responses' b = 0 rows and the b = 0 signal weights by the same factor s. It also builds the GM +
 * CSF and GM + WM constrained solvers and the three per-shell predictors. fit_voxel_into
 * alternates the two solvers, each on a residual with the other's tissue removed, and
 * fit_voxel_path_bic_into runs every plan and keeps the lowest BIC. Plans come from
 * Ss3tVolumePlan::build, with one workspace() per plan.
 */
#include "core/multitissue/ss3t.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/cancel.hpp"
#include "zvf/format.hpp"
#include "zvf/sh/basis.hpp"

namespace vistrel {
namespace {

std::unexpected<VistrelError> other(std::string text) { return fail(VistrelError::other(std::move(text))); }

// A fixed order becomes a one-element candidate list, so both strategies go through the same
// per-plan loop.
std::vector<std::uint64_t> candidates_of(const WmLmaxStrategy& s) {
  if (const auto* f = std::get_if<WmLmaxFixed>(&s)) return {f->lmax};
  return std::get<WmLmaxCandidates>(s).lmax;
}

}  // namespace

// GM and CSF must have lmax 0; the error carries lmax / 2 + 1, e.g. 2 for lmax 2. Every WM b = 0
// entry past the first must compare equal to 0, so a NaN entry is refused too.
std::expected<void, ResponseError> validate(const Ss3tResponses& responses) {
  if (responses.gm.lmax != 0)
    return std::unexpected(ResponseError("gm response", ResponseError::NotIsotropic{responses.gm.lmax / 2 + 1}));
  if (responses.csf.lmax != 0)
    return std::unexpected(ResponseError("csf response", ResponseError::NotIsotropic{responses.csf.lmax / 2 + 1}));
  if (!responses.wm.coeffs.empty()) {
    const std::vector<double>& row = responses.wm.coeffs[0];
    for (std::size_t i = 1; i < row.size(); ++i)
      if (!(row[i] == 0.0)) return std::unexpected(ResponseError("wm response", ResponseError::AnisotropicB0Row{i, row[i]}));
  }
  return {};
}

// Row 0 is the b = 0 shell, and only it is scaled, to match the weight applied to the b = 0 signal
// volumes.
TissueResponse scale_b0_row(const TissueResponse& response, double s) {
  TissueResponse out = response;
  if (!out.coeffs.empty())
    for (double& v : out.coeffs[0]) v *= s;
  return out;
}

Ss3tResponses scale_b0(const Ss3tResponses& responses, double s) {
  return {scale_b0_row(responses.wm, s), scale_b0_row(responses.gm, s), scale_b0_row(responses.csf, s)};
}

Result<Ss3tPlan> build_for_lmax(const GradientTable& table, const Ss3tResponses& responses, std::uint64_t requested,
                                const Ss3tOptions& options) {
  if (options.niter < 2) return other("ss3t: niter must be \u2265 2, got " + std::to_string(options.niter));
  // NaN is refused with the non-positive values: it would poison every weight.
  if (!(options.bzero_pct > 0.0)) return other("ss3t: bzero_pct must be > 0, got " + zvf::fmt_float(options.bzero_pct));
  if (auto v = validate(responses); !v) return fail(v.error().to_error());

  const std::vector<Shell> groups = shells(table, kShellTolerance);
  const double thr = table.b0_threshold;
  // The first shell must be at or below the table's b = 0 threshold and the second above it. The
  // negated comparisons also refuse NaN b-values.
  if (groups.size() != 2 || !(groups[0].b <= thr) || !(groups[1].b > thr)) {
    std::vector<double> means;
    for (const Shell& s : groups) means.push_back(s.b);
    return other("ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values " +
                 zvf::fmt_float_list(means));
  }
  const Shell& b0 = groups[0];
  const Shell& dw = groups[1];
  if (b0.indices.empty() || dw.indices.empty()) return other("ss3t: both b=0 and DWI shells must be non-empty");
  if (responses.wm.coeffs.size() != 2 || responses.gm.coeffs.size() != 2 || responses.csf.coeffs.size() != 2)
    return other("ss3t: each response file must have exactly 2 shells (b=0 and a single DWI shell)");

  // The effective order is the smaller of the response's order and the requested one. E.g. a
  // response of order 6 with 8 requested gives a plan for 6, which lmax_clamp_warnings later
  // reports.
  const std::uint64_t l64 = std::min(responses.wm.lmax, requested);
  if (l64 % 2 != 0) return other("ss3t: lmax_wm must be even, got " + std::to_string(l64));
  // Orders beyond this overflow the coefficient count and the 8-bit order maps.
  if (l64 > kSs3tMaxLmax)
    return other("ss3t: lmax_wm must be at most " + std::to_string(kSs3tMaxLmax) + ", got " + std::to_string(l64));
  const auto l = static_cast<unsigned>(l64);

  const std::size_t n = table.size();
  const double n_b0 = static_cast<double>(b0.indices.size()), n_dw = static_cast<double>(dw.indices.size());
  // Both the signal and the b = 0 response rows are weighted by s, so each b = 0 volume counts s²
  // in the squared residual and together they weigh bzero_pct % of the DW count. E.g. bzero_pct 10
  // with 60 DW and 6 b = 0 volumes gives s = sqrt(600/600) = 1, and a total b = 0 weight of 6,
  // which is 10 % of 60.
  const double s = std::sqrt(options.bzero_pct * n_dw / (n_b0 * 100.0));
  const Ss3tResponses scaled = scale_b0(responses, s);

  Ss3tPlan plan;
  plan.weights = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(n));
  for (std::size_t v : b0.indices) plan.weights[static_cast<Eigen::Index>(v)] = s;

  const std::vector<ShellPlan> shell_plans = build_shell_plans(table.bvecs, b0, dw);
  // GM and CSF both enter at order 0, and the 2×2 identity constraint keeps each amount
  // non-negative.
  const TissueOrder gc[] = {{&scaled.gm, 0}, {&scaled.csf, 0}};
  const Eigen::MatrixXd h_gc = build_h(n, shell_plans, gc);
  auto gm_csf = IclsSolver::create_with_ridge(
      h_gc, std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Identity(2, 2)), options.icls, std::nullopt);
  if (!gm_csf) return fail(gm_csf.error());

  const TissueOrder gw[] = {{&scaled.gm, 0}, {&scaled.wm, l}};
  const Eigen::MatrixXd h_gw = build_h(n, shell_plans, gw);
  // W is the number of even-order real SH coefficients up to L; e.g. L = 8 gives 9·10/2 = 45.
  const std::size_t w = zvf::sh_ncoeffs(l, false);
  auto gm_wm = IclsSolver::create_with_ridge(
      h_gw, std::make_shared<const Eigen::MatrixXd>(build_gm_wm_constraint(l, w)), options.icls, std::nullopt);
  if (!gm_wm) return fail(gm_wm.error());

  plan.gm_csf = std::move(*gm_csf);
  plan.gm_wm = std::move(*gm_wm);
  plan.csf = PerShellPredictor(n, shell_plans, scaled.csf, 0);
  plan.wm = PerShellPredictor(n, shell_plans, scaled.wm, l);
  plan.gm = PerShellPredictor(n, shell_plans, scaled.gm, 0);
  plan.bzero_pct = options.bzero_pct;
  plan.lmax = l;
  plan.requested = requested;
  plan.n_wm = w;
  plan.scale = s;
  plan.niter = options.niter;
  return plan;
}

// Builds one plan per candidate, in candidate order, and the first failing candidate fails the
// whole build. max_wm records the largest W, which sets the width of every voxel's WM output.
Result<Ss3tVolumePlan> Ss3tVolumePlan::build(const GradientTable& table, const Ss3tResponses& responses,
                                             const Ss3tOptions& options) {
  const std::vector<std::uint64_t> candidates = candidates_of(options.lmax_strategy);
  if (candidates.empty()) return other("ss3t: lmax_wm strategy must have at least one candidate");
  Ss3tVolumePlan out;
  out.strategy = options.lmax_strategy;
  for (std::uint64_t r : candidates) {
    auto p = build_for_lmax(table, responses, r, options);
    if (!p) return fail(p.error());
    out.max_wm = std::max(out.max_wm, p->n_wm);
    out.plans.push_back(std::move(*p));
  }
  return out;
}

// Returns 0 when there are no plans.
unsigned Ss3tVolumePlan::max_lmax() const {
  unsigned l = 0;
  for (const Ss3tPlan& p : plans) l = std::max(l, p.lmax);
  return l;
}

// wm_order is only echoed in the message text.
std::vector<std::string> lmax_clamp_warnings(const Ss3tVolumePlan& plans, std::uint64_t wm_order) {
  std::vector<std::string> out;
  for (const Ss3tPlan& p : plans.plans)
    if (p.lmax < p.requested)
      out.push_back("WM response file declares lmax=" + std::to_string(wm_order) + ", requested lmax_wm=" +
                    std::to_string(p.requested) + " \u2014 clamping to " + std::to_string(p.lmax) + ".");
  return out;
}

// Sizes each ICLS workspace to its solver and zeroes the N-long signal and residual buffers. Fits
// write into these, so each thread needs its own workspace per plan.
Ss3tVoxelWorkspace workspace(const Ss3tPlan& plan) {
  const auto n = static_cast<Eigen::Index>(plan.n_volumes());
  return {IclsWorkspace::create(plan.gm_csf.n_coeffs(), plan.gm_csf.n_constraints()),
          IclsWorkspace::create(plan.gm_wm.n_coeffs(), plan.gm_wm.n_constraints()), Eigen::VectorXd::Zero(n),
          Eigen::VectorXd::Zero(n)};
}

void fit_voxel_into(std::span<const double> signal, const Ss3tPlan& plan, Ss3tVoxelWorkspace& ws,
                    Ss3tVoxelResult& out) {
  const std::size_t n = plan.n_volumes();
  if (signal.size() != n) throw std::logic_error("ss3t: signal length does not match the plan");
  const auto w = static_cast<Eigen::Index>(plan.n_wm);
  // Uses the same weights as the design: s at the b = 0 volumes and 1 elsewhere.
  for (std::size_t v = 0; v < n; ++v) ws.y[static_cast<Eigen::Index>(v)] = signal[v] * plan.weights[static_cast<Eigen::Index>(v)];

  // The GM + CSF solution lives in ws.gm_csf.x = (g, c), the GM + WM one in ws.gm_wm.x = (g', f).
  const IclsResult first = plan.gm_csf.solve_into(ws.y, ws.gm_csf);
  std::uint64_t iterations = first.iterations;
  bool converged = first.converged;
  // GM + WM starts from zero; only the first GM + CSF solve sees the whole signal.
  ws.gm_wm.x.setZero();
  // Cancellation is polled only on rounds 63, 127, …, so the default three rounds never poll it.
  for (std::uint32_t it = 0; it < plan.niter && !(it % 64 == 63 && cancel_requested()); ++it) {
    ws.r = ws.y;
    // The CSF prediction, from x[1], is removed before fitting GM + WM, and the WM prediction is
    // removed before refitting GM + CSF. Each solver thus explains what the other tissue leaves.
    plan.csf.add_scaled(ws.gm_csf.x.segment(1, 1), ws.r, -1.0);
    const IclsResult a = plan.gm_wm.solve_into(ws.r, ws.gm_wm);
    ws.r = ws.y;
    plan.wm.add_scaled(ws.gm_wm.x.tail(w), ws.r, -1.0);
    const IclsResult b = plan.gm_csf.solve_into(ws.r, ws.gm_csf);
    iterations += a.iterations + b.iterations;
    converged = converged && a.converged && b.converged;
  }

  // The final residual subtracts CSF and GM from the GM + CSF solve and WM from the GM + WM solve.
  // It lies in the weighted space of y.
  ws.r = ws.y;
  plan.csf.add_scaled(ws.gm_csf.x.segment(1, 1), ws.r, -1.0);
  plan.gm.add_scaled(ws.gm_csf.x.segment(0, 1), ws.r, -1.0);
  plan.wm.add_scaled(ws.gm_wm.x.tail(w), ws.r, -1.0);
  double rss = 0.0;
  for (Eigen::Index v = 0; v < ws.r.size(); ++v) rss += ws.r[v] * ws.r[v];

  // x[0] of the GM + WM solution is that solve's GM amount and is skipped; the reported GM comes
  // from the GM + CSF solve.
  out.wm.assign(ws.gm_wm.x.data() + 1, ws.gm_wm.x.data() + 1 + w);
  out.gm = ws.gm_csf.x[0];
  out.csf = ws.gm_csf.x[1];
  out.iterations = iterations;
  out.residual_l2 = std::sqrt(rss);
  // Non-finite data slips through every constraint test (NaN compares false): not a fit.
  out.converged = converged && std::isfinite(out.residual_l2);
  out.bic = 0.0;
  // A single-plan fit reports the requested order, not the effective one, and a BIC of zero.
  out.chosen_lmax = plan.requested;
}

void fit_voxel_path_bic_into(std::span<const double> signal, const Ss3tVolumePlan& plans,
                             std::span<Ss3tVoxelWorkspace> workspaces, Ss3tVoxelResult& scratch,
                             Ss3tVoxelResult& out) {
  // Workspaces pair with plans by position. out.wm is sized to max_wm, and entries past the
  // winning plan's W are zero.
  if (workspaces.size() != plans.plans.size()) throw std::logic_error("ss3t: one workspace per plan is required");
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best = kInf;
  const double n = static_cast<double>(signal.size());
  for (std::size_t p = 0; p < plans.plans.size(); ++p) {
    const Ss3tPlan& plan = plans.plans[p];
    fit_voxel_into(signal, plan, workspaces[p], scratch);
    const double rss = scratch.residual_l2 * scratch.residual_l2;
    // Free parameters are the W WM coefficients plus GM and CSF; e.g. L = 8 gives k = 47.
    const double k = static_cast<double>(plan.n_wm + 2);
    // A perfect fit (and a NaN residual) counts as the best possible.
    const double bic = rss > 0.0 ? k * std::log(n) + n * std::log(rss / n) : -kInf;
    if (p == 0) {
      // Reported as is if no plan wins (every BIC +inf): zero amounts, not converged.
      out.wm.assign(plans.max_wm, 0.0);
      out.gm = out.csf = 0.0;
      out.iterations = scratch.iterations;
      out.residual_l2 = scratch.residual_l2;
      out.converged = false;
      out.bic = kInf;
      out.chosen_lmax = 0;
    }
    // The strict comparison keeps the earlier plan on a tie, so a −inf plan is never replaced.
    if (bic < best) {
      best = bic;
      // Copies the plan's W coefficients and zeroes the rest up to max_wm.
      std::fill(std::copy(scratch.wm.begin(), scratch.wm.end(), out.wm.begin()), out.wm.end(), 0.0);
      out.gm = scratch.gm;
      out.csf = scratch.csf;
      out.iterations = scratch.iterations;
      out.residual_l2 = scratch.residual_l2;
      out.converged = scratch.converged;
      out.bic = bic;
      out.chosen_lmax = plan.requested;
    }
  }
}

}  // namespace vistrel

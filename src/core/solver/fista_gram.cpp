#include "core/solver/fista_gram.hpp"

#include <cmath>
#include <stdexcept>

namespace vistrel {
namespace {

// The hot loops, compiled for the widest vector unit the processor offers.
#define VISTREL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// out = sum over the non-zero v_j of v_j * G[:, j] (G column-major, k x k); returns the support size.
VISTREL_CLONES std::int32_t gram_product(const double* __restrict g, std::int32_t k, const double* __restrict v,
                                         std::int32_t* __restrict support, double* __restrict out) {
  std::int32_t n = 0;
  for (std::int32_t j = 0; j < k; ++j)
    if (v[j] != 0.0) support[n++] = j;
  for (std::int32_t i = 0; i < k; ++i) out[i] = 0.0;
  for (std::int32_t s = 0; s < n; ++s) {
    const std::int32_t j = support[s];
    const double vj = v[j];
    const double* col = g + static_cast<std::ptrdiff_t>(j) * k;
    for (std::int32_t i = 0; i < k; ++i) out[i] += vj * col[i];
  }
  return n;
}

// x = prox(v - (gv - b)); v = x + momentum (x - x_prev); x_prev = x. Returns ||x - x_prev||^2 and ||x||^2.
VISTREL_CLONES void prox_step(std::int32_t k, double tau, double momentum, bool non_negative, double* __restrict v,
                              double* __restrict x, double* __restrict xp, const double* __restrict gv,
                              const double* __restrict b, double* delta2_out, double* x2_out) {
  double delta2 = 0.0, x2 = 0.0;
  for (std::int32_t j = 0; j < k; ++j) {
    const double z = v[j] - (gv[j] - b[j]);
    double s = z > tau ? z - tau : (z < -tau ? z + tau : 0.0);
    if (non_negative) s = s > 0.0 ? s : 0.0;
    const double d = s - xp[j];
    delta2 += d * d;
    x2 += s * s;
    x[j] = s;
    v[j] = s + momentum * d;
    xp[j] = s;
  }
  *delta2_out = delta2;
  *x2_out = x2;
}

}  // namespace

FistaGram::FistaGram(const FistaSolver& solver) : solver_(solver) {
  const Eigen::MatrixXd& a = solver.design();
  g_hat_ = solver.design_t() * a;
  g_hat_ *= 1.0 / static_cast<double>(a.rows());
  g_hat_ *= 1.0 / solver.lipschitz();
}

FistaGram::Workspace FistaGram::workspace() const {
  const Eigen::Index k = solver_.design().cols(), n = solver_.design().rows();
  Workspace w;
  for (Eigen::VectorXd* v : {&w.b, &w.v, &w.x, &w.x_prev, &w.gv, &w.best}) v->setZero(k);
  w.residual.setZero(n);
  w.support.assign(static_cast<std::size_t>(k), 0);
  return w;
}

std::pair<std::uint32_t, bool> FistaGram::run_point(double alpha, Workspace& ws) const {
  const std::uint32_t max_iter = solver_.max_iter();
  if (max_iter == 0) return {0, false};
  const auto k = static_cast<std::int32_t>(g_hat_.rows());
  const double tau = alpha / solver_.lipschitz();
  const double tol = solver_.tol();
  const bool non_negative = solver_.non_negative();
  ws.x_prev = ws.x;
  ws.v = ws.x;
  double t = 1.0;
  for (std::uint32_t iters = 1;; ++iters) {
    gram_product(g_hat_.data(), k, ws.v.data(), ws.support.data(), ws.gv.data());
    const double t_next = (std::sqrt(t * 4.0 * t + 1.0) + 1.0) * 0.5;
    double delta2, x2;
    prox_step(k, tau, (t - 1.0) / t_next, non_negative, ws.v.data(), ws.x.data(), ws.x_prev.data(), ws.gv.data(),
              ws.b.data(), &delta2, &x2);
    if (tol > std::sqrt(delta2) / std::max(std::sqrt(x2), 1e-12)) return {iters, true};
    t = t_next;
    if (iters == max_iter) return {iters, false};
  }
}

StrategyFit FistaGram::fit(const AlphaStrategy& strategy, const Eigen::Ref<const Eigen::VectorXd>& y,
                           double l2_residual, Workspace& ws) const {
  const Eigen::MatrixXd& a = solver_.design();
  const std::size_t n_meas = static_cast<std::size_t>(a.rows());
  const Eigen::Index k = a.cols();
  const auto* fixed = std::get_if<AlphaFixed>(&strategy);
  const auto* ratio = std::get_if<AlphaRatio>(&strategy);
  const auto* bic_path = std::get_if<PathBic>(&strategy);
  const auto* l2 = std::get_if<PathL2Anchored>(&strategy);

  ws.b.noalias() = solver_.design_t() * y;
  double amax = 0.0;
  for (Eigen::Index j = 0; j < k; ++j) {
    const double v = std::abs(ws.b[j]);
    if (!std::isnan(v) && v > amax) amax = v;
  }
  amax /= static_cast<double>(n_meas);
  ws.b *= 1.0 / static_cast<double>(n_meas);
  ws.b *= 1.0 / solver_.lipschitz();
  ws.x.setZero();

  auto evaluate = [&](double alpha, std::pair<std::uint32_t, bool> run) {
    ws.residual.noalias() = a * ws.x;
    ws.residual -= y;
    StrategyFit f;
    f.residual_l2 = ws.residual.norm();
    f.alpha = alpha;
    f.iterations = run.first;
    f.converged = run.second;
    f.bic = bic(f.residual_l2, nonzero_count(ws.x), n_meas);
    return f;
  };

  if (fixed || ratio) {
    if (ratio && amax == 0.0) {
      ws.best.setZero();
      StrategyFit z;
      z.converged = true;
      return z;
    }
    const double alpha = fixed ? fixed->alpha : ratio->ratio * amax;
    const auto run = run_point(alpha, ws);
    ws.best = ws.x;
    return evaluate(alpha, run);
  }

  if (amax == 0.0) {
    ws.best.setZero();
    StrategyFit z;
    z.converged = !l2;
    return z;
  }
  const std::vector<double> path = bic_path ? log_path(bic_path->n, amax, bic_path->eps) : log_path(l2->n, amax, l2->eps);
  const double budget = l2 ? (l2->slack + 1.0) * (l2_residual * l2_residual) : 0.0;
  StrategyFit best;
  double best_key = 0.0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto run = run_point(path[i], ws);
    const StrategyFit f = evaluate(path[i], run);
    const double rho2 = f.residual_l2 * f.residual_l2;
    if (l2 && budget >= rho2) {
      // The first qualifying point (largest alpha) is the answer; later points cannot change that.
      ws.best = ws.x;
      return f;
    }
    const double key = bic_path ? f.bic : rho2;
    if (i == 0 || key < best_key) {
      best_key = key;
      best = f;
      ws.best = ws.x;
    }
  }
  return best;
}

}  // namespace vistrel

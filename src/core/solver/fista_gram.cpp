#include "core/solver/fista_gram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vistrel {
namespace {

// The hot loops, compiled for the widest vector unit the processor offers.
#define VISTREL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

// Sets the bits of the non-zero entries v[base .. base+63].
inline __attribute__((always_inline)) std::uint64_t nonzero_bits(const double* v, std::int32_t base, std::int32_t k) {
  const std::int32_t hi = std::min(k, base + 64);
  std::uint64_t bits = 0;
  for (std::int32_t j = base; j < hi; ++j) bits |= static_cast<std::uint64_t>(v[j] != 0.0) << (j - base);
  return bits;
}

// The product for a fixed padded size: the accumulators stay in registers.
template <int kRows>
inline __attribute__((always_inline)) void gram_product_fixed(const double* __restrict g, std::int32_t k,
                                                              const double* __restrict v, double* __restrict out) {
  double acc[kRows];
#pragma GCC unroll 256
  for (int i = 0; i < kRows; ++i) acc[i] = 0.0;
  for (std::int32_t base = 0; base < k; base += 64) {
    std::uint64_t bits = nonzero_bits(v, base, k);
    while (bits != 0) {
      const std::int32_t j = base + __builtin_ctzll(bits);
      bits &= bits - 1;
      const double vj = v[j];
      const double* __restrict col = g + static_cast<std::ptrdiff_t>(j) * kRows;
#pragma GCC unroll 256
      for (int i = 0; i < kRows; ++i) acc[i] += vj * col[i];
    }
  }
#pragma GCC unroll 256
  for (int i = 0; i < kRows; ++i) out[i] = acc[i];
}

// out = sum over the non-zero v_j, in ascending j, of v_j * G[:, j]. G is column-major with kp rows
// (kp a multiple of 8, rows k..kp-1 zero); out has kp entries.
VISTREL_CLONES void gram_product(const double* __restrict g, std::int32_t kp, std::int32_t k, const double* __restrict v,
                                 double* __restrict out) {
  switch (kp) {
    case 8: return gram_product_fixed<8>(g, k, v, out);
    case 16: return gram_product_fixed<16>(g, k, v, out);
    case 32: return gram_product_fixed<32>(g, k, v, out);
    case 48: return gram_product_fixed<48>(g, k, v, out);
    case 72: return gram_product_fixed<72>(g, k, v, out);
    case 104: return gram_product_fixed<104>(g, k, v, out);
    case 152: return gram_product_fixed<152>(g, k, v, out);
    default: break;
  }
  for (std::int32_t i = 0; i < kp; ++i) out[i] = 0.0;
  for (std::int32_t base = 0; base < k; base += 64) {
    std::uint64_t bits = nonzero_bits(v, base, k);
    while (bits != 0) {
      const std::int32_t j = base + __builtin_ctzll(bits);
      bits &= bits - 1;
      const double vj = v[j];
      const double* __restrict col = g + static_cast<std::ptrdiff_t>(j) * kp;
      for (std::int32_t i = 0; i < kp; i += 8)
        for (std::int32_t l = 0; l < 8; ++l) out[i + l] += vj * col[i + l];
    }
  }
}

struct StepSums {
  double delta2 = 0.0;  // ||x - x_prev||^2
  double x2 = 0.0;      // ||x||^2
};

// One coefficient of the proximal step; `keep` is 1 for real coefficients, 0 for padding.
inline __attribute__((always_inline)) void prox_one(double tau, double momentum, bool non_negative, double keep,
                                                    double* v, double* x, double* xp, const double* gv,
                                                    const double* b, std::int32_t j, double& d_out, double& s_out) {
  const double z = v[j] - (gv[j] - b[j]);
  double s = z > tau ? z - tau : (z < -tau ? z + tau : 0.0);
  if (non_negative) s = s > 0.0 ? s : 0.0;
  s *= keep;
  const double d = s - xp[j];
  x[j] = s;
  v[j] = s + momentum * d;
  xp[j] = s;
  d_out = d;
  s_out = s;
}

// x = prox(v - (gv - b)); v = x + momentum (x - x_prev); x_prev = x over kp entries (a multiple of 8;
// `keep` zeroes the padding). The squared norms are accumulated in eight lanes so that the loop vectorises.
VISTREL_CLONES StepSums prox_step(std::int32_t kp, double tau, double momentum, bool non_negative,
                                  const double* __restrict keep, double* __restrict v, double* __restrict x,
                                  double* __restrict xp, const double* __restrict gv, const double* __restrict b) {
  double dacc[8] = {0, 0, 0, 0, 0, 0, 0, 0}, xacc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::int32_t j = 0; j < kp; j += 8)
    for (int l = 0; l < 8; ++l) {
      double d, s;
      prox_one(tau, momentum, non_negative, keep[j + l], v, x, xp, gv, b, j + l, d, s);
      dacc[l] += d * d;
      xacc[l] += s * s;
    }
  StepSums out;
  for (int l = 0; l < 8; ++l) {
    out.delta2 += dacc[l];
    out.x2 += xacc[l];
  }
  return out;
}

}  // namespace

FistaGram::FistaGram(const FistaSolver& solver) : solver_(solver) {
  const Eigen::MatrixXd& a = solver.design();
  Eigen::MatrixXd g = solver.design_t() * a;
  g *= 1.0 / static_cast<double>(a.rows());
  g *= 1.0 / solver.lipschitz();
  const Eigen::Index k = g.rows(), kp = (k + 7) / 8 * 8;
  g_hat_ = Eigen::MatrixXd::Zero(kp, k);
  g_hat_.topRows(k) = g;
  keep_ = Eigen::VectorXd::Zero(kp);
  keep_.head(k).setOnes();
}

FistaGram::Workspace FistaGram::workspace() const {
  const Eigen::Index k = solver_.design().cols(), n = solver_.design().rows();
  Workspace w;
  for (Eigen::VectorXd* v : {&w.b, &w.v, &w.x, &w.x_prev, &w.gv}) v->setZero(g_hat_.rows());
  w.best.setZero(k);
  w.residual.setZero(n);
  return w;
}

std::pair<std::uint32_t, bool> FistaGram::run_point(double alpha, Workspace& ws) const {
  const std::uint32_t max_iter = solver_.max_iter();
  if (max_iter == 0) return {0, false};
  const auto k = static_cast<std::int32_t>(g_hat_.cols());
  const auto kp = static_cast<std::int32_t>(g_hat_.rows());
  const double tau = alpha / solver_.lipschitz();
  const double tol = solver_.tol();
  const bool non_negative = solver_.non_negative();
  ws.x_prev = ws.x;
  ws.v = ws.x;
  double t = 1.0;
  for (std::uint32_t iters = 1;; ++iters) {
    gram_product(g_hat_.data(), kp, k, ws.v.data(), ws.gv.data());
    const double t_next = (std::sqrt(t * 4.0 * t + 1.0) + 1.0) * 0.5;
    const StepSums sums = prox_step(kp, tau, (t - 1.0) / t_next, non_negative, keep_.data(), ws.v.data(),
                                    ws.x.data(), ws.x_prev.data(), ws.gv.data(), ws.b.data());
    if (tol > std::sqrt(sums.delta2) / std::max(std::sqrt(sums.x2), 1e-12)) return {iters, true};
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

  auto b = ws.b.head(k);
  auto x = ws.x.head(k);
  b.noalias() = solver_.design_t() * y;
  double amax = 0.0;
  for (Eigen::Index j = 0; j < k; ++j) {
    const double v = std::abs(b[j]);
    if (!std::isnan(v) && v > amax) amax = v;
  }
  amax /= static_cast<double>(n_meas);
  b *= 1.0 / static_cast<double>(n_meas);
  b *= 1.0 / solver_.lipschitz();
  ws.x.setZero();

  auto evaluate = [&](double alpha, std::pair<std::uint32_t, bool> run) {
    ws.residual.noalias() = a * x;
    ws.residual -= y;
    StrategyFit f;
    f.residual_l2 = ws.residual.norm();
    f.alpha = alpha;
    f.iterations = run.first;
    f.converged = run.second;
    f.bic = bic(f.residual_l2, nonzero_count(ws.x), n_meas);  // the padding is zero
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
    ws.best = x;
    return evaluate(alpha, run);
  }

  if (amax == 0.0) {
    ws.best.setZero();
    StrategyFit z;
    z.converged = !l2;
    return z;
  }
  if (bic_path)
    log_path_into(bic_path->n, amax, bic_path->eps, ws.path);
  else
    log_path_into(l2->n, amax, l2->eps, ws.path);
  const std::vector<double>& path = ws.path;
  const double budget = l2 ? (l2->slack + 1.0) * (l2_residual * l2_residual) : 0.0;
  StrategyFit best;
  double best_key = 0.0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto run = run_point(path[i], ws);
    const StrategyFit f = evaluate(path[i], run);
    const double rho2 = f.residual_l2 * f.residual_l2;
    if (l2 && budget >= rho2) {
      // The first qualifying point (largest alpha) is the answer; later points cannot change that.
      ws.best = x;
      return f;
    }
    const double key = bic_path ? f.bic : rho2;
    if (i == 0 || key < best_key) {
      best_key = key;
      best = f;
      ws.best = x;
    }
  }
  return best;
}

}  // namespace vistrel

#include "core/solver/fista_gram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/cancel.hpp"
#include "core/simd.hpp"

namespace vistrel {
namespace {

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
[[gnu::always_inline]] inline void gram_product_body(const double* __restrict g, std::int32_t kp, std::int32_t k,
                                                   const double* __restrict v, double* __restrict out) {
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
[[gnu::always_inline]] inline StepSums prox_step_body(std::int32_t kp, double tau, double momentum, bool non_negative,
                                                     const double* __restrict keep, double* __restrict v,
                                                     double* __restrict x, double* __restrict xp,
                                                     const double* __restrict gv, const double* __restrict b) {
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

// The two hot loops, each built for the widest vector unit the processor offers.
struct GramProduct {
  template <class Set>
  [[gnu::always_inline]] static void run(const double* g, std::int32_t kp, std::int32_t k, const double* v,
                                         double* out) {
    gram_product_body(g, kp, k, v, out);
  }
};
void gram_product(const double* g, std::int32_t kp, std::int32_t k, const double* v, double* out) {
  static auto* const kernel =
      simd::best<GramProduct, void(const double*, std::int32_t, std::int32_t, const double*, double*)>();
  kernel(g, kp, k, v, out);
}

struct ProxStep {
  template <class Set>
  [[gnu::always_inline]] static StepSums run(std::int32_t kp, double tau, double momentum, bool non_negative,
                                             const double* keep, double* v, double* x, double* xp, const double* gv,
                                             const double* b) {
    return prox_step_body(kp, tau, momentum, non_negative, keep, v, x, xp, gv, b);
  }
};
StepSums prox_step(std::int32_t kp, double tau, double momentum, bool non_negative, const double* keep, double* v,
                   double* x, double* xp, const double* gv, const double* b) {
  static auto* const kernel =
      simd::best<ProxStep, StepSums(std::int32_t, double, double, bool, const double*, double*, double*, double*,
                                    const double*, const double*)>();
  return kernel(kp, tau, momentum, non_negative, keep, v, x, xp, gv, b);
}

#if VISTREL_SIMD_X86
// Everything up to the matching pop is built for the Avx512 kernel set (x86-64-v4).
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")

// The path-point iteration for processors with AVX-512 and NB blocks of 8 rows: the Gram accumulators
// stay in registers, and the proximal step hands the next product the bit set of the non-zero entries
// of v. The arithmetic is the same, operation for operation, as gram_product + prox_step above.

// v = x and its support; the iteration count restarts.
template <int NB>
[[gnu::always_inline]] inline void lane_start(FistaGram::PointState& s, double t_last) {
  const __m512d zero = _mm512_setzero_pd();
  for (auto& w : s.bits) w = 0;
  for (int bk = 0; bk < NB; ++bk) {
    const __m512d xv = _mm512_loadu_pd(s.x + 8 * bk);
    _mm512_storeu_pd(s.v + 8 * bk, xv);
    s.bits[bk / 8] |= static_cast<std::uint64_t>(_mm512_cmp_pd_mask(xv, zero, _CMP_NEQ_UQ)) << (8 * (bk % 8));
  }
  s.t = t_last;
  s.iters = 0;
  s.converged = false;
}

// One iteration; true when the path point has finished (converged or at max_iter).
template <int NB>
[[gnu::always_inline]] inline bool lane_step(const double* __restrict g, const double* __restrict keep, bool non_negative, double tol,
                              std::uint32_t max_iter, const std::vector<double>& momentum, FistaGram::PointState& s) {
  constexpr int kRows = NB * 8, kWords = (kRows + 63) / 64;
  const __m512d zero = _mm512_setzero_pd(), vtau = _mm512_set1_pd(s.tau), vntau = _mm512_set1_pd(-s.tau);
  double* __restrict x = s.x;
  double* __restrict v = s.v;
  const double* __restrict b = s.b;
  __m512d acc[NB];
  for (int bk = 0; bk < NB; ++bk) acc[bk] = zero;
  for (int w = 0; w < kWords; ++w) {
    std::uint64_t m = s.bits[w];
    while (m != 0) {
      const int j = 64 * w + __builtin_ctzll(m);
      m &= m - 1;
      const __m512d vj = _mm512_set1_pd(v[j]);
      const double* __restrict col = g + static_cast<std::ptrdiff_t>(j) * kRows;
      for (int bk = 0; bk < NB; ++bk) acc[bk] = _mm512_fmadd_pd(vj, _mm512_loadu_pd(col + 8 * bk), acc[bk]);
    }
  }
  const std::uint32_t iters = ++s.iters;
  double mom;
  if (iters <= momentum.size()) {
    mom = momentum[iters - 1];
  } else {
    const double t_next = (std::sqrt(s.t * 4.0 * s.t + 1.0) + 1.0) * 0.5;
    mom = (s.t - 1.0) / t_next;
    s.t = t_next;
  }
  const __m512d vmom = _mm512_set1_pd(mom);
  __m512d dacc = zero, xacc = zero;
  for (int w = 0; w < kWords; ++w) s.bits[w] = 0;
  for (int bk = 0; bk < NB; ++bk) {
    const __m512d z = _mm512_sub_pd(_mm512_loadu_pd(v + 8 * bk), _mm512_sub_pd(acc[bk], _mm512_loadu_pd(b + 8 * bk)));
    __m512d sv = _mm512_mask_mov_pd(zero, _mm512_cmp_pd_mask(z, vtau, _CMP_GT_OQ), _mm512_sub_pd(z, vtau));
    sv = _mm512_mask_mov_pd(sv, _mm512_cmp_pd_mask(z, vntau, _CMP_LT_OQ), _mm512_add_pd(z, vtau));
    if (non_negative) sv = _mm512_mask_mov_pd(zero, _mm512_cmp_pd_mask(sv, zero, _CMP_GT_OQ), sv);
    sv = _mm512_mul_pd(sv, _mm512_loadu_pd(keep + 8 * bk));
    const __m512d d = _mm512_sub_pd(sv, _mm512_loadu_pd(x + 8 * bk));
    _mm512_storeu_pd(x + 8 * bk, sv);
    const __m512d vn = _mm512_fmadd_pd(vmom, d, sv);
    _mm512_storeu_pd(v + 8 * bk, vn);
    dacc = _mm512_fmadd_pd(d, d, dacc);
    xacc = _mm512_fmadd_pd(sv, sv, xacc);
    s.bits[bk / 8] |= static_cast<std::uint64_t>(_mm512_cmp_pd_mask(vn, zero, _CMP_NEQ_UQ)) << (8 * (bk % 8));
  }
  alignas(64) double dl[8], xl[8];
  _mm512_store_pd(dl, dacc);
  _mm512_store_pd(xl, xacc);
  double delta2 = 0.0, x2 = 0.0;
  for (int l = 0; l < 8; ++l) {
    delta2 += dl[l];
    x2 += xl[l];
  }
  if (tol > std::sqrt(delta2) / std::max(std::sqrt(x2), 1e-12)) {
    s.converged = true;
    return true;
  }
  return iters == max_iter;
}

// Iterations of one call of the lane kernel: between calls its callers look for cancellation, so
// that the kernel itself holds no call (which would cost the vector registers of the loop).
constexpr std::uint32_t kKernelSlice = 4096;

// Advances one lane, or two lanes in lockstep (their independent dependency chains overlap in the
// processor), until a lane finishes its path point or kKernelSlice iterations have run. A lane
// whose iteration count is 0 starts its point first. Returns the finished lanes as bits (1: a,
// 2: b); 0 when neither has finished yet (calling again continues where the lanes stand).
template <int NB>
struct RunLanes {
  template <class Set>
  [[gnu::always_inline]] static unsigned run(const double* __restrict g, const double* __restrict keep,
                                             bool non_negative, double tol, std::uint32_t max_iter,
                                             const std::vector<double>& momentum, double t_last,
                                             FistaGram::PointState* a, FistaGram::PointState* b) {
    if (a->iters == 0) lane_start<NB>(*a, t_last);
    if (b == nullptr) {
      for (std::uint32_t n = 0; n < kKernelSlice; ++n)
        if (lane_step<NB>(g, keep, non_negative, tol, max_iter, momentum, *a)) return 1;
      return 0;
    }
    if (b->iters == 0) lane_start<NB>(*b, t_last);
    for (std::uint32_t n = 0; n < kKernelSlice; ++n) {
      const bool da = lane_step<NB>(g, keep, non_negative, tol, max_iter, momentum, *a);
      const bool db = lane_step<NB>(g, keep, non_negative, tol, max_iter, momentum, *b);
      if (da || db) return static_cast<unsigned>(da) | static_cast<unsigned>(db) << 1;
    }
    return 0;
  }
};

#pragma GCC pop_options
#endif

// Entries from `p` to the next 64-byte boundary.
std::size_t aligned_offset(const double* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  return ((64 - addr % 64) % 64) / sizeof(double);
}

// The AVX-512 kernel for kp rows, or nullptr when the processor lacks AVX-512 or kp is too large.
FistaGram::LaneKernel avx512_kernel(std::int32_t kp) {
#if VISTREL_SIMD_X86
  if (!simd::supports<simd::Avx512>()) return nullptr;
  using Sig = std::remove_pointer_t<FistaGram::LaneKernel>;
  return simd::by_count<1, 19, FistaGram::LaneKernel>(
      kp / 8, []<int NB>() { return &simd::Entry<RunLanes<NB>, simd::Avx512, Sig>::call; }, nullptr);
#else
  return nullptr;
#endif
}

}  // namespace

FistaGram::FistaGram(const FistaSolver& solver, bool fused) : solver_(solver) {
  const Eigen::MatrixXd& a = solver.design();
  Eigen::MatrixXd g = solver.design_t() * a;
  g *= 1.0 / static_cast<double>(a.rows());
  g *= 1.0 / solver.lipschitz();
  const Eigen::Index k = g.rows(), kp = (k + 7) / 8 * 8;
  g_hat_ = Eigen::MatrixXd::Zero(kp, k);
  g_hat_.topRows(k) = g;
  g_store_.assign(static_cast<std::size_t>(kp * k) + 8, 0.0);
  g_offset_ = aligned_offset(g_store_.data());
  std::copy_n(g_hat_.data(), kp * k, g_store_.data() + g_offset_);
  keep_ = Eigen::VectorXd::Zero(kp);
  keep_.head(k).setOnes();
  // The momentum (t - 1) / t_next depends only on the iteration number (t restarts at 1 for every
  // path point): tabulated once for the first iterations.
  const std::size_t n_mom = std::min<std::size_t>(solver.max_iter(), 1u << 16);
  momentum_.resize(n_mom);
  double t = 1.0;
  for (std::size_t i = 0; i < n_mom; ++i) {
    const double t_next = (std::sqrt(t * 4.0 * t + 1.0) + 1.0) * 0.5;
    momentum_[i] = (t - 1.0) / t_next;
    t = t_next;
  }
  t_last_ = t;
  if (fused) kernel_ = avx512_kernel(static_cast<std::int32_t>(kp));
}

FistaGram::Workspace FistaGram::workspace() const {
  const Eigen::Index k = solver_.design().cols(), n = solver_.design().rows();
  Workspace w;
  for (Eigen::VectorXd* v : {&w.b, &w.v, &w.x, &w.x_prev, &w.gv}) v->setZero(g_hat_.rows());
  for (Lane& lane : w.lanes) {
    lane.store.assign(3 * static_cast<std::size_t>(g_hat_.rows()) + 8, 0.0);
    lane.offset = aligned_offset(lane.store.data());
  }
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
  if (kernel_ != nullptr) {
    PointState st{ws.b.data(), ws.x.data(), ws.v.data(), tau};
    while (kernel_(g_store_.data() + g_offset_, keep_.data(), non_negative, tol, max_iter, momentum_, t_last_, &st,
                   nullptr) == 0)
      if (cancel_requested()) break;  // the job's result is void anyway
    return {st.iters, st.converged};
  }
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
    if (iters == max_iter || (iters % 1024 == 0 && cancel_requested())) return {iters, false};
  }
}

StrategyFit FistaGram::fit(const AlphaStrategy& strategy, const Eigen::Ref<const Eigen::VectorXd>& y,
                           double l2_residual, Workspace& ws) const {
  const Eigen::Index k = solver_.design().cols();
  const auto* fixed = std::get_if<AlphaFixed>(&strategy);
  const auto* ratio = std::get_if<AlphaRatio>(&strategy);
  const auto* bic_path = std::get_if<PathBic>(&strategy);
  const auto* l2 = std::get_if<PathL2Anchored>(&strategy);

  auto x = ws.x.head(k);
  const double amax = load_signal(y, ws.b);
  ws.x.setZero();

  auto evaluate = [&](double alpha, std::pair<std::uint32_t, bool> run) {
    return this->evaluate(alpha, run, ws.x, y, ws.residual);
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

double FistaGram::load_signal(const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::Ref<Eigen::VectorXd> b_padded) const {
  const Eigen::MatrixXd& a = solver_.design();
  const Eigen::Index k = a.cols();
  const auto n_meas = static_cast<double>(a.rows());
  auto b = b_padded.head(k);
  b.noalias() = solver_.design_t() * y;
  double amax = 0.0;
  for (Eigen::Index j = 0; j < k; ++j) {
    const double v = std::abs(b[j]);
    if (!std::isnan(v) && v > amax) amax = v;
  }
  amax /= n_meas;
  b *= 1.0 / n_meas;
  b *= 1.0 / solver_.lipschitz();
  return amax;
}

StrategyFit FistaGram::evaluate(double alpha, std::pair<std::uint32_t, bool> run,
                                const Eigen::Ref<const Eigen::VectorXd>& x_padded,
                                const Eigen::Ref<const Eigen::VectorXd>& y, Eigen::VectorXd& residual) const {
  const Eigen::MatrixXd& a = solver_.design();
  residual.noalias() = a * x_padded.head(a.cols());
  residual -= y;
  StrategyFit f;
  f.residual_l2 = residual.norm();
  f.alpha = alpha;
  f.iterations = run.first;
  f.converged = run.second;
  std::size_t df = 0;  // the padding is zero
  for (Eigen::Index j = 0; j < x_padded.size(); ++j) df += x_padded[j] != 0.0;
  f.bic = bic(f.residual_l2, df, static_cast<std::size_t>(a.rows()));
  return f;
}

void FistaGram::fit_block(const AlphaStrategy& strategy, const Eigen::Ref<const Eigen::MatrixXd>& y,
                          std::span<const double> l2_residual, Eigen::Ref<Eigen::MatrixXd> coef,
                          std::span<StrategyFit> out, Workspace& ws) const {
  const Eigen::Index count = y.cols();
  const Eigen::Index k = solver_.design().cols();
  const auto* bic_path = std::get_if<PathBic>(&strategy);
  const auto* l2 = std::get_if<PathL2Anchored>(&strategy);
  if (kernel_ == nullptr || solver_.max_iter() == 0 || !(bic_path || l2)) {
    for (Eigen::Index c = 0; c < count; ++c) {
      out[c] = fit(strategy, y.col(c), l2_residual[c], ws);
      coef.col(c) = ws.best;
    }
    return;
  }
  const double lc = solver_.lipschitz();
  const Eigen::Index kp = g_hat_.rows();
  auto b_of = [&](Lane& lane) { return lane.store.data() + lane.offset; };
  auto x_of = [&](Lane& lane) { return Eigen::Map<Eigen::VectorXd>(lane.store.data() + lane.offset + kp, kp); };
  Eigen::Index next = 0;
  // Loads the next voxel with a non-zero signal into the lane; voxels with alpha_max = 0 get the zero
  // result on the way. False when the block is exhausted.
  auto start_voxel = [&](Lane& lane) {
    while (next < count) {
      const Eigen::Index c = next++;
      const double amax = load_signal(y.col(c), Eigen::Map<Eigen::VectorXd>(b_of(lane), kp));
      if (amax == 0.0) {
        coef.col(c).setZero();
        out[c] = StrategyFit{};
        out[c].converged = !l2;
        continue;
      }
      if (bic_path)
        log_path_into(bic_path->n, amax, bic_path->eps, lane.path);
      else
        log_path_into(l2->n, amax, l2->eps, lane.path);
      x_of(lane).setZero();
      lane.col = c;
      lane.point = 0;
      lane.state = PointState{b_of(lane), b_of(lane) + kp, b_of(lane) + 2 * kp, lane.path[0] / lc};
      return true;
    }
    return false;
  };
  // Takes the finished path point of the lane; true when the voxel is done.
  auto finish_point = [&](Lane& lane) {
    const Eigen::Index c = lane.col;
    const double alpha = lane.path[lane.point];
    const auto x = x_of(lane);
    const StrategyFit f = evaluate(alpha, {lane.state.iters, lane.state.converged}, x, y.col(c), ws.residual);
    const double rho2 = f.residual_l2 * f.residual_l2;
    if (l2 && (l2->slack + 1.0) * (l2_residual[c] * l2_residual[c]) >= rho2) {
      coef.col(c) = x.head(k);
      out[c] = f;
      return true;
    }
    const double key = bic_path ? f.bic : rho2;
    if (lane.point == 0 || key < lane.best_key) {
      lane.best_key = key;
      lane.best = f;
      coef.col(c) = x.head(k);
    }
    if (++lane.point == lane.path.size()) {
      out[c] = lane.best;
      return true;
    }
    lane.state.tau = lane.path[lane.point] / lc;
    lane.state.iters = 0;
    return false;
  };

  const double tol = solver_.tol();
  const bool non_negative = solver_.non_negative();
  Lane& l0 = ws.lanes[0];
  Lane& l1 = ws.lanes[1];
  bool live0 = start_voxel(l0), live1 = start_voxel(l1);
  while (live0 || live1) {
    unsigned done;
    if (live0 && live1) {
      done = kernel_(g_store_.data() + g_offset_, keep_.data(), non_negative, tol, solver_.max_iter(), momentum_, t_last_, &l0.state,
                     &l1.state);
    } else {
      PointState* only = live0 ? &l0.state : &l1.state;
      done = kernel_(g_store_.data() + g_offset_, keep_.data(), non_negative, tol, solver_.max_iter(), momentum_, t_last_, only,
                     nullptr);
      if (done != 0) done = live0 ? 1u : 2u;
    }
    if (done == 0 && cancel_requested()) return;  // the job's result is void anyway
    if ((done & 1u) && finish_point(l0)) live0 = start_voxel(l0);
    if ((done & 2u) && finish_point(l1)) live1 = start_voxel(l1);
  }
}

}  // namespace vistrel

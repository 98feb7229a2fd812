#include "core/solver/icls.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/cancel.hpp"
#include "core/simd.hpp"
#include "core/solver/cholesky.hpp"
#include "core/solver/icls_kernels.hpp"

namespace vistrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void set_bit(std::vector<std::uint8_t>& bits, std::size_t i, bool on) {
  const auto b = static_cast<std::uint8_t>(1u << (i % 8));
  if (on)
    bits[i / 8] |= b;
  else
    bits[i / 8] &= static_cast<std::uint8_t>(~b);
}

// Constraint i enters (on) or leaves the active set: its bit, and that of its screened value.
void set_active(const IclsLayout& c, IclsWorkspace& ws, std::size_t i, bool on) {
  ws.flags[i] = on ? 1 : 0;
  set_bit(ws.excluded, i, on);
  if (c.screen) set_bit(ws.screen_excluded, c.screen_value[i], on);
}

// The active-set iterations from the unconstrained minimiser in ws.x (J = J0, nothing active).
// Scalar steps use explicit fused multiply-adds so that every build computes the same bits.
template <class K>
[[gnu::always_inline]] inline IclsResult active_set_loop(const IclsLayout& c, const IclsOptions& options,
                                                         IclsWorkspace& ws) {
  const std::size_t k = c.k, kp = c.kp, m = c.m, cap = std::min(m, k);
  const double tol = options.tol;
  double* const j = icls_aligned(ws.j.data());
  double* const r = ws.r.data();  // column i at r + i * cap
  double* const d = ws.d.data();
  double* const z = ws.z.data();
  double* const rv = ws.rv.data();
  double* const rinv = ws.rinv.data();  // 1 / R(i, i)
  double* const cs = ws.cs.data();
  double* const sn = ws.sn.data();
  std::uint8_t* const skip = ws.skip.data();
  double* const x = ws.x.data();
  float* const screen = icls_aligned(ws.screen.data());
  std::size_t q = 0;
  std::uint64_t added = 1;  // the addition counter k of the method
  IclsResult res;

  for (;;) {
    // Selection: the most violated inactive constraint, the lowest index on ties (the smallest
    // inactive value, taken when it lies below -tol).
    double s = 0.0;
    const std::size_t p = K::select(c, x, ws.excluded.data(), ws.screen_excluded.data(), screen, s);
    if (p == m || !(s < -tol)) {
      res.iterations = added - 1;
      res.n_active = q;
      res.converged = true;
      return res;
    }
    const double* n = c.row_data() + p * kp;
    // The multiplier of p grows with every step taken towards it, partial steps included.
    double u_new = 0.0;
    // The columns of J changed since d was last computed for this n (d_c of the others stands).
    std::size_t dirty_lo = 0, dirty_hi = k;

    for (;;) {
      // Step direction: d = J^T n, z = J2 d2 (and z . n), r = R^-1 d[0..q) by back substitution,
      // column by column (contiguous in R).
      K::dots(j, kp, dirty_lo, dirty_hi, n, d);
      const double ztn = K::direction(j, kp, k, q, d, n, z);
      // The diagonal enters through its reciprocals (kept with R), off the dependency chain.
      K::back_substitute(r, cap, rinv, d, q, rv);
      // Step lengths.
      double t1 = kInf;
      const std::size_t drop = K::ratio_test(ws.u.data(), rv, q, tol, t1);
      const double t2 = ztn > tol ? -s / ztn : kInf;
      double t = std::min(t1, t2);
      if (std::isnan(t2)) t = t1;
      if (std::isinf(t)) {
        res.iterations = added - 1;
        res.n_active = q;
        res.infeasible = true;
        return res;
      }
      for (std::size_t l = 0; l < q; ++l) ws.u[l] = std::fma(-t, rv[l], ws.u[l]);
      u_new += t;
      for (std::size_t i = 0; i < k; ++i) x[i] = std::fma(t, z[i], x[i]);

      if (std::isfinite(t2) && t == t2) {
        // Full step: add constraint p. Rotate d[q..K) onto d[q], and J's columns alike.
        for (std::size_t i = k - 1; i >= q + 1; --i) {
          skip[i] = d[i] == 0.0;
          if (skip[i]) continue;
          const double rho = std::sqrt(std::fma(d[i], d[i], d[i - 1] * d[i - 1]));
          cs[i] = d[i - 1] / rho;
          sn[i] = d[i] / rho;
          d[i - 1] = rho;
          d[i] = 0.0;
        }
        if (k >= q + 2) K::rotate_down(j, kp, q, k - 1, cs, sn, skip);
        if (q >= cap) throw std::logic_error("ICLS active set exceeds its capacity");
        std::copy_n(d, q + 1, r + q * cap);
        rinv[q] = 1.0 / d[q];
        ws.active.push_back(p);
        set_active(c, ws, p, true);
        ws.u.push_back(u_new);
        ++q;
        // A cancelled job stops here too: a single fit may run for very long with a huge max_iter.
        if (added + 1 > options.max_iter || (added % 64 == 0 && cancel_requested())) {
          res.iterations = added;
          res.n_active = q;
          return res;
        }
        ++added;
        break;
      }

      // Partial step: drop the blocking constraint and try again with the same p.
      s = std::fma(t, ztn, s);
      set_active(c, ws, ws.active[drop], false);
      ws.active.erase(ws.active.begin() + static_cast<std::ptrdiff_t>(drop));
      ws.u.erase(ws.u.begin() + static_cast<std::ptrdiff_t>(drop));
      // Columns move left. Only rows up to the subdiagonal are ever read (column c: rows 0 .. c + 1),
      // so only those move; the freed column is cleared as far as its next use reads it.
      for (std::size_t col = drop; col + 1 < q; ++col)
        std::copy_n(r + (col + 1) * cap, std::min(col + 2, cap), r + col * cap);
      std::fill_n(r + (q - 1) * cap, std::min(q + 1, cap), 0.0);
      for (std::size_t i = drop; i + 1 < q; ++i) {
        double* diag = r + i * cap + i;  // R(i, i); R(i + 1, i) follows it
        skip[i] = diag[1] == 0.0;
        if (skip[i]) continue;
        const double rho = std::sqrt(std::fma(diag[1], diag[1], diag[0] * diag[0]));
        const double cv = diag[0] / rho, sv = diag[1] / rho;
        for (std::size_t col = i; col + 1 < q; ++col) {
          double* e = r + col * cap + i;
          const double a = e[0], b = e[1];
          e[0] = std::fma(sv, b, cv * a);
          e[1] = std::fma(cv, b, -(sv * a));
        }
        cs[i] = cv;
        sn[i] = sv;
      }
      for (std::size_t i = drop; i + 1 < q; ++i) rinv[i] = 1.0 / r[i * cap + i];
      if (q >= drop + 2) K::rotate_up(j, kp, drop, q - 1, cs, sn, skip);
      dirty_lo = drop;
      dirty_hi = q;
      --q;
    }
  }
}

// The kernels the active-set loop runs for a kernel set: the AVX-512 build for Avx512, the
// portable C++ otherwise (built, inlined into the loop, for the set's instruction set, so that fused
// multiply-adds are single instructions where the processor has them).
template <class Set>
struct KernelsFor {
  using type = IclsPortable;
};
#if VISTREL_SIMD_X86
template <>
struct KernelsFor<simd::Avx512> {
  using type = IclsAvx512;
};
#endif

struct ActiveSetLoop {
  template <class Set>
  [[gnu::always_inline]] static IclsResult run(const IclsLayout& c, const IclsOptions& o, IclsWorkspace& ws) {
    return active_set_loop<typename KernelsFor<Set>::type>(c, o, ws);
  }
};
using LoopSignature = IclsResult(const IclsLayout&, const IclsOptions&, IclsWorkspace&);

// Whether every entry is a finite float32 value.
bool float32_exact(const Eigen::MatrixXd& c) {
  for (Eigen::Index col = 0; col < c.cols(); ++col)
    for (Eigen::Index i = 0; i < c.rows(); ++i) {
      const double v = c(i, col);
      if (!std::isfinite(v) || static_cast<double>(static_cast<float>(v)) != v) return false;
    }
  return true;
}

// Rows closer than this, relative to their norm, count as mirror images of each other. What is
// left of the difference enters the screening's bounds, so the tolerance only decides whether
// pairing pays, never a result.
constexpr double kMirrorTolerance = 1e-5;

// A column sign pattern and the rows paired under it (partner[i] = j where C_j ~ sign . C_i, i
// for a row that is its own image).
struct Mirror {
  std::vector<double> sign;
  std::vector<std::size_t> partner;
};

// Pairs every row with its image under `sign`, or gives up (an empty partner list) when a row has
// none or too few rows pair. Candidates are found through a key the pattern does not change: the
// squared norm of a row's columns of sign +1.
std::vector<std::size_t> pair_rows(const Eigen::MatrixXd& c, const Eigen::VectorXd& norm,
                                   const std::vector<double>& sign) {
  const auto m = static_cast<std::size_t>(c.rows());
  const Eigen::Index k = c.cols();
  std::vector<double> key(m, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (Eigen::Index j = 0; j < k; ++j)
      if (sign[static_cast<std::size_t>(j)] > 0) key[i] += c(static_cast<Eigen::Index>(i), j) * c(static_cast<Eigen::Index>(i), j);
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });
  std::vector<double> sorted(m);
  for (std::size_t i = 0; i < m; ++i) sorted[i] = key[order[i]];

  std::vector<std::size_t> partner(m, m);
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (partner[i] != m) continue;
    const auto ii = static_cast<Eigen::Index>(i);
    const double tol = kMirrorTolerance * norm[ii];
    // ||C_j|| within tol of ||C_i|| moves the key by at most 3 tol ||C_i||.
    const double reach = 3.0 * tol * norm[ii] + 1e-300;
    std::size_t best = m;
    double best_dist = tol;
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), key[i] - reach);
         it != sorted.end() && *it <= key[i] + reach; ++it) {
      const std::size_t j = order[static_cast<std::size_t>(it - sorted.begin())];
      if (partner[j] != m) continue;
      double dist = 0.0;
      for (Eigen::Index col = 0; col < k; ++col) {
        const double e = c(static_cast<Eigen::Index>(j), col) - sign[static_cast<std::size_t>(col)] * c(ii, col);
        dist += e * e;
      }
      dist = std::sqrt(dist);
      if (dist <= best_dist && (best == m || dist < best_dist || j < best)) {
        best = j;
        best_dist = dist;
      }
    }
    if (best == m) return {};
    partner[i] = best;
    partner[best] = i;
    pairs += best != i;
  }
  if (4 * pairs < m) return {};
  return partner;
}

// The mirror symmetry of C's rows, if it has one worth using: the sign pattern is read off the
// image of the row with the most entries away from zero (the other columns keep +1).
Mirror find_mirror(const Eigen::MatrixXd& c) {
  const Eigen::Index m = c.rows(), k = c.cols();
  if (m < 32) return {};
  const Eigen::VectorXd norm = c.rowwise().norm();
  const auto large = [&](Eigen::Index i, Eigen::Index j) { return std::abs(c(i, j)) > 1e-3 * norm[i]; };
  Eigen::Index r0 = 0, most = -1;
  for (Eigen::Index i = 0; i < m; ++i) {
    Eigen::Index n = 0;
    for (Eigen::Index j = 0; j < k; ++j) n += large(i, j);
    if (n > most) {
      most = n;
      r0 = i;
    }
  }
  const double tol = kMirrorTolerance * norm[r0];
  int tried = 0;
  for (Eigen::Index i = 0; i < m && tried < 8; ++i) {
    if (i == r0) continue;
    bool alike = true;
    for (Eigen::Index j = 0; j < k && alike; ++j) alike = std::abs(std::abs(c(i, j)) - std::abs(c(r0, j))) <= tol;
    if (!alike) continue;
    std::vector<double> sign(static_cast<std::size_t>(k), 1.0);
    bool flips = false;
    for (Eigen::Index j = 0; j < k; ++j)
      if (large(r0, j) && c(i, j) * c(r0, j) < 0) {
        sign[static_cast<std::size_t>(j)] = -1.0;
        flips = true;
      }
    if (!flips) continue;
    ++tried;
    std::vector<std::size_t> partner = pair_rows(c, norm, sign);
    if (!partner.empty()) return {std::move(sign), std::move(partner)};
  }
  return {};
}

IclsLayout make_layout(const Eigen::MatrixXd& c, const Eigen::MatrixXd& j0) {
  IclsLayout out;
  out.m = static_cast<std::size_t>(c.rows());
  out.k = static_cast<std::size_t>(c.cols());
  out.kp = icls_padded(out.k);
  out.nb = (out.m + 7) / 8;
  out.blocks.assign(out.nb * 8 * out.k + 8, 0.0);
  out.rows.assign(out.m * out.kp + 8, 0.0);
  out.j0.assign(out.kp * out.kp + 8, 0.0);
  double* blocks = icls_aligned(out.blocks.data());
  double* rows = icls_aligned(out.rows.data());
  double* j = icls_aligned(out.j0.data());
  // Lane l of block b (of `width` rows) in its group, column col.
  const auto at = [&](std::size_t i, std::size_t col, std::size_t width, std::size_t n_blocks) {
    const std::size_t b = i / width;
    std::size_t group = 0;  // the group of block b: the last one starting at or before it
    while (group + 1 < icls_groups(n_blocks) && icls_group_start(n_blocks, group + 1) <= b) ++group;
    const std::size_t first = icls_group_start(n_blocks, group), g = icls_group_start(n_blocks, group + 1) - first;
    return first * width * out.k + (col * g + (b - first)) * width + i % width;
  };
  for (std::size_t i = 0; i < out.m; ++i)
    for (std::size_t col = 0; col < out.k; ++col) {
      const double v = c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(col));
      blocks[at(i, col, 8, out.nb)] = v;
      rows[i * out.kp + col] = v;
    }
  for (std::size_t col = 0; col < out.k; ++col)
    for (std::size_t i = 0; i < out.k; ++i)
      j[col * out.kp + i] = j0(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(col));
  out.excluded.assign(out.nb + 1, 0);
  for (std::size_t i = out.m; i < 8 * (out.nb + 1); ++i)
    out.excluded[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));

  out.screen = float32_exact(c);
  if (!out.screen) return out;
  const Mirror mirror = find_mirror(c);
  out.mirror = !mirror.partner.empty();
  // One block row per row of C, or per pair of mirrored rows (and per row that is its own image).
  std::vector<std::size_t> first, second;  // second: m where the block row screens one constraint
  for (std::size_t i = 0; i < out.m; ++i) {
    if (!out.mirror) {
      first.push_back(i);
      second.push_back(out.m);
    } else if (mirror.partner[i] >= i) {
      first.push_back(i);
      second.push_back(mirror.partner[i] == i ? out.m : mirror.partner[i]);
    }
  }
  for (std::size_t col = 0; col < out.k; ++col)
    if (!out.mirror || mirror.sign[col] > 0) out.screen_cols.push_back(col);
  out.n_even = out.screen_cols.size();
  for (std::size_t col = 0; col < out.k; ++col)
    if (out.mirror && mirror.sign[col] < 0) out.screen_cols.push_back(col);

  out.nb16 = (first.size() + 15) / 16;
  const std::size_t per_block = out.values_per_block(), n_values = out.n_values();
  out.blocks16.assign(out.nb16 * 16 * out.k + 16, 0.0f);
  float* b16 = const_cast<float*>(out.block16_data());
  out.screen_row.assign(n_values, out.m);
  out.screen_value.assign(out.m, 0);
  out.bound_scale.assign(n_values, 0.0);
  out.bound_tiny.assign(n_values, 0.0);
  // |float32 chains - exact| <= gamma_{K+3} S (x rounded to float32, at most K fused steps, the sum
  // of the two chains) and |float64 chain - exact| <= gamma_K S, with S = sum |C_ij x_j| <=
  // ||C_i|| ||x||; a mirrored row adds |(C_j - sign . C_i) x| <= ||C_j - sign . C_i|| ||x||.
  // Underflow adds at most 2^-150 per step and per rounded x_j. One percent on top covers the
  // rounding of the bound.
  const double kk = static_cast<double>(out.k);
  const double u32 = std::ldexp(1.0, -24), u64 = std::ldexp(1.0, -53);
  const double g32 = (kk + 3) * u32 / (1 - (kk + 3) * u32), g64 = kk * u64 / (1 - kk * u64);
  const auto row = [&](std::size_t i) { return c.row(static_cast<Eigen::Index>(i)); };
  const auto bound = [&](std::size_t v, std::size_t i, double norm_screened, double residual) {
    const double norm = row(i).norm();
    out.screen_row[v] = i;
    out.screen_value[i] = v;
    out.max_norm = std::max(out.max_norm, std::max(norm, norm_screened));
    out.bound_scale[v] = 1.01 * (g32 * norm_screened + g64 * norm + residual);
    out.bound_tiny[v] = (kk + 2 + std::sqrt(kk) * std::max(norm, norm_screened)) * std::ldexp(1.0, -148);
  };
  for (std::size_t s = 0; s < first.size(); ++s) {
    const std::size_t i = first[s], v = per_block * (s / 16) + s % 16;
    for (std::size_t col = 0; col < out.k; ++col)
      b16[at(s, col, 16, out.nb16)] = static_cast<float>(c(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(out.screen_cols[col])));
    const double norm = row(i).norm();
    bound(v, i, norm, 0.0);
    if (second[s] == out.m) continue;
    Eigen::RowVectorXd image = row(i);
    for (std::size_t col = 0; col < out.k; ++col) image[static_cast<Eigen::Index>(col)] *= mirror.sign[col];
    bound(v + 16, second[s], norm, (row(second[s]) - image).norm());
  }
  out.screen_excluded.assign(n_values / 8 + 1, 0);
  for (std::size_t v = 0; v < n_values; ++v)
    if (out.screen_row[v] == out.m) out.screen_excluded[v / 8] |= static_cast<std::uint8_t>(1u << (v % 8));
  return out;
}

}  // namespace

IclsWorkspace IclsWorkspace::create(std::size_t k, std::size_t m) {
  const std::size_t p = std::min(m, k), kp = icls_padded(k);
  IclsWorkspace w;
  w.j.assign(kp * kp + 8, 0.0);
  w.r.assign(p * p, 0.0);
  w.d.assign(kp, 0.0);
  w.z.assign(kp, 0.0);
  w.rv.assign(p, 0.0);
  w.rinv.assign(p, 0.0);
  w.cs.assign(k, 0.0);
  w.sn.assign(k, 0.0);
  w.skip.assign(k, 0);
  w.active.reserve(p);
  w.u.reserve(p);
  w.flags.assign(m, 0);
  w.excluded.assign((m + 7) / 8 + 1, 0);
  // At most two screened values per row of 16-row blocks, plus room to align.
  w.screen.assign(2 * ((m + 15) / 16 * 16) + 16, 0.0f);
  w.screen_excluded.assign(4 * ((m + 15) / 16) + 1, 0);
  w.x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(k));
  return w;
}

Result<IclsSolver> IclsSolver::create_with_ridge(const Eigen::MatrixXd& a, std::shared_ptr<const Eigen::MatrixXd> c,
                                                 IclsOptions options, const std::optional<Eigen::VectorXd>& ridge) {
  const Eigen::MatrixXd at = a.transpose();
  const Eigen::MatrixXd g = at * a;
  return from_gram(a, at, g, std::move(c), options, ridge);
}

Result<IclsSolver> IclsSolver::from_gram(const Eigen::MatrixXd& a, const Eigen::MatrixXd& at, const Eigen::MatrixXd& g,
                                         std::shared_ptr<const Eigen::MatrixXd> c, IclsOptions options,
                                         const std::optional<Eigen::VectorXd>& ridge) {
  if (a.cols() != c->cols())
    return fail(VistrelError::fit("design (n=" + std::to_string(a.cols()) + ") and constraint (n=" +
                                  std::to_string(c->cols()) + ") must share parameter count"));
  const Eigen::Index k = a.cols();
  if (ridge && ridge->size() != k) return fail(VistrelError::fit("ridge length must equal n_coeffs"));
  Eigen::MatrixXd h = g;
  for (Eigen::Index j = 0; j < k; ++j) h(j, j) = ((ridge ? (*ridge)[j] : 0.0) + options.epsilon) + h(j, j);
  auto l = cholesky_lower(h);
  if (!l) return fail(VistrelError::fit("H\u1d40H + \u03b5I must be positive definite"));
  IclsSolver s;
  s.a_ = a;
  s.at_ = at;
  s.c_ = std::move(c);
  s.l_ = std::move(*l);
  // J0 = L^-T by back substitution of L^T X = I, column by column.
  s.j0_ = Eigen::MatrixXd::Zero(k, k);
  for (Eigen::Index col = 0; col < k; ++col)
    for (Eigen::Index row = k - 1; row >= 0; --row) {
      double acc = row == col ? 1.0 : 0.0;
      for (Eigen::Index j = row + 1; j < k; ++j) acc -= s.l_(j, row) * s.j0_(j, col);
      s.j0_(row, col) = acc / s.l_(row, row);
    }
  s.options_ = options;
  s.k_ = static_cast<std::size_t>(k);
  s.m_ = static_cast<std::size_t>(s.c_->rows());
  s.layout_ = std::make_shared<const IclsLayout>(make_layout(*s.c_, s.j0_));
  s.loop_ = simd::best<ActiveSetLoop, LoopSignature>();
  return s;
}

IclsSolver IclsSolver::portable() const {
  IclsSolver s = *this;
  s.loop_ = &simd::Entry<ActiveSetLoop, simd::Portable, LoopSignature>::call;
  return s;
}

IclsResult IclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws) const {
  const IclsLayout& c = *layout_;
  const std::size_t cap = std::min(m_, k_);
  if (ws.j.size() != c.j0.size() || ws.flags.size() != m_ || ws.excluded.size() != c.excluded.size() ||
      ws.screen.size() < c.n_values() + 16 || ws.screen_excluded.size() < c.screen_excluded.size() ||
      ws.r.size() != cap * cap || static_cast<std::size_t>(ws.x.size()) != k_)
    throw std::logic_error("ICLS workspace size mismatch");

  std::copy_n(c.j0_data(), c.kp * c.kp, icls_aligned(ws.j.data()));
  ws.active.clear();
  ws.u.clear();
  std::fill(ws.flags.begin(), ws.flags.end(), 0);
  ws.excluded = c.excluded;
  std::copy(c.screen_excluded.begin(), c.screen_excluded.end(), ws.screen_excluded.begin());
  std::fill(ws.r.begin(), ws.r.end(), 0.0);

  Eigen::VectorXd& x = ws.x;
  x.noalias() = at_ * y;
  cholesky_solve_in_place(l_, x);

  if (options_.max_iter == 0) return {};
  return loop_(c, options_, ws);
}

}  // namespace vistrel

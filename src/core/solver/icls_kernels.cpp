#include "core/solver/icls_kernels.hpp"

#include <algorithm>

#if VISTREL_SIMD_X86
#include "core/simd.hpp"

// Everything below is built for the Avx512 kernel set (x86-64-v4).
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")

namespace vistrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Folds 8 lanes as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
inline double fold8(__m512d v) {
  alignas(64) double s[8];
  _mm512_store_pd(s, v);
  return IclsPortable::fold8(s);
}

// The lanes of positions l0 .. l0 + 7 below q.
inline __mmask8 lanes(std::size_t q, std::size_t l0) {
  return static_cast<__mmask8>(q >= l0 + 8 ? 0xffu : q <= l0 ? 0u : (1u << (q - l0)) - 1u);
}

// The running per-lane minimum of the constraint values of block b (excluded lanes never compete).
inline void keep_smaller(__m512d v, std::size_t b, const std::uint8_t* excluded, __m512d& best,
                                        __m512i& arg) {
  v = _mm512_mask_mov_pd(v, static_cast<__mmask8>(excluded[b]), _mm512_set1_pd(kInf));
  const __mmask8 lt = _mm512_cmp_pd_mask(v, best, _CMP_LT_OQ);
  best = _mm512_mask_mov_pd(best, lt, v);
  const __m512i index = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(8 * b)),
                                         _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  arg = _mm512_mask_mov_epi64(arg, lt, index);
}

// z[8 * (g0 + t) ...] for the G chunks of 8 rows starting at chunk g0.
template <int G>
inline void direction_chunks(const double* j, std::size_t kp, std::size_t k, std::size_t q,
                                            const double* d, double* z, std::size_t g0) {
  __m512d acc[G];
  #pragma GCC unroll 8
  for (int t = 0; t < G; ++t) acc[t] = _mm512_setzero_pd();
  for (std::size_t c = q; c < k; ++c) {
    const __m512d dc = _mm512_set1_pd(d[c]);
    const double* col = j + c * kp + 8 * g0;
    #pragma GCC unroll 8
    for (int t = 0; t < G; ++t) acc[t] = _mm512_fmadd_pd(_mm512_load_pd(col + 8 * t), dc, acc[t]);
  }
  #pragma GCC unroll 8
  for (int t = 0; t < G; ++t) _mm512_storeu_pd(z + 8 * (g0 + t), acc[t]);
}

template <int G>
inline void chain_down(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs,
                                      const double* sn, const std::uint8_t* skip, std::size_t off) {
  __m512d carry[G];
  #pragma GCC unroll 8
  for (int t = 0; t < G; ++t) carry[t] = _mm512_load_pd(j + hi * kp + off + 8 * t);
  for (std::size_t c = hi; c > lo; --c) {
    double* a = j + (c - 1) * kp + off;
    double* b = j + c * kp + off;
    if (skip[c]) {
      #pragma GCC unroll 8
      for (int t = 0; t < G; ++t) {
        _mm512_store_pd(b + 8 * t, carry[t]);
        carry[t] = _mm512_load_pd(a + 8 * t);
      }
      continue;
    }
    const __m512d cv = _mm512_set1_pd(cs[c]), sv = _mm512_set1_pd(sn[c]);
    #pragma GCC unroll 8
    for (int t = 0; t < G; ++t) {
      const __m512d av = _mm512_load_pd(a + 8 * t), bv = carry[t];
      carry[t] = _mm512_fmadd_pd(sv, bv, _mm512_mul_pd(cv, av));
      _mm512_store_pd(b + 8 * t, _mm512_fmsub_pd(cv, bv, _mm512_mul_pd(sv, av)));
    }
  }
  #pragma GCC unroll 8
  for (int t = 0; t < G; ++t) _mm512_store_pd(j + lo * kp + off + 8 * t, carry[t]);
}

template <int G>
inline void chain_up(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs,
                                    const double* sn, const std::uint8_t* skip, std::size_t off) {
  __m512d carry[G];
  #pragma GCC unroll 8
  for (int t = 0; t < G; ++t) carry[t] = _mm512_load_pd(j + lo * kp + off + 8 * t);
  for (std::size_t c = lo; c < hi; ++c) {
    double* a = j + c * kp + off;
    double* b = j + (c + 1) * kp + off;
    if (skip[c]) {
      #pragma GCC unroll 8
      for (int t = 0; t < G; ++t) {
        _mm512_store_pd(a + 8 * t, carry[t]);
        carry[t] = _mm512_load_pd(b + 8 * t);
      }
      continue;
    }
    const __m512d cv = _mm512_set1_pd(cs[c]), sv = _mm512_set1_pd(sn[c]);
    #pragma GCC unroll 8
    for (int t = 0; t < G; ++t) {
      const __m512d av = carry[t], bv = _mm512_load_pd(b + 8 * t);
      _mm512_store_pd(a + 8 * t, _mm512_fmadd_pd(sv, bv, _mm512_mul_pd(cv, av)));
      carry[t] = _mm512_fmsub_pd(cv, bv, _mm512_mul_pd(sv, av));
    }
  }
  #pragma GCC unroll 8
  for (int t = 0; t < G; ++t) _mm512_store_pd(j + hi * kp + off + 8 * t, carry[t]);
}

// f.template operator()<G>(g0) for the row chunks of 8 of a Kp-column in groups of at most 8
// (G of them, starting at chunk g0).
template <class F>
inline void chunk_groups(std::size_t kp, F&& f) {
  for (std::size_t g0 = 0; g0 < kp / 8; g0 += 8)
    simd::by_count<1, 8>(static_cast<int>(std::min<std::size_t>(8, kp / 8 - g0)), [&]<int G>() {
      f.template operator()<G>(g0);
      return 0;
    }, 0);
}

// The blocked product C x with the running per-lane minimum. Blocks come in groups of eight whose
// columns are interleaved (one sequential stream, eight independent chains); the last group may
// hold fewer.
template <std::size_t G>
inline void scan_group(const double* p, std::size_t k, std::size_t b, const double* x,
                                      const std::uint8_t* excluded, __m512d& bv, __m512i& arg) {
  __m512d acc[G];
  #pragma GCC unroll 8
  for (std::size_t t = 0; t < G; ++t) acc[t] = _mm512_setzero_pd();
  for (std::size_t j = 0; j < k; ++j, p += 8 * G) {
    const __m512d xj = _mm512_set1_pd(x[j]);
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < G; ++t) acc[t] = _mm512_fmadd_pd(_mm512_load_pd(p + 8 * t), xj, acc[t]);
  }
  #pragma GCC unroll 8
  for (std::size_t t = 0; t < G; ++t) keep_smaller(acc[t], b + t, excluded, bv, arg);
}

// The float32 products of block columns [j0, j1) for a group of G blocks of 16 rows (p at column j0).
template <std::size_t G>
inline void screen_chains(const float* p, std::size_t j0, std::size_t j1, const float* x,
                                         __m512 (&acc)[G]) {
  #pragma GCC unroll 8
  for (std::size_t t = 0; t < G; ++t) acc[t] = _mm512_setzero_ps();
  for (std::size_t j = j0; j < j1; ++j, p += 16 * G) {
    const __m512 xj = _mm512_set1_ps(x[j]);
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < G; ++t) acc[t] = _mm512_fmadd_ps(_mm512_load_ps(p + 16 * t), xj, acc[t]);
  }
}

// The screened values of a group of G blocks, stored to a: one product per block row, or for a
// mirrored layout the sums over the columns of sign +1 and -1, added (16 values) and subtracted
// (the next 16).
template <std::size_t G>
inline void screen_group(const float* p, std::size_t k, std::size_t n_even, bool mirror,
                                        const float* x, float* a) {
  __m512 even[G];
  screen_chains<G>(p, 0, n_even, x, even);
  if (!mirror) {
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < G; ++t) _mm512_store_ps(a + 16 * t, even[t]);
    return;
  }
  __m512 odd[G];
  screen_chains<G>(p + 16 * G * n_even, n_even, k, x, odd);
  #pragma GCC unroll 8
  for (std::size_t t = 0; t < G; ++t) {
    _mm512_store_ps(a + 32 * t, _mm512_add_ps(even[t], odd[t]));
    _mm512_store_ps(a + 32 * t + 16, _mm512_sub_ps(even[t], odd[t]));
  }
}

// The exact product: every block, the first index of the smallest value.
std::size_t select_exact(const IclsLayout& c, const double* x, const std::uint8_t* excluded,
                                        double& best) {
  __m512d bv = _mm512_set1_pd(kInf);
  __m512i arg = _mm512_set1_epi64(static_cast<long long>(c.m));
  const double* cb = c.block_data();
  for (std::size_t gi = 0; gi < icls_groups(c.nb); ++gi) {
    const std::size_t b = icls_group_start(c.nb, gi), g = icls_group_start(c.nb, gi + 1) - b;
    simd::by_count<1, kIclsGroup>(static_cast<int>(g), [&]<int G>() {
      scan_group<G>(cb + b * 8 * c.k, c.k, b, x, excluded, bv, arg);
      return 0;
    }, 0);
  }
  alignas(64) double vals[8];
  alignas(64) long long idx[8];
  _mm512_store_pd(vals, bv);
  _mm512_store_si512(idx, arg);
  std::size_t out = c.m;
  best = kInf;
  for (int l = 0; l < 8; ++l) {
    const auto i = static_cast<std::size_t>(idx[l]);
    if (i < c.m && (vals[l] < best || (vals[l] == best && i < out))) {
      best = vals[l];
      out = i;
    }
  }
  return out;
}

// Screened values i .. i + 7 in float64, and their error bounds at ||x|| = xv.
inline __m512d screened(const float* scratch, std::size_t i) {
  return _mm512_maskz_cvtps_pd(0xff, _mm256_load_ps(scratch + i));
}
inline __m512d bound(const double* scale, const double* tiny, __m512d xv, std::size_t i) {
  return _mm512_fmadd_pd(_mm512_loadu_pd(scale + i), xv, _mm512_loadu_pd(tiny + i));
}

// The exact values C_i x of the n (1 .. 4) candidate constraints, each one fused chain over the
// columns (the order of every other kernel), four chains side by side; the smallest is kept in
// (best, out), the lower index on ties (the candidates come out of constraint order; nothing beats
// +inf, NaN never wins). Returns 0, the candidates left.
inline std::size_t keep_smallest(const double* rows, std::size_t kp, const double* x, std::size_t k,
                                                const std::size_t* cand, std::size_t n, std::size_t m, double& best,
                                                std::size_t& out) {
  const double* p[4];
  for (std::size_t t = 0; t < 4; ++t) p[t] = rows + cand[std::min(t, n - 1)] * kp;
  double v[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < k; ++j)
    #pragma GCC unroll 4
    for (std::size_t t = 0; t < 4; ++t) v[t] = std::fma(p[t][j], x[j], v[t]);
  for (std::size_t t = 0; t < n; ++t)
    if (v[t] < best || (v[t] == best && out != m && cand[t] < out)) {
      best = v[t];
      out = cand[t];
    }
  return 0;
}

// Rows 8C .. of the back substitution, then the chunks below, with rv in registers (the chunk
// index is a constant in every instantiation, so the array never leaves them).
template <int C, int NC>
[[gnu::always_inline]] inline void back_chunk(__m512d (&rv)[NC], const double* r, std::size_t cap,
                                                             const double* rinv, std::size_t q) {
  const std::size_t lo = 8 * static_cast<std::size_t>(C), hi = std::min(q, lo + 8);
  for (std::size_t i = hi; i-- > lo;) {
    const auto li = static_cast<unsigned>(i - lo);
    const double* col = r + i * cap;
    const __m512d lane = _mm512_maskz_permutexvar_pd(0xff, _mm512_set1_epi64(li), rv[C]);  // rv[i] everywhere
    const __m512d v = _mm512_mul_pd(lane, _mm512_set1_pd(rinv[i]));
    rv[C] = _mm512_mask_mov_pd(rv[C], static_cast<__mmask8>(1u << li), v);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) rv[c] = _mm512_fnmadd_pd(_mm512_loadu_pd(col + 8 * c), v, rv[c]);
    const auto below = static_cast<__mmask8>((1u << li) - 1u);
    if (below) rv[C] = _mm512_mask3_fnmadd_pd(_mm512_maskz_loadu_pd(below, col + lo), v, rv[C], below);
  }
  if constexpr (C > 0) back_chunk<C - 1, NC>(rv, r, cap, rinv, q);
}

template <int NC>
inline void back_registers(const double* r, std::size_t cap, const double* rinv, const double* d,
                                          std::size_t q, double* out) {
  __m512d rv[NC];
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) rv[c] = _mm512_maskz_loadu_pd(lanes(q, 8 * static_cast<std::size_t>(c)), d + 8 * c);
  back_chunk<NC - 1, NC>(rv, r, cap, rinv, q);
#pragma GCC unroll 8
  for (int c = 0; c < NC; ++c) _mm512_mask_storeu_pd(out + 8 * c, lanes(q, 8 * static_cast<std::size_t>(c)), rv[c]);
}

}  // namespace

std::size_t IclsAvx512::select(const IclsLayout& c, const double* x, const std::uint8_t* excluded,
                                  const std::uint8_t* screen_excluded, float* scratch, double& best) {
  if (!c.screen) return select_exact(c, x, excluded, best);
  // ||x|| (to the rounding the bounds allow for), and x in float32 in the column order of the
  // screening; every partial sum must stay far from float32 overflow (a NaN or infinite x fails the
  // test too).
  __m512d sq = _mm512_setzero_pd();
  for (std::size_t j = 0; j < c.k; j += 8) {
    const __m512d v = _mm512_maskz_loadu_pd(lanes(c.k, j), x + j);
    sq = _mm512_fmadd_pd(v, v, sq);
  }
  const double xn = std::sqrt(fold8(sq));
  if (!(xn * c.max_norm < 1e36)) return select_exact(c, x, excluded, best);
  alignas(64) float xf[256];
  if (c.k > 256) return select_exact(c, x, excluded, best);
  for (std::size_t j = 0; j < c.k; ++j) xf[j] = static_cast<float>(x[c.screen_cols[j]]);

  const float* cb = c.block16_data();
  const std::size_t per_block = c.values_per_block(), n_values = c.n_values();
  for (std::size_t gi = 0; gi < icls_groups(c.nb16); ++gi) {
    const std::size_t b = icls_group_start(c.nb16, gi), g = icls_group_start(c.nb16, gi + 1) - b;
    simd::by_count<1, kIclsGroup>(static_cast<int>(g), [&]<int G>() {
      screen_group<G>(cb + b * 16 * c.k, c.k, c.n_even, c.mirror, xf, scratch + per_block * b);
      return 0;
    }, 0);
  }
  // The smallest upper bound over the inactive constraints, then every inactive constraint whose
  // lower bound does not exceed it is evaluated exactly (lowest index first among equal values).
  const double* scale = c.bound_scale.data();
  const double* tiny = c.bound_tiny.data();
  const __m512d xv = _mm512_set1_pd(xn);
  // Two running minima (n_values is a multiple of 16) keep the chain of minima short.
  __m512d up0 = _mm512_set1_pd(kInf), up1 = up0;
  for (std::size_t i = 0; i < n_values; i += 16) {
    up0 = _mm512_mask_min_pd(up0, static_cast<__mmask8>(~screen_excluded[i / 8]), up0,
                             _mm512_add_pd(screened(scratch, i), bound(scale, tiny, xv, i)));
    up1 = _mm512_mask_min_pd(up1, static_cast<__mmask8>(~screen_excluded[i / 8 + 1]), up1,
                             _mm512_add_pd(screened(scratch, i + 8), bound(scale, tiny, xv, i + 8)));
  }
  alignas(64) double ups[8];
  _mm512_store_pd(ups, _mm512_maskz_min_pd(0xff, up0, up1));
  double limit = ups[0];
  for (int l = 1; l < 8; ++l) limit = std::min(limit, ups[l]);
  const __m512d lim = _mm512_set1_pd(limit);
  // The candidates' exact values, four chains at a time.
  const double* rows = c.row_data();
  std::size_t out = c.m, cand[4], n_cand = 0;
  best = kInf;
  for (std::size_t i = 0; i < n_values; i += 8) {
    const __m512d lower = _mm512_sub_pd(screened(scratch, i), bound(scale, tiny, xv, i));
    for (unsigned bits = _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(~screen_excluded[i / 8]), lower, lim, _CMP_LE_OQ);
         bits != 0; bits &= bits - 1) {
      cand[n_cand++] = c.screen_row[i + static_cast<std::size_t>(__builtin_ctz(bits))];
      if (n_cand == 4) n_cand = keep_smallest(rows, c.kp, x, c.k, cand, n_cand, c.m, best, out);
    }
  }
  if (n_cand > 0) keep_smallest(rows, c.kp, x, c.k, cand, n_cand, c.m, best, out);
  return out;
}

void IclsAvx512::dots(const double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* n, double* d) {
  for (std::size_t c0 = lo / 8 * 8; c0 < hi; c0 += 8) {
    __m512d acc[8];
    #pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) acc[t] = _mm512_setzero_pd();
    const double* col = j + c0 * kp;
    for (std::size_t i = 0; i < kp; i += 8) {
      const __m512d nv = _mm512_loadu_pd(n + i);
      #pragma GCC unroll 8
      for (int t = 0; t < 8; ++t) acc[t] = _mm512_fmadd_pd(_mm512_load_pd(col + t * kp + i), nv, acc[t]);
    }
    // Transpose-and-add (the zero-masking forms with every lane kept avoid an undefined source
    // operand that the compiler warns about): lane t of the result is column c0 + t folded in the fixed order.
    __m512d pair[4];
    #pragma GCC unroll 8
    for (int t = 0; t < 4; ++t)
      pair[t] = _mm512_add_pd(_mm512_maskz_unpacklo_pd(0xff, acc[2 * t], acc[2 * t + 1]),
                              _mm512_maskz_unpackhi_pd(0xff, acc[2 * t], acc[2 * t + 1]));
    const auto lo_pairs = _MM_SHUFFLE(2, 0, 2, 0), hi_pairs = _MM_SHUFFLE(3, 1, 3, 1);
    __m512d quad[2];
    #pragma GCC unroll 8
    for (int t = 0; t < 2; ++t)
      quad[t] = _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, pair[2 * t], pair[2 * t + 1], lo_pairs),
                              _mm512_maskz_shuffle_f64x2(0xff, pair[2 * t], pair[2 * t + 1], hi_pairs));
    _mm512_storeu_pd(d + c0, _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, quad[0], quad[1], lo_pairs),
                                           _mm512_maskz_shuffle_f64x2(0xff, quad[0], quad[1], hi_pairs)));
  }
}

double IclsAvx512::direction(const double* j, std::size_t kp, std::size_t k, std::size_t q, const double* d,
                                const double* n, double* z) {
  chunk_groups(kp, [&]<int G>(std::size_t g0) { direction_chunks<G>(j, kp, k, q, d, z, g0); });
  __m512d s = _mm512_setzero_pd();
  for (std::size_t i = 0; i < kp; i += 8) s = _mm512_fmadd_pd(_mm512_loadu_pd(z + i), _mm512_loadu_pd(n + i), s);
  return fold8(s);
}

void IclsAvx512::rotate_down(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs,
                                const double* sn, const std::uint8_t* skip) {
  if (hi <= lo) return;
  chunk_groups(kp, [&]<int G>(std::size_t g0) { chain_down<G>(j, kp, lo, hi, cs, sn, skip, 8 * g0); });
}

void IclsAvx512::rotate_up(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs,
                              const double* sn, const std::uint8_t* skip) {
  if (hi <= lo) return;
  chunk_groups(kp, [&]<int G>(std::size_t g0) { chain_up<G>(j, kp, lo, hi, cs, sn, skip, 8 * g0); });
}

std::size_t IclsAvx512::ratio_test(const double* u, const double* rv, std::size_t q, double tol, double& t1) {
  // Per lane: the strictly smallest ordered ratio among eligible positions (NaN never wins), then
  // the lanes folded with the lowest position on ties. The scan's result follows: the first
  // eligible position if its ratio is NaN (nothing replaces it), otherwise that minimum.
  const __m512d tv = _mm512_set1_pd(tol);
  __m512d bv = _mm512_set1_pd(kInf);
  __m512i arg = _mm512_set1_epi64(static_cast<long long>(q));
  std::size_t first = q;
  for (std::size_t l0 = 0; l0 < q; l0 += 8) {
    const __mmask8 live = lanes(q, l0);
    const __m512d rvv = _mm512_maskz_loadu_pd(live, rv + l0);
    const __m512d uv = _mm512_maskz_loadu_pd(live, u + l0);
    const __mmask8 eligible = _mm512_mask_cmp_pd_mask(live, rvv, tv, _CMP_GT_OQ);
    if (!eligible) continue;
    if (first == q) first = l0 + static_cast<std::size_t>(__builtin_ctz(eligible));
    const __m512d ratio = _mm512_maskz_div_pd(eligible, uv, rvv);
    const __mmask8 lt = _mm512_mask_cmp_pd_mask(eligible, ratio, bv, _CMP_LT_OQ);
    bv = _mm512_mask_mov_pd(bv, lt, ratio);
    arg = _mm512_mask_mov_epi64(arg, lt, _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(l0)),
                                                          _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0)));
  }
  t1 = kInf;
  if (first == q) return q;
  const double head = u[first] / rv[first];
  if (std::isnan(head)) {
    t1 = head;
    return first;
  }
  alignas(64) double vals[8];
  alignas(64) long long idx[8];
  _mm512_store_pd(vals, bv);
  _mm512_store_si512(idx, arg);
  std::size_t out = q;
  for (int l = 0; l < 8; ++l) {
    const auto i = static_cast<std::size_t>(idx[l]);
    if (i < q && (vals[l] < t1 || (vals[l] == t1 && i < out))) {
      t1 = vals[l];
      out = i;
    }
  }
  if (out == q) {
    t1 = head;  // every eligible ratio is +inf: the first one stays
    return first;
  }
  return out;
}

void IclsAvx512::back_substitute(const double* r, std::size_t cap, const double* rinv, const double* d,
                                    std::size_t q, double* rv) {
  // rv in registers up to 64 entries, else the portable kernel (the same order, in memory).
  if (!simd::by_count<1, 8>(static_cast<int>((q + 7) / 8), [&]<int NC>() {
        back_registers<NC>(r, cap, rinv, d, q, rv);
        return true;
      }, false))
    IclsPortable::back_substitute(r, cap, rinv, d, q, rv);
}

}  // namespace vistrel

#pragma GCC pop_options
#endif

// The inner kernels of the ICLS active-set loop, as two kernel sets that give identical bits:
// IclsPortable (C++, built for whichever instruction set the loop it is inlined into is built for)
// and IclsAvx512 (x86-64 only). Every kernel fixes its order of operations, with explicit fused
// multiply-adds, so the lane width never changes a result: a dot product keeps 8 partial sums
// (entry i goes to sum i mod 8) folded as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)); a row
// of C times x, and an entry of sum_j d_j J[:, j], is one fused chain over j in ascending order; a
// rotation computes (fma(s, b, c a), fma(c, b, -(s a))).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vistrel {

// Kp: the padded length of K-vectors and of the columns of J.
inline std::size_t icls_padded(std::size_t k) { return (k + 7) / 8 * 8; }

// The first 64-byte boundary at or after p (p is 8-byte aligned).
inline double* icls_aligned(double* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return p + ((64 - a % 64) % 64) / sizeof(double);
}
inline const double* icls_aligned(const double* p) { return icls_aligned(const_cast<double*>(p)); }
inline float* icls_aligned(float* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return p + ((64 - a % 64) % 64) / sizeof(float);
}

inline constexpr std::size_t kIclsGroup = 8;  // the most blocks per interleaved group

// n blocks are interleaved in as few groups of at most kIclsGroup as hold them, sized as evenly as
// possible (every group keeps several independent chains): group g holds blocks
// [icls_group_start(n, g), icls_group_start(n, g + 1)).
inline std::size_t icls_groups(std::size_t n) { return (n + kIclsGroup - 1) / kIclsGroup; }
inline std::size_t icls_group_start(std::size_t n, std::size_t g) { return g * n / icls_groups(n); }

struct IclsLayout {
  std::size_t m = 0, k = 0, kp = 0, nb = 0;  // nb: blocks of 8 constraints
  // Blocks of 8 constraints (rows past M zero) in groups (icls_group_start): a group of G blocks
  // starting at block b starts at 8 b K, and lane l of its block b + t, column j, sits at
  // 8 (j G + t) + l in it.
  std::vector<double> blocks;
  std::vector<double> rows;            // row i of C at i * Kp, zero padded
  std::vector<double> j0;              // J0 in the layout of the workspace's J
  std::vector<std::uint8_t> excluded;  // nb + 1 bytes: the padding constraints past M
  // Screening, where every entry of C is a finite float32 value (the sampled bases are): rows of C
  // in float32 blocks of 16 (in groups, interleaved as above), each giving one
  // screened value, or two where C is mirrored (below). Per screened value v: its constraint
  // screen_row[v] (m for padding) and the bound factors of its error: |a_v - C_i x| <=
  // bound_scale[v] ||x|| + bound_tiny[v], the exact product's own error included.
  bool screen = false;
  std::size_t nb16 = 0;
  double max_norm = 0.0;  // the largest ||C_i||
  std::vector<float> blocks16;
  std::vector<double> bound_scale, bound_tiny;  // values_per_block() * nb16 entries
  // Mirrored C: the rows pair up under a column sign pattern (C_j ~ sign . C_i, as a basis sampled
  // on a mirror-symmetric point set gives; what is left enters the bounds). A block row then holds
  // C_i with its columns of sign +1 first (the first n_even of screen_cols), and its two sums,
  // added and subtracted, screen both C_i and C_j: half the data and half the products.
  bool mirror = false;
  std::size_t n_even = 0;
  std::vector<std::size_t> screen_cols;         // K: the column order of blocks16
  std::vector<std::size_t> screen_row;          // per screened value: its constraint, or m
  std::vector<std::size_t> screen_value;        // M: the screened value of each constraint
  std::vector<std::uint8_t> screen_excluded;    // one bit per screened value: the padding
  std::size_t values_per_block() const { return mirror ? 32 : 16; }
  std::size_t n_values() const { return values_per_block() * nb16; }
  const double* block_data() const { return icls_aligned(blocks.data()); }
  const double* row_data() const { return icls_aligned(rows.data()); }
  const double* j0_data() const { return icls_aligned(j0.data()); }
  const float* block16_data() const { return icls_aligned(const_cast<float*>(blocks16.data())); }
};

// The portable kernels.
struct IclsPortable {
  static double fold8(const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }

  // out[l] = the fused chain over j < n of p[j * stride + l] * v[j], for 8 lanes.
  static void lane_chains(const double* __restrict p, std::size_t stride, const double* __restrict v, std::size_t n,
                          double* __restrict out) {
    double acc[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t l = 0; l < 8; ++l) acc[l] = std::fma(p[j * stride + l], v[j], acc[l]);
    for (std::size_t l = 0; l < 8; ++l) out[l] = acc[l];
  }

  // The inactive constraint with the smallest C_i x (the lowest index on ties; NaN never wins), or m.
  // Written over the blocks of 8 constraints, lane by lane, so that a compiler can vectorise it. (The
  // scratch and the exclusion bits of the AVX-512 build's screening are not used here.)
  static std::size_t select(const IclsLayout& c, const double* x, const std::uint8_t* excluded, const std::uint8_t*,
                            float*, double& best) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double* blocks = c.block_data();
    std::size_t arg = c.m;
    best = kInf;
    for (std::size_t gi = 0; gi < icls_groups(c.nb); ++gi) {
      const std::size_t b0 = icls_group_start(c.nb, gi), g = icls_group_start(c.nb, gi + 1) - b0;
      for (std::size_t t = 0; t < g; ++t) {
        double acc[8];
        lane_chains(blocks + b0 * 8 * c.k + 8 * t, 8 * g, x, c.k, acc);
        const std::size_t b = b0 + t;
        for (std::size_t l = 0; l < 8; ++l)
          if (!((excluded[b] >> l) & 1u) && acc[l] < best) {
            best = acc[l];
            arg = 8 * b + l;
          }
      }
    }
    return arg;
  }

  // d[c] = J[:, c] . n for the columns c in [lo, hi) (at least those).
  static void dots(const double* __restrict j, std::size_t kp, std::size_t lo, std::size_t hi,
                   const double* __restrict n, double* __restrict d) {
    for (std::size_t col = lo; col < hi; ++col) {
      const double* a = j + col * kp;
      double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < kp; i += 8)
        for (std::size_t l = 0; l < 8; ++l) s[l] = std::fma(a[i + l], n[i + l], s[l]);
      d[col] = fold8(s);
    }
  }

  // z = sum over j = q .. K-1, ascending, of d[j] J[:, j] (Kp entries); returns z . n.
  static double direction(const double* j, std::size_t kp, std::size_t k, std::size_t q, const double* d,
                          const double* n, double* z) {
    for (std::size_t i = 0; i < kp; i += 8) lane_chains(j + q * kp + i, kp, d + q, k - q, z + i);
    double s[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < kp; i += 8)
      for (std::size_t l = 0; l < 8; ++l) s[l] = std::fma(z[i + l], n[i + l], s[l]);
    return fold8(s);
  }

  // The plane rotation (a, b) <- (s b + c a, c b - s a) of two Kp-columns.
  static void rotate(double* a, double* b, double c, double s, std::size_t kp) {
    for (std::size_t i = 0; i < kp; ++i) {
      const double ai = a[i], bi = b[i];
      a[i] = std::fma(s, bi, c * ai);
      b[i] = std::fma(c, bi, -(s * ai));
    }
  }

  // Rotations of columns (j-1, j) for j = hi down to lo + 1, skipping those marked.
  static void rotate_down(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs,
                          const double* sn, const std::uint8_t* skip) {
    for (std::size_t c = hi; c > lo; --c)
      if (!skip[c]) rotate(j + (c - 1) * kp, j + c * kp, cs[c], sn[c], kp);
  }

  // Rotations of columns (j, j+1) for j = lo up to hi - 1, skipping those marked.
  static void rotate_up(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs, const double* sn,
                        const std::uint8_t* skip) {
    for (std::size_t c = lo; c < hi; ++c)
      if (!skip[c]) rotate(j + c * kp, j + (c + 1) * kp, cs[c], sn[c], kp);
  }

  // rv = R^-1 d[0..q) by back substitution, column by column: rv[i] = rv[i] * rinv[i], then
  // rv[l] -= R(l, i) rv[i] for l < i (R column-major with column stride `cap`, rinv = 1 / diag R).
  static void back_substitute(const double* r, std::size_t cap, const double* rinv, const double* d, std::size_t q,
                              double* rv) {
    for (std::size_t i = 0; i < q; ++i) rv[i] = d[i];
    for (std::size_t i = q; i-- > 0;) {
      const double* col = r + i * cap;
      const double v = rv[i] * rinv[i];
      rv[i] = v;
      for (std::size_t l = 0; l < i; ++l) rv[l] = std::fma(-col[l], v, rv[l]);
    }
  }

  // The ratio test: the smallest u[l] / rv[l] over the positions with rv[l] > tol, scanning upwards and
  // replacing the candidate only when strictly smaller (the first eligible position is always taken).
  // Returns its position (q when none is eligible) and leaves the ratio in t1 (+inf when none).
  static std::size_t ratio_test(const double* u, const double* rv, std::size_t q, double tol, double& t1) {
    std::size_t drop = q;
    t1 = std::numeric_limits<double>::infinity();
    for (std::size_t l = 0; l < q; ++l)
      if (rv[l] > tol) {
        const double ratio = u[l] / rv[l];
        if (drop == q || ratio < t1) {
          t1 = ratio;
          drop = l;
        }
      }
    return drop;
  }
};

#if VISTREL_SIMD_X86
// The same kernels in AVX-512 (callable only where the processor has it).
struct IclsAvx512 {
  // The same result as the portable select. Where the layout allows, a float32 product with
  // rigorous error bounds first rules out the constraints that cannot be the smallest, and only the
  // rest are evaluated exactly (`scratch`: n_values() floats; `screen_excluded`: the exclusion bits
  // of the screened values).
  static std::size_t select(const IclsLayout& c, const double* x, const std::uint8_t* excluded,
                     const std::uint8_t* screen_excluded, float* scratch, double& best);
  static void dots(const double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* n, double* d);
  static double direction(const double* j, std::size_t kp, std::size_t k, std::size_t q, const double* d, const double* n,
                   double* z);
  static void rotate_down(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs, const double* sn,
                   const std::uint8_t* skip);
  static void rotate_up(double* j, std::size_t kp, std::size_t lo, std::size_t hi, const double* cs, const double* sn,
                 const std::uint8_t* skip);
  static std::size_t ratio_test(const double* u, const double* rv, std::size_t q, double tol, double& t1);
  static void back_substitute(const double* r, std::size_t cap, const double* rinv, const double* d, std::size_t q,
                       double* rv);
};
#endif

}  // namespace vistrel

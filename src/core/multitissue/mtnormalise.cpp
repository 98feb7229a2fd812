/*
 * Estimates a smooth multiplicative bias field and three tissue balance factors from the masked
 * voxels, then divides them out of the WM, GM and CSF maps. mtnormalise gathers one (WM l = 0, GM,
 * CSF) triple per masked voxel and evaluates the polynomial basis at those voxels once through
 * BasisRows. It then alternates: solve_balance and detect_outliers passes until the inlier flags
 * settle, then one update_field that refits the log field and rewrites the per-voxel field values.
 * The flags, fields and beta vectors are the state these steps share, each step reading what the
 * previous one wrote. Only after all iterations succeed is the field rebuilt over the whole grid
 * and applied.
 */
#include "core/multitissue/mtnormalise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/voxel_loop.hpp"
#include "zvf/format.hpp"

namespace vistrel {
namespace {

// Reductions run over fixed chunks whose partial results are combined in chunk order, so every sum
// is the same for any number of threads.
constexpr std::size_t kChunk = BasisRows::kChunk;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Ceiling division. For example, n = 20000 gives 3 chunks: [0, 8192), [8192, 16384) and [16384,
// 20000). n = 0 gives none.
std::size_t chunk_count(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// f(chunk, begin, end) for every chunk, in parallel.
template <class F>
void for_chunks(std::size_t n, F&& f) {
  // Grain size 1 lets TBB hand out single chunks. The chunk index c, not the thread, decides where
  // a partial result is stored, so the later in-order combination does not depend on scheduling.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunk_count(n), 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) f(c, c * kChunk, std::min(n, (c + 1) * kChunk));
  });
}

double weighted_sum(const std::array<double, 3>& beta, const TissueTriple& t) {
  return beta[0] * t[0] + beta[1] * t[1] + beta[2] * t[2];
}

// Order with NaN first, then ascending (a function object, so the selection inlines it).
struct NanFirstLess {
  // NaN compares below every number and not below another NaN, which keeps this a strict weak
  // ordering as std::nth_element requires; plain < with NaNs would not give one.
  bool operator()(double a, double b) const {
    if (std::isnan(a)) return !std::isnan(b);
    return a < b;
  }
};

// The element at index `idx` of v in ascending order (NaN first); v is reordered.
double order_statistic(std::vector<double>& v, std::size_t idx) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(idx), v.end(), NanFirstLess{});
  return v[idx];
}

// Index round(q*n), clamped to the last element; n must be at least 1. Example: n = 10 gives 3 for
// q = 0.25 and 8 for q = 0.75, while n = 1 gives 0 for both.
std::size_t quartile_index(std::size_t n, double q) {
  return std::min(n - 1, static_cast<std::size_t>(std::round(q * static_cast<double>(n))));
}

// Least-squares balance factors: beta . a_i ~ 1 with a_i = t_i / F_i over the inliers.
Result<std::array<double, 3>> solve_balance(std::span<const TissueTriple> triples, std::span<const double> fields,
                                            std::span<const double> flags) {
  // Per-chunk normal-equation sums: a accumulates the outer products a_i a_i^T and b the vectors
  // a_i, because the right-hand side of every equation is 1.
  struct Partial {
    Eigen::Matrix3d a = Eigen::Matrix3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
  };
  std::vector<Partial> parts(chunk_count(triples.size()));
  for_chunks(triples.size(), [&](std::size_t c, std::size_t begin, std::size_t end) {
    Partial p;
    for (std::size_t i = begin; i < end; ++i) {
      // Outliers (flag 0) contribute nothing; each inlier enters with weight 1.
      if (flags[i] == 0.0) continue;
      const Eigen::Vector3d a(triples[i][0] / fields[i], triples[i][1] / fields[i], triples[i][2] / fields[i]);
      p.a.noalias() += a * a.transpose();
      p.b += a;
    }
    parts[c] = p;
  });
  Partial sum;
  for (const Partial& p : parts) {
    sum.a += p.a;
    sum.b += p.b;
  }
  // A tiny ridge, scaled to the leading diagonal entries with a floor of 1e-12, lets a
  // semi-definite 3x3 system still pass the Cholesky factorisation.
  const double eps = std::max({1.0, std::max(sum.a(0, 0), 0.0), sum.a(1, 1), sum.a(2, 2)}) * 1e-12;
  sum.a.diagonal().array() += eps;
  const Eigen::LLT<Eigen::Matrix3d> llt(sum.a);
  if (llt.info() != Eigen::Success) return fail(VistrelError::other("mtnormalise: balance-factor normal equations not PD"));
  const Eigen::Vector3d x = llt.solve(sum.b);
  std::array<double, 3> beta{x[0], x[1], x[2]};
  // Every factor must be finite and positive, both for the logarithms just below and for the later
  // ln(beta . t) residuals.
  for (double v : beta)
    if (!(std::isfinite(v) && v > 0.0))
      return fail(VistrelError::other("mtnormalise: non-positive tissue balance factor computed: " +
                                      zvf::fmt_float_list(beta)));
  // Dividing by the geometric mean makes the product of the factors exactly 1, so the balance only
  // shifts tissues against each other and the overall scale is left to the field. Example: (2, 2,
  // 2) becomes (1, 1, 1), and (4, 1, 1) has g ≈ 1.587 and becomes about (2.52, 0.63, 0.63).
  const double g = std::exp((std::log(beta[0]) + std::log(beta[1]) + std::log(beta[2])) / 3.0);
  for (double& v : beta) v /= g;
  return beta;
}

// Upper median of the positive finite masked l = 0 sums.
Result<double> median_target(std::span<const TissueTriple> triples) {
  std::vector<double> sums;
  sums.reserve(triples.size());
  for (const TissueTriple& t : triples) {
    const double s = t[0] + t[1] + t[2];
    if (std::isfinite(s) && s > 0.0) sums.push_back(s);
  }
  if (sums.empty()) return fail(VistrelError::other("mtnormalise: no masked voxels with positive l=0 sum"));
  // Index size/2 picks the upper of the two middle values when the count is even: sums {1, 2, 3,
  // 4} give 3.
  return order_statistic(sums, sums.size() / 2);
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// exp(basis . coefs) at every voxel of the grid, as 32-bit floats.
NdArray<float> field_over_grid(const PolyBasis& basis, std::array<std::size_t, 3> grid, std::span<const double> coefs) {
  // Laid out (X, Y, Z) with Z fastest, so the pair ij = i*Y + j owns the contiguous run of Z
  // values starting at ij*Z.
  NdArray<float> out({grid[0], grid[1], grid[2]});
  const std::size_t nt = basis.size();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, grid[0] * grid[1]), [&](const tbb::blocked_range<std::size_t>& r) {
    // One basis-row buffer per task, reused for every voxel in its range, so there is no
    // allocation per voxel.
    std::vector<double> row(nt);
    for (std::size_t ij = r.begin(); ij != r.end(); ++ij) {
      const std::size_t i = ij / grid[1], j = ij % grid[1];
      float* dst = out.data() + ij * grid[2];
      for (std::size_t k = 0; k < grid[2]; ++k) {
        basis.row(i, j, k, row.data());
        dst[k] = static_cast<float>(std::exp(dot(row.data(), coefs.data(), nt)));
      }
    }
  });
  return out;
}

// Divides every voxel by its field (where the field is a number > 1e-12), times the factors.
void apply_field(NdArray<float>& wm, NdArray<float>& gm, NdArray<float>& csf, const NdArray<float>& field,
                 const std::array<double, 3>& factors) {
  // field holds one value per grid voxel, while wm stores nk coefficients per voxel contiguously,
  // so voxel v's coefficients start at v*nk.
  const std::size_t nv = field.size(), nk = wm.shape()[3];
  const float fw = static_cast<float>(factors[0]), fg = static_cast<float>(factors[1]),
              fc = static_cast<float>(factors[2]);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nv), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t v = r.begin(); v != r.end(); ++v) {
      const float f = field[v];
      // Written so that a NaN field also fails the test. Such voxels, and those with a field at or
      // below 1e-12, keep their original values.
      if (!(static_cast<double>(f) > 1e-12)) continue;
      // All nk WM coefficients of the voxel are scaled by the same factor, not only the l = 0
      // term.
      const float sw = fw / f;
      float* w = wm.data() + v * nk;
      for (std::size_t k = 0; k < nk; ++k) w[k] *= sw;
      gm[v] *= fg / f;
      csf[v] *= fc / f;
    }
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Polynomial basis

PolyBasis::PolyBasis(std::array<std::size_t, 3> grid, std::size_t order) : order_(order) {
  // Coordinates are centred on the grid middle and divided by a sixth of the summed dimensions,
  // with a floor of 1. Example: a 96 x 96 x 60 grid gives scale 42 and centre (47.5, 47.5, 29.5),
  // so i = 0 maps to about -1.13.
  const double n = static_cast<double>(grid[0] + grid[1] + grid[2]) / 6.0;
  scale_ = std::max(n, 1.0);
  for (int d = 0; d < 3; ++d) centre_[d] = (static_cast<double>(grid[d]) - 1.0) / 2.0;
  exps_.reserve(term_count(order));
  // The nested bounds yield each exponent triple with sum at most order exactly once. Order 1
  // yields (0,0,0), (0,0,1), (0,1,0) and (1,0,0), which is 4 terms and matches term_count.
  for (std::size_t a = 0; a <= order; ++a)
    for (std::size_t b = 0; a + b <= order; ++b)
      for (std::size_t c = 0; a + b + c <= order; ++c)
        exps_.push_back({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)});
}

// Number of monomials in three variables of total degree at most order: order 3 gives 4*5*6/6 =
// 20, order 0 gives 1.
std::size_t PolyBasis::term_count(std::size_t order) { return (order + 1) * (order + 2) * (order + 3) / 6; }

// The stack array holds powers only up to kMaxPolyOrder, so order_ must not exceed it; mtnormalise
// checks poly_order before building a basis.
void PolyBasis::row(std::size_t i, std::size_t j, std::size_t k, double* out) const {
  // Powers by repeated multiplication; the order is capped, so these fit on the stack.
  double p[3][kMaxPolyOrder + 1];
  const std::size_t ijk[3] = {i, j, k};
  for (int d = 0; d < 3; ++d) {
    const double x = (static_cast<double>(ijk[d]) - centre_[d]) / scale_;
    p[d][0] = 1.0;
    for (std::size_t e = 1; e <= order_; ++e) p[d][e] = p[d][e - 1] * x;
  }
  // Each term multiplies the three precomputed powers selected by its exponents, so after the
  // 3*order power steps a row costs two multiplications per term.
  for (std::size_t t = 0; t < exps_.size(); ++t) out[t] = p[0][exps_[t][0]] * p[1][exps_[t][1]] * p[2][exps_[t][2]];
}

// ---------------------------------------------------------------------------------------------
// Outliers and field

std::size_t detect_outliers(std::span<const TissueTriple> triples, std::span<const double> fields,
                            const std::array<double, 3>& beta, std::span<double> flags, double k) {
  const std::size_t n = triples.size();
  // Returning here keeps quartile_index from computing n - 1 on zero; nothing changes.
  if (n == 0) return 0;
  std::vector<double> r(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& rg) {
    // Residual of the current model. A zero beta . t gives -inf and a negative one gives NaN; both
    // later fail the finiteness test and are flagged 0.
    for (std::size_t i = rg.begin(); i != rg.end(); ++i) r[i] = std::log(weighted_sum(beta, triples[i]) / fields[i]);
  });
  std::vector<double> sorted = r;
  const std::size_t i1 = quartile_index(n, 0.25), i3 = quartile_index(n, 0.75);
  const double q1 = order_statistic(sorted, i1);
  // After the first partial sort everything past i1 is not below q1: select q3 from that tail only.
  double q3 = q1;
  // For small n the two indices coincide (n = 1 gives 0 and 0), and then q3 stays equal to q1.
  if (i3 > i1) {
    std::nth_element(sorted.begin() + static_cast<std::ptrdiff_t>(i1 + 1), sorted.begin() + static_cast<std::ptrdiff_t>(i3),
                     sorted.end(), NanFirstLess{});
    q3 = sorted[i3];
  }
  // Tukey fence: with q1 = 0, q3 = 1 and k = 1.5, the inliers are the residuals in [-1.5, 2.5]. If
  // a quartile is NaN, both bounds are NaN and every comparison fails, so every voxel is flagged
  // 0.
  const double lo = q1 - k * (q3 - q1), hi = q3 + k * (q3 - q1);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = (std::isfinite(r[i]) && lo <= r[i] && r[i] <= hi) ? 1.0 : 0.0;
    // Counts changes in both directions, inlier to outlier and back; mtnormalise stops its balance
    // passes once this is zero.
    if (w != flags[i]) ++changed;
    flags[i] = w;
  }
  return changed;
}

BasisRows::BasisRows(std::vector<double> rows, std::size_t n_terms)
    : n_(n_terms ? rows.size() / n_terms : 0), nt_(n_terms), rows_(std::move(rows)) {
  grams_.assign(chunks() * nt_ * nt_, 0.0);
  const Eigen::Index nt = static_cast<Eigen::Index>(nt_);
  for_chunks(n_, [&](std::size_t c, std::size_t begin, std::size_t end) {
    const Eigen::Map<const RowMatrix> block(row(begin), static_cast<Eigen::Index>(end - begin), nt);
    Eigen::Map<Eigen::MatrixXd> g(grams_.data() + c * nt_ * nt_, nt, nt);
    // Fills only the lower triangle of each chunk's Gram matrix Phi_c^T Phi_c. The
    // zero-initialised upper triangle stays zero, and update_field reads only the lower part.
    g.selfadjointView<Eigen::Lower>().rankUpdate(block.transpose());
  });
}

BasisRows BasisRows::evaluate(const PolyBasis& basis, std::span<const std::array<std::uint32_t, 3>> voxels) {
  const std::size_t nt = basis.size();
  std::vector<double> rows(voxels.size() * nt);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    // Each voxel's row goes to its own slot, so the rows follow voxel order whatever the thread
    // scheduling.
    for (std::size_t i = r.begin(); i != r.end(); ++i) basis.row(voxels[i][0], voxels[i][1], voxels[i][2], rows.data() + i * nt);
  });
  return BasisRows(std::move(rows), nt);
}

Result<std::vector<double>> update_field(const BasisRows& phi, std::span<const TissueTriple> triples,
                                         const std::array<double, 3>& beta, std::span<const double> flags,
                                         double ln_target, std::span<double> fields) {
  const std::size_t n = triples.size(), n_terms = phi.n_terms();
  const Eigen::Index nt = static_cast<Eigen::Index>(n_terms);
  struct Scratch {
    RowMatrix rows;
    Eigen::VectorXd values;
  };
  // Chunk-sized buffers per thread, created on a thread's first use and reused for every chunk it
  // processes.
  tbb::enumerable_thread_specific<Scratch> scratch([&] {
    return Scratch{RowMatrix(static_cast<Eigen::Index>(kChunk), nt), Eigen::VectorXd(static_cast<Eigen::Index>(kChunk))};
  });
  std::vector<Eigen::MatrixXd> part_a(chunk_count(n));
  std::vector<Eigen::VectorXd> part_b(chunk_count(n));
  for_chunks(n, [&](std::size_t c, std::size_t begin, std::size_t end) {
    Scratch& s = scratch.local();
    const Eigen::Index len = static_cast<Eigen::Index>(end - begin);
    std::size_t outliers = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t m = i - begin;
      // Every slot is reset first. Outliers and voxels with a non-positive beta . t enter the
      // right-hand side as 0, and the latter still stay in the Gram matrix.
      s.values[m] = 0.0;
      if (flags[i] == 0.0) {
        ++outliers;
        continue;
      }
      const double bt = weighted_sum(beta, triples[i]);
      // The log field is fitted to ln(beta . t) - ln(target). For example, beta . t = 2 * target
      // gives ln 2 ≈ 0.693.
      if (bt > 0.0) s.values[m] = flags[i] * (std::log(bt) - ln_target);
    }
    const Eigen::Map<const RowMatrix> block(phi.row(begin), len, nt);
    // The chunk's right-hand side Phi_c^T v. Outlier entries of v are zero, so their rows add
    // nothing here.
    part_b[c].noalias() = block.transpose() * s.values.head(len);
    // Lower triangle of the inliers' Gram matrix: the chunk's full one minus its outlier rows, or
    // the inlier rows summed directly when outliers are the majority.
    const bool subtract = 2 * outliers <= end - begin;
    Eigen::Index m = 0;
    for (std::size_t i = begin; i < end; ++i)
      if ((flags[i] == 0.0) == subtract) s.rows.row(m++) = block.row(static_cast<Eigen::Index>(i - begin));
    if (subtract) {
      part_a[c] = Eigen::Map<const Eigen::MatrixXd>(phi.gram(c), nt, nt);
      if (m > 0) part_a[c].selfadjointView<Eigen::Lower>().rankUpdate(s.rows.topRows(m).transpose(), -1.0);
    } else {
      part_a[c].setZero(nt, nt);
      part_a[c].selfadjointView<Eigen::Lower>().rankUpdate(s.rows.topRows(m).transpose());
    }
  });
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(nt, nt);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(nt);
  for (std::size_t c = 0; c < part_a.size(); ++c) {
    a += part_a[c];
    b += part_b[c];
  }
  // A ridge relative to the largest diagonal entry, at least 1e-12, lets a semi-definite system
  // still factorise.
  const double eps = std::max(1.0, nt > 0 ? a.diagonal().maxCoeff() : 0.0) * 1e-12;
  a.diagonal().array() += eps;
  // This LLT reads only the lower triangle, which is the only part the rank updates above fill.
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(a);
  if (llt.info() != Eigen::Success)
    return fail(VistrelError::other("mtnormalise: field normal equations not PD \u2014 try a lower poly_order"));
  const Eigen::VectorXd x = llt.solve(b);
  std::vector<double> coefs(x.data(), x.data() + x.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    // Fields are refreshed for every masked voxel, outliers included, so the next detect_outliers
    // call judges all of them against the new field.
    for (std::size_t i = r.begin(); i != r.end(); ++i) fields[i] = std::exp(dot(phi.row(i), coefs.data(), n_terms));
  });
  return coefs;
}

// ---------------------------------------------------------------------------------------------
// The whole normalisation

Result<MtnormaliseDiagnostics> mtnormalise(NdArray<float>& wm, NdArray<float>& gm, NdArray<float>& csf,
                                           const NdArray<bool>& mask, const MtnormaliseOptions& options) {
  const std::vector<std::size_t>& ms = mask.shape();
  // Takes at most the first three dimensions, so the error message can show them even when wm is
  // not 4-D.
  const std::vector<std::size_t> wm_dims(wm.shape().begin(), wm.shape().begin() + std::min<std::size_t>(3, wm.ndim()));
  if (wm.ndim() != 4 || wm_dims != ms)
    return fail(VistrelError::dimension("mtnormalise: WM spatial dims " + zvf::fmt_shape(wm_dims) + " \u2260 mask " +
                                        zvf::fmt_shape(ms)));
  if (gm.shape() != ms || csf.shape() != ms)
    return fail(VistrelError::dimension("mtnormalise: GM / CSF spatial dims must match mask"));
  // An empty coefficient axis would leave no l = 0 value to read at flat * nk below.
  if (wm.shape()[3] == 0)
    return fail(VistrelError::dimension("mtnormalise: WM map has no coefficients (its last axis is empty)"));
  if (options.niter < 1 || options.balance_maxiter < 1)
    return fail(VistrelError::other("mtnormalise: niter and balance_maxiter must be \u2265 1"));
  if (options.poly_order > kMaxPolyOrder)
    return fail(VistrelError::other("mtnormalise: poly_order must be at most " + std::to_string(kMaxPolyOrder) +
                                    ", got " + std::to_string(options.poly_order)));
  const std::vector<Voxel> voxels = collect_masked_voxels(mask);
  if (voxels.empty()) return fail(VistrelError::other("mtnormalise: mask contains no voxels"));

  const std::array<std::size_t, 3> grid{ms[0], ms[1], ms[2]};
  const std::size_t n = voxels.size(), nk = wm.shape()[3];
  std::vector<TissueTriple> triples(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Row-major flat index of (i, j, k) in an (X, Y, Z) grid. The WM value is the first of that
    // voxel's nk coefficients.
    const std::size_t flat = (voxels[i][0] * grid[1] + voxels[i][1]) * grid[2] + voxels[i][2];
    triples[i] = {wm[flat * nk], gm[flat], csf[flat]};
  }

  double target = 0.0;
  // A set target_sum (the default) is used as given once it is validated; nullopt falls back to
  // the upper median of the masked sums.
  if (options.target_sum) {
    target = *options.target_sum;
    if (!(std::isfinite(target) && target > 0.0))
      return fail(VistrelError::other("mtnormalise: target_sum must be positive, got " + zvf::fmt_float(target)));
  } else {
    auto med = median_target(triples);
    if (!med) return fail(med.error());
    target = *med;
  }
  // Computed once; update_field and the final residual statistics compare ln(beta . t) against it.
  const double ln_target = std::log(target);

  const PolyBasis basis(grid, options.poly_order);
  const std::size_t nt = basis.size();
  // Basis rows and per-chunk Gram matrices are formed once here and reused by every field update.
  const BasisRows phi = BasisRows::evaluate(basis, voxels);

  std::vector<double> fields(n, 1.0), flags(n);
  std::array<double, 3> beta{1.0, 1.0, 1.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double s = triples[i][0] + triples[i][1] + triples[i][2];
    flags[i] = std::isfinite(s) && s > 0.0 ? 1.0 : 0.0;
  }
  // With fields and beta all 1 the residual is ln of the plain sum, and the wide k = 3 fence sets
  // the starting inliers. Voxels whose sum is not positive and finite get flag 0.
  detect_outliers(triples, fields, beta, flags, 3.0);

  std::vector<double> coefs(nt, 0.0);
  // Each outer iteration re-balances against the current field until the flags stop changing or
  // balance_maxiter passes are done, then refits the field with those flags.
  for (std::uint64_t it = 0; it < options.niter; ++it) {
    for (std::uint64_t pass = 1;; ++pass) {
      auto b = solve_balance(triples, fields, flags);
      if (!b) return fail(b.error());
      beta = *b;
      const std::size_t changed = detect_outliers(triples, fields, beta, flags, 1.5);
      // balance_maxiter >= 1 was checked, so at least one pass runs; balance_maxiter = 7 allows at
      // most 7 balance solves per iteration.
      if (changed == 0 || pass >= options.balance_maxiter) break;
    }
    auto c = update_field(phi, triples, beta, flags, ln_target, fields);
    if (!c) return fail(c.error());
    coefs = std::move(*c);
  }

  MtnormaliseDiagnostics d;
  double sum_log_field = 0.0, sum_abs_residual = 0.0;
  // Statistics over the final inliers: the geometric mean of their field values, and the mean
  // absolute log residual against the target.
  for (std::size_t i = 0; i < n; ++i) {
    if (flags[i] == 0.0) continue;
    ++d.n_fit_voxels;
    sum_log_field += std::log(fields[i]);
    const double bt = weighted_sum(beta, triples[i]);
    if (bt > 0.0) sum_abs_residual += std::abs(std::log(bt / fields[i]) - ln_target);
  }
  const double n_fit = static_cast<double>(d.n_fit_voxels);
  d.lognorm_scale = std::exp(sum_log_field / n_fit);
  d.mean_abs_log_residual = sum_abs_residual / n_fit;
  d.target_sum = target;
  d.balance_factors = beta;
  d.iterations = static_cast<std::size_t>(options.niter);
  d.poly_coefs = std::move(coefs);
  // The field is evaluated over the full grid, not only the mask, so every voxel of the maps is
  // divided.
  d.bias_field = field_over_grid(basis, grid, d.poly_coefs);

  // Without balanced the factors are all 1, so only the field is divided out, though beta still
  // steered the fit and is reported.
  apply_field(wm, gm, csf, d.bias_field, options.balanced ? beta : std::array<double, 3>{1.0, 1.0, 1.0});
  return d;
}

}  // namespace vistrel

// Multi-tissue log-domain intensity normalisation: a smooth polynomial bias field and three tissue
// balance factors, estimated with robust rejection of outlier voxels, then divided out of the WM, GM
// and CSF maps (in the manner of MRtrix3's mtnormalise).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"

namespace vistrel {

// 1/sqrt(4*pi): the l = 0 amplitude of a unit-integral spherical function.
inline constexpr double kDefaultTargetSum = 0.28209479177387814;
// Highest polynomial order accepted; beyond it the term count and normal equations grow without
// bound (and a huge order would overflow the term count).
inline constexpr std::uint64_t kMaxPolyOrder = 8;

struct MtnormaliseOptions {
  // Target of the balanced l = 0 sum; nullopt: the upper median of the positive masked sums.
  std::optional<double> target_sum = kDefaultTargetSum;
  std::uint64_t poly_order = 3;
  std::uint64_t niter = 15;
  std::uint64_t balance_maxiter = 7;
  bool balanced = false;
};

struct MtnormaliseDiagnostics {
  NdArray<float> bias_field;         // (X, Y, Z), over the whole grid
  std::vector<double> poly_coefs;    // basis order
  std::size_t n_fit_voxels = 0;      // inliers at the end
  double target_sum = 0.0;           // the target actually used
  double mean_abs_log_residual = 0.0;
  std::array<double, 3> balance_factors{1.0, 1.0, 1.0};  // WM, GM, CSF
  double lognorm_scale = 1.0;
  std::size_t iterations = 0;
};

// (WM l = 0, GM, CSF) of one masked voxel.
using TissueTriple = std::array<double, 3>;

// The polynomial basis of the bias field: x^a y^b z^c for a + b + c <= order, in normalised voxel
// coordinates, ordered by a, then b, then c.
class PolyBasis {
 public:
  PolyBasis(std::array<std::size_t, 3> grid, std::size_t order);
  // (order+1)(order+2)(order+3)/6.
  static std::size_t term_count(std::size_t order);
  std::size_t size() const { return exps_.size(); }
  // Writes the size() terms of voxel (i, j, k) to out.
  void row(std::size_t i, std::size_t j, std::size_t k, double* out) const;

 private:
  std::size_t order_;
  std::array<double, 3> centre_{};
  double scale_ = 1.0;
  std::vector<std::array<std::uint8_t, 3>> exps_;
};

// The basis rows of the masked voxels (n_terms values per voxel, voxel order) and the Gram matrix
// of every fixed chunk of kChunk rows, formed once: a field update then only takes out the few
// outlier rows of each chunk instead of summing all inlier outer products again.
class BasisRows {
 public:
  static constexpr std::size_t kChunk = 8192;
  BasisRows(std::vector<double> rows, std::size_t n_terms);
  // Evaluates `basis` at the given voxels.
  static BasisRows evaluate(const PolyBasis& basis, std::span<const std::array<std::uint32_t, 3>> voxels);

  std::size_t size() const { return n_; }
  std::size_t n_terms() const { return nt_; }
  std::size_t chunks() const { return (n_ + kChunk - 1) / kChunk; }
  const double* row(std::size_t i) const { return rows_.data() + i * nt_; }
  // Lower triangle of the chunk's Gram matrix, n_terms x n_terms, column-major.
  const double* gram(std::size_t chunk) const { return grams_.data() + chunk * nt_ * nt_; }

 private:
  std::size_t n_, nt_;
  std::vector<double> rows_, grams_;
};

// Normalises the three maps in place. wm is (X, Y, Z, K) with its l = 0 term first; gm, csf and
// mask are (X, Y, Z). The maps are written only after every estimation step has succeeded.
Result<MtnormaliseDiagnostics> mtnormalise(NdArray<float>& wm, NdArray<float>& gm, NdArray<float>& csf,
                                           const NdArray<bool>& mask, const MtnormaliseOptions& options);

// Flags (1 or 0) the voxels whose log residual ln(beta . t / F) is finite and inside the Tukey fence
// of width k around its quartiles. Returns how many flags changed.
std::size_t detect_outliers(std::span<const TissueTriple> triples, std::span<const double> fields,
                            const std::array<double, 3>& beta, std::span<double> flags, double k);

// Least-squares fit of the log field to ln(beta . t) - ln_target over the inliers. Writes
// exp(phi_i . c) to fields for every masked voxel and returns the coefficients c.
Result<std::vector<double>> update_field(const BasisRows& phi, std::span<const TissueTriple> triples,
                                         const std::array<double, 3>& beta, std::span<const double> flags,
                                         double ln_target, std::span<double> fields);

}  // namespace vistrel

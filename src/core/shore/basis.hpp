// The SHORE basis: coefficient order, q-space mapping, design matrix and penalty weights.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/qspace.hpp"

namespace vistrel {

struct ShoreIndex {
  std::uint32_t n;
  std::uint32_t l;
  std::int32_t m;
  bool operator==(const ShoreIndex&) const = default;
};

// K for a radial order, computed without building the basis (exact for every 32-bit order).
unsigned __int128 shore_basis_count(std::uint32_t radial_order);

class ShoreBasis {
 public:
  // Coefficients in the order n = 0..N, even l <= n, m = -l..l.
  ShoreBasis(std::uint32_t radial_order, double zeta);

  const std::vector<ShoreIndex>& indices() const { return indices_; }
  std::size_t size() const { return indices_.size(); }
  std::uint32_t radial_order() const { return radial_order_; }
  double zeta() const { return zeta_; }
  // First column of the (n, l) block (its m = -l entry).
  std::size_t column(std::uint32_t n, std::uint32_t l) const;

  // Value of every basis function at the q-space point of every measurement (N_meas x K).
  Eigen::MatrixXd design_matrix(const GradientTable& table) const;
  // (radial_weights, angular_weights): (n(n+1))^2 and (l(l+1))^2 per coefficient.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> regularization() const;

 private:
  std::uint32_t radial_order_;
  double zeta_;
  std::vector<ShoreIndex> indices_;
  std::vector<std::size_t> block_start_;  // per (n, l/2), row-major with N/2 + 1 entries per n
};

// Real spherical harmonics of degree l at polar angle theta and azimuth phi in BrainSuite's sign
// convention; position p holds order m = p - l. `out` has 2l + 1 entries.
void brainsuite_sh_block_into(std::uint32_t l, double phi, double theta, std::span<double> out);
std::vector<double> brainsuite_sh_block(std::uint32_t l, double phi, double theta);

// The blocks of every even degree l <= lmax side by side, degree l at sh_block_offset(l).
constexpr std::size_t sh_block_offset(std::uint32_t l) { return l == 0 ? 0 : static_cast<std::size_t>(l) * (l - 1) / 2; }
constexpr std::size_t sh_blocks_size(std::uint32_t lmax) { return (static_cast<std::size_t>(lmax) + 1) * (lmax + 2) / 2; }

// Evaluates the blocks of every even degree l <= lmax (lmax even) at one direction: the values of
// brainsuite_sh_block_into, with the normalisation of every (l, m) computed once at construction and
// cos(m phi), sin(m phi) once per order and direction. Shared read-only; the caller owns the scratch.
class BrainsuiteShBlocks {
 public:
  explicit BrainsuiteShBlocks(std::uint32_t lmax);
  std::uint32_t lmax() const { return lmax_; }
  std::size_t size() const { return norm_.size(); }
  std::size_t trig_size() const { return 2 * (static_cast<std::size_t>(lmax_) + 1); }
  // `trig`: trig_size() entries of scratch; `out`: size() entries.
  void evaluate(double phi, double theta, std::span<double> trig, std::span<double> out) const;

 private:
  std::uint32_t lmax_;
  std::vector<double> norm_;  // sqrt((2l + 1) / (4 pi) (l - m)! / (l + m)!) at sh_block_offset(l) + m
};

}  // namespace vistrel

/*
 * Builds the linear pieces of the SS3T model, in which a tissue's signal is its SH coefficients
 * times the Tournier basis at each shell's directions, scaled per degree by the tissue response.
 * build_shell_plans fixes the b = 0 plan first and the DW plan second. Each TissueResponse must
 * supply one coefficient row per plan, in that order, or response_row throws std::logic_error.
 * build_h stacks all tissues into one volume-indexed design matrix. PerShellPredictor precomputes
 * the same scaled per-shell blocks for one tissue and accumulates predictions without forming the
 * full matrix. build_gm_wm_constraint builds the inequality rows over a GM coefficient followed by
 * the WM coefficients.
 */
#include "core/multitissue/forward.hpp"

#include <cmath>
#include <stdexcept>

#include "zvf/sh/basis.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel {
namespace {

constexpr double kFourPi = 12.566370614359172;

// The Tournier basis of order l at the shell's directions, in doubles.
Eigen::MatrixXd basis_at(const ShellPlan& shell, unsigned l) {
  return zvf::sh2amp_cart(shell.directions, l).cast<double>();
}

const std::vector<double>& response_row(const TissueResponse& r, std::size_t s) {
  if (s >= r.coeffs.size()) throw std::logic_error("ss3t: response has no row for shell " + std::to_string(s));
  return r.coeffs[s];
}

}  // namespace

// Coefficients of degree d occupy indices centre−d … centre+d, with centre = d(d+1)/2 (d=2: 1..5,
// d=4: 6..14). For example, d=2 with row[1] = 0.5 gives sqrt(4π/5)·0.5 ≈ 0.793.
std::vector<double> zonal_factors_per_coeff(std::span<const double> row, unsigned l) {
  std::vector<double> f(zvf::sh_ncoeffs(l, false), 0.0);
  for (unsigned d = 0; d <= l; d += 2) {
    // A response row shorter than the order zeroes the higher degrees, so those coefficients drop
    // out of the prediction.
    const double r = d / 2 < row.size() ? row[d / 2] : 0.0;
    const double v = std::sqrt(kFourPi / (2.0 * d + 1.0)) * r;
    const std::size_t centre = static_cast<std::size_t>(d) * (d + 1) / 2;
    for (std::size_t i = centre - d; i <= centre + d; ++i) f[i] = v;
  }
  return f;
}

std::vector<ShellPlan> build_shell_plans(const std::vector<std::array<double, 3>>& bvecs, const Shell& b0,
                                         const Shell& dw) {
  std::vector<ShellPlan> out;
  for (const Shell* s : {&b0, &dw}) {
    ShellPlan p;
    p.indices = s->indices;
    p.b = s->b;
    p.directions.reserve(s->indices.size());
    for (std::size_t v : s->indices) {
      const auto& g = bvecs[v];
      const double norm = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
      // A zero b-vector, as b = 0 volumes usually have, stays the zero vector instead of dividing
      // by zero.
      const double inv = norm > 0.0 ? 1.0 / norm : 0.0;
      p.directions.push_back({static_cast<float>(g[0] * inv), static_cast<float>(g[1] * inv),
                              static_cast<float>(g[2] * inv)});
    }
    out.push_back(std::move(p));
  }
  return out;
}

Eigen::MatrixXd build_h(std::size_t n, std::span<const ShellPlan> shells, std::span<const TissueOrder> tissues) {
  Eigen::Index cols = 0;
  for (const TissueOrder& t : tissues) cols += static_cast<Eigen::Index>(zvf::sh_ncoeffs(t.order, false));
  // Rows are indexed by volume number, so n must exceed every shell index. For example, a WM block
  // of order 8 (45 columns) and a GM block of order 0 (1 column) give 46 columns.
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), cols);
  Eigen::Index offset = 0;
  for (const TissueOrder& t : tissues) {
    const auto k = static_cast<Eigen::Index>(zvf::sh_ncoeffs(t.order, false));
    for (std::size_t s = 0; s < shells.size(); ++s) {
      // The same response row and order feed both the factors and the basis, so column j of the
      // basis matches factor j.
      const std::vector<double> f = zonal_factors_per_coeff(response_row(*t.response, s), t.order);
      const Eigen::MatrixXd b = basis_at(shells[s], t.order);
      for (std::size_t m = 0; m < shells[s].indices.size(); ++m) {
        const auto v = static_cast<Eigen::Index>(shells[s].indices[m]);
        for (Eigen::Index j = 0; j < k; ++j)
          h(v, offset + j) = b(static_cast<Eigen::Index>(m), j) * f[static_cast<std::size_t>(j)];
      }
    }
    offset += k;
  }
  return h;
}

PerShellPredictor::PerShellPredictor(std::size_t n, std::span<const ShellPlan> shells, const TissueResponse& response,
                                     unsigned order)
    : n_(n), k_(zvf::sh_ncoeffs(order, false)) {
  // Each shell's basis matrix has its columns pre-scaled by the zonal factors, the same product
  // build_h writes into its tissue block.
  for (std::size_t s = 0; s < shells.size(); ++s) {
    const std::vector<double> f = zonal_factors_per_coeff(response_row(response, s), order);
    Eigen::MatrixXd m = basis_at(shells[s], order);
    for (Eigen::Index j = 0; j < m.cols(); ++j) m.col(j) *= f[static_cast<std::size_t>(j)];
    matrices_.push_back(std::move(m));
    std::vector<Eigen::Index> idx;
    for (std::size_t v : shells[s].indices) idx.push_back(static_cast<Eigen::Index>(v));
    indices_.push_back(std::move(idx));
  }
}

void PerShellPredictor::add_scaled(const Eigen::Ref<const Eigen::VectorXd>& coeffs,
                                   Eigen::Ref<Eigen::VectorXd> signal, double scale) const {
  if (static_cast<std::size_t>(coeffs.size()) != k_ || static_cast<std::size_t>(signal.size()) != n_)
    throw std::logic_error("ss3t predictor: coefficient or signal length mismatch");
  for (std::size_t s = 0; s < matrices_.size(); ++s) {
    const Eigen::MatrixXd& m = matrices_[s];
    const std::vector<Eigen::Index>& idx = indices_[s];
    // Row r of shell s predicts volume idx[r]. The result is added rather than assigned, so the
    // caller zeroes `signal` first or sums several tissues into it.
    for (Eigen::Index r = 0; r < m.rows(); ++r) signal[idx[static_cast<std::size_t>(r)]] += scale * m.row(r).dot(coeffs);
  }
}

Eigen::MatrixXd build_gm_wm_constraint(unsigned l, std::size_t w) {
  const auto& vertices = zvf::odf8_vertices_ras();
  const std::span<const zvf::Vec3f> hemisphere(vertices.data(), zvf::kOdf8Hemisphere);
  const Eigen::MatrixXd b = zvf::sh2amp_cart(hemisphere, l).cast<double>();
  // w must equal the basis' column count at order l, otherwise the WM block would not line up with
  // the coefficient vector.
  if (static_cast<std::size_t>(b.cols()) != w) throw std::logic_error("ss3t constraint: W does not match the order");
  const auto wi = static_cast<Eigen::Index>(w);
  Eigen::MatrixXd c = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(zvf::kOdf8Hemisphere) + 1, 1 + wi);
  // Row 0 touches only column 0, the GM coefficient. The WM rows leave column 0 at zero, so each
  // constraint involves one tissue.
  c(0, 0) = 1.0;
  c.block(1, 1, b.rows(), wi) = b;
  return c;
}

}  // namespace vistrel

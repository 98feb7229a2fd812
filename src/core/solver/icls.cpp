#include "core/solver/icls.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/solver/cholesky.hpp"

namespace vistrel {

// out = C x for a column-major M x K matrix: column-wise updates that vectorise, with an AVX2 + FMA
// variant chosen once per process where the processor has it (the product is the hot loop of a
// solve; every thread of a process runs the same variant).
__attribute__((target_clones("arch=x86-64-v3", "default"))) void icls_constraint_values(
    const double* __restrict c, std::ptrdiff_t m, std::ptrdiff_t k, const double* __restrict x,
    double* __restrict out) {
  for (std::ptrdiff_t i = 0; i < m; ++i) out[i] = 0.0;
  std::ptrdiff_t j = 0;
  for (; j + 4 <= k; j += 4) {
    const double x0 = x[j], x1 = x[j + 1], x2 = x[j + 2], x3 = x[j + 3];
    const double *c0 = c + j * m, *c1 = c0 + m, *c2 = c1 + m, *c3 = c2 + m;
    for (std::ptrdiff_t i = 0; i < m; ++i) out[i] += ((c0[i] * x0 + c1[i] * x1) + (c2[i] * x2 + c3[i] * x3));
  }
  for (; j < k; ++j) {
    const double xj = x[j];
    const double* col = c + j * m;
    for (std::ptrdiff_t i = 0; i < m; ++i) out[i] += col[i] * xj;
  }
}

IclsWorkspace IclsWorkspace::create(std::size_t k, std::size_t m) {
  const std::size_t p = std::min(m, k);
  IclsWorkspace w;
  const auto ki = static_cast<Eigen::Index>(k), pi = static_cast<Eigen::Index>(p);
  w.j = Eigen::MatrixXd::Zero(ki, ki);
  w.r = Eigen::MatrixXd::Zero(pi, pi);
  w.d = Eigen::VectorXd::Zero(ki);
  w.z = Eigen::VectorXd::Zero(ki);
  w.rv = Eigen::VectorXd::Zero(pi);
  w.active.reserve(p);
  w.u.reserve(p);
  w.flags.assign(m, 0);
  w.x = Eigen::VectorXd::Zero(ki);
  w.cx = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m));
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
  return s;
}

IclsResult IclsSolver::solve_into(const Eigen::Ref<const Eigen::VectorXd>& y, IclsWorkspace& ws) const {
  const auto k = static_cast<Eigen::Index>(k_);
  if (ws.j.rows() != k || ws.j.cols() != k || ws.flags.size() != m_ || static_cast<std::size_t>(ws.cx.size()) != m_)
    throw std::logic_error("ICLS workspace size mismatch");
  const Eigen::MatrixXd& c = *c_;
  const double tol = options_.tol;
  constexpr double kInf = std::numeric_limits<double>::infinity();

  ws.j = j0_;
  ws.active.clear();
  ws.u.clear();
  std::fill(ws.flags.begin(), ws.flags.end(), 0);
  ws.r.setZero();
  Eigen::Index q = 0;

  Eigen::VectorXd& x = ws.x;
  x.noalias() = at_ * y;
  cholesky_solve_in_place(l_, x);

  IclsResult res;
  if (options_.max_iter == 0) return res;
  std::uint64_t added = 1;  // the addition counter k of the method

  for (;;) {
    // Selection: the most violated inactive constraint, the lowest index on ties (the smallest
    // inactive value, taken when it lies below -tol).
    icls_constraint_values(c.data(), c.rows(), c.cols(), x.data(), ws.cx.data());
    std::size_t p = m_;
    double s = 0.0;
    {
      const double* cx = ws.cx.data();
      const std::uint8_t* active = ws.flags.data();
      double best = kInf;
      std::size_t arg = m_;
      for (std::size_t i = 0; i < m_; ++i) {
        const double si = active[i] ? kInf : cx[i];
        if (si < best) {
          best = si;
          arg = i;
        }
      }
      if (arg < m_ && best < -tol) {
        p = arg;
        s = best;
      }
    }
    if (p == m_) {
      res.iterations = added - 1;
      res.n_active = static_cast<std::size_t>(q);
      res.converged = true;
      return res;
    }
    const auto n = c.row(static_cast<Eigen::Index>(p)).transpose();
    // The multiplier of p grows with every step taken towards it, partial steps included.
    double u_new = 0.0;

    for (;;) {
      // Step direction.
      ws.d.noalias() = ws.j.transpose() * n;
      ws.z.setZero();
      for (Eigen::Index j = q; j < k; ++j) ws.z += ws.d[j] * ws.j.col(j);
      // r = R^-1 d[0..q) by back substitution, column by column (contiguous in R).
      for (Eigen::Index i = 0; i < q; ++i) ws.rv[i] = ws.d[i];
      for (Eigen::Index i = q - 1; i >= 0; --i) {
        const double v = ws.rv[i] / ws.r(i, i);
        ws.rv[i] = v;
        const double* col = ws.r.col(i).data();
        double* rv = ws.rv.data();
        for (Eigen::Index j = 0; j < i; ++j) rv[j] -= col[j] * v;
      }
      // Step lengths.
      double t1 = kInf;
      Eigen::Index drop = -1;
      for (Eigen::Index j = 0; j < q; ++j)
        if (ws.rv[j] > tol) {
          const double ratio = ws.u[static_cast<std::size_t>(j)] / ws.rv[j];
          if (drop < 0 || ratio < t1) {
            t1 = ratio;
            drop = j;
          }
        }
      const double ztn = ws.z.dot(n);
      const double t2 = ztn > tol ? -s / ztn : kInf;
      double t = std::min(t1, t2);
      if (std::isnan(t2)) t = t1;
      if (std::isinf(t)) {
        res.iterations = added - 1;
        res.n_active = static_cast<std::size_t>(q);
        res.infeasible = true;
        return res;
      }
      for (Eigen::Index j = 0; j < q; ++j) ws.u[static_cast<std::size_t>(j)] -= t * ws.rv[j];
      u_new += t;

      if (std::isfinite(t2) && t == t2) {
        // Full step: add constraint p.
        x += t * ws.z;
        for (Eigen::Index j = k - 1; j >= q + 1; --j) {
          if (ws.d[j] == 0.0) continue;
          const double rho = std::sqrt(ws.d[j] * ws.d[j] + ws.d[j - 1] * ws.d[j - 1]);
          const double cs = ws.d[j - 1] / rho, sn = ws.d[j] / rho;
          ws.d[j - 1] = rho;
          ws.d[j] = 0.0;
          for (Eigen::Index i = 0; i < k; ++i) {
            const double a = ws.j(i, j - 1), b = ws.j(i, j);
            ws.j(i, j - 1) = sn * b + cs * a;
            ws.j(i, j) = cs * b - sn * a;
          }
        }
        if (q >= ws.r.cols()) throw std::logic_error("ICLS active set exceeds its capacity");
        for (Eigen::Index i = 0; i <= q; ++i) ws.r(i, q) = ws.d[i];
        ws.active.push_back(p);
        ws.flags[p] = 1;
        ws.u.push_back(u_new);
        ++q;
        if (added + 1 > options_.max_iter) {
          res.iterations = added;
          res.n_active = static_cast<std::size_t>(q);
          return res;
        }
        ++added;
        break;
      }

      // Partial step: drop the blocking constraint and try again with the same p.
      x += t * ws.z;
      s += t * ztn;
      ws.flags[ws.active[static_cast<std::size_t>(drop)]] = 0;
      ws.active.erase(ws.active.begin() + drop);
      ws.u.erase(ws.u.begin() + drop);
      for (Eigen::Index col = drop; col + 1 < q; ++col) ws.r.col(col) = ws.r.col(col + 1);
      ws.r.col(q - 1).setZero();
      for (Eigen::Index j = drop; j + 1 < q; ++j) {
        if (ws.r(j + 1, j) == 0.0) continue;
        const double rho = std::sqrt(ws.r(j + 1, j) * ws.r(j + 1, j) + ws.r(j, j) * ws.r(j, j));
        const double cs = ws.r(j, j) / rho, sn = ws.r(j + 1, j) / rho;
        for (Eigen::Index col = j; col + 1 < q; ++col) {
          const double a = ws.r(j, col), b = ws.r(j + 1, col);
          ws.r(j, col) = cs * a + sn * b;
          ws.r(j + 1, col) = cs * b - sn * a;
        }
        for (Eigen::Index i = 0; i < k; ++i) {
          const double a = ws.j(i, j), b = ws.j(i, j + 1);
          ws.j(i, j) = sn * b + cs * a;
          ws.j(i, j + 1) = cs * b - sn * a;
        }
      }
      --q;
    }
  }
}

}  // namespace vistrel

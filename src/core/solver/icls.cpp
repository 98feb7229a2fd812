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

// y -= a x over n entries (a column update of the back substitution).
__attribute__((target_clones("arch=x86-64-v3", "default"))) void icls_sub_scaled(
    double* __restrict y, const double* __restrict x, double a, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) y[i] -= x[i] * a;
}

// The plane rotation of two columns: (a, b) <- (s b + c a, c b - s a).
__attribute__((target_clones("arch=x86-64-v3", "default"))) void icls_rotate(
    double* __restrict a, double* __restrict b, double c, double s, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double ai = a[i], bi = b[i];
    a[i] = s * bi + c * ai;
    b[i] = c * bi - s * ai;
  }
}

// d[j] = J[:, j] . n for the K columns of a column-major K x K matrix (four partial sums per column).
__attribute__((target_clones("arch=x86-64-v3", "default"))) void icls_column_dots(
    const double* __restrict j, std::ptrdiff_t k, const double* __restrict n, double* __restrict d) {
  for (std::ptrdiff_t col = 0; col < k; ++col) {
    const double* a = j + col * k;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::ptrdiff_t i = 0;
    for (; i + 4 <= k; i += 4) {
      s0 += a[i] * n[i];
      s1 += a[i + 1] * n[i + 1];
      s2 += a[i + 2] * n[i + 2];
      s3 += a[i + 3] * n[i + 3];
    }
    for (; i < k; ++i) s0 += a[i] * n[i];
    d[col] = (s0 + s1) + (s2 + s3);
  }
}

// The first index of the smallest value (NaN never wins); m when all are NaN or +inf. Four
// interleaved scans keep the comparison chains short.
std::size_t icls_argmin(const double* v, std::size_t m, double& best) {
  double b[4] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  std::size_t a[4] = {m, m, m, m};
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4)
    for (std::size_t l = 0; l < 4; ++l)
      if (v[i + l] < b[l]) {
        b[l] = v[i + l];
        a[l] = i + l;
      }
  for (; i < m; ++i)
    if (v[i] < b[0]) {
      b[0] = v[i];
      a[0] = i;
    }
  std::size_t arg = m;
  best = std::numeric_limits<double>::infinity();
  for (std::size_t l = 0; l < 4; ++l)
    if (a[l] < m && (b[l] < best || (b[l] == best && a[l] < arg))) {
      best = b[l];
      arg = a[l];
    }
  return arg;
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
  w.cn = Eigen::VectorXd::Zero(ki);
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
  if (ws.j.rows() != k || ws.j.cols() != k || ws.flags.size() != m_ || static_cast<std::size_t>(ws.cx.size()) != m_ ||
      ws.cn.size() != k)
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
      double* cx = ws.cx.data();
      for (std::size_t a : ws.active) cx[a] = kInf;  // active constraints are not candidates
      double best = kInf;
      const std::size_t arg = icls_argmin(cx, m_, best);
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
    ws.cn = c.row(static_cast<Eigen::Index>(p)).transpose();
    const Eigen::VectorXd& n = ws.cn;
    // The multiplier of p grows with every step taken towards it, partial steps included.
    double u_new = 0.0;

    for (;;) {
      // Step direction.
      icls_column_dots(ws.j.data(), k, n.data(), ws.d.data());
      icls_constraint_values(ws.j.data() + q * k, k, k - q, ws.d.data() + q, ws.z.data());  // z = J2 d2
      // r = R^-1 d[0..q) by back substitution, column by column (contiguous in R).
      for (Eigen::Index i = 0; i < q; ++i) ws.rv[i] = ws.d[i];
      for (Eigen::Index i = q - 1; i >= 0; --i) {
        const double v = ws.rv[i] / ws.r(i, i);
        ws.rv[i] = v;
        icls_sub_scaled(ws.rv.data(), ws.r.col(i).data(), v, i);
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
          icls_rotate(ws.j.col(j - 1).data(), ws.j.col(j).data(), cs, sn, k);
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
        icls_rotate(ws.j.col(j).data(), ws.j.col(j + 1).data(), cs, sn, k);
      }
      --q;
    }
  }
}

}  // namespace vistrel

// Cholesky factorisation with a strict positive-definiteness test, shared by the solvers.
#pragma once

#include <optional>

#include <Eigen/Core>

namespace vistrel {

// The lower factor L of m = L L^T (strict upper part zero), or nullopt when a pivot is not positive
// (or is lost in rounding: below K * eps times its own diagonal entry).
std::optional<Eigen::MatrixXd> cholesky_lower(const Eigen::MatrixXd& m);

// Solves L L^T x = b in place.
void cholesky_solve_in_place(const Eigen::MatrixXd& l, Eigen::Ref<Eigen::VectorXd> b);

}  // namespace vistrel

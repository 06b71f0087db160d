/*
 * Finds the principal values, and if asked the axes, of a symmetric tensor by copying it into a
 * full 3×3 matrix and running Eigen's self-adjoint solver on it.
 */
#include "models/damage/principal.hpp"

#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>

#include "base/error.hpp"

namespace pym {
namespace {

Eigen::Matrix3d matrix_of(const Sym6& t) {
  Eigen::Matrix3d m;
  // The off-diagonal entries are stored as yz, xz, xy, so t[5] belongs at row 0, column 1 and t[3]
  // at row 1, column 2.
  m << t[0], t[5], t[4], t[5], t[1], t[3], t[4], t[3], t[2];
  return m;
}

bool finite(const Sym6& t) {
  for (double v : t)
    if (!std::isfinite(v)) return false;
  return true;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// A non-finite entry gives NaN values (and axes): the eigen-solver is only run on finite tensors.
std::array<double, 3> principal_values(const Sym6& t) {
  // Returning NaN instead of failing lets the caller carry a non-finite strain through to its
  // result, and keeps the convergence assertion for finite input.
  if (!finite(t)) return {kNaN, kNaN, kNaN};
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  solver.compute(matrix_of(t), Eigen::EigenvaluesOnly);
  PYM_ASSERT(solver.info() == Eigen::Success, "principal_values: the symmetric eigen-solver did not converge");
  const Eigen::Vector3d& v = solver.eigenvalues();
  return {v[0], v[1], v[2]};
}

PrincipalAxes principal_axes(const Sym6& t) {
  if (!finite(t)) {
    PrincipalAxes nan;
    nan.values.fill(kNaN);
    nan.vectors.fill(kNaN);
    return nan;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  solver.compute(matrix_of(t), Eigen::ComputeEigenvectors);
  PYM_ASSERT(solver.info() == Eigen::Success, "principal_axes: the symmetric eigen-solver did not converge");
  PrincipalAxes out;
  for (int k = 0; k < 3; ++k) {
    out.values[static_cast<std::size_t>(k)] = solver.eigenvalues()[k];
    // Eigen keeps eigenvector k in column k, while PrincipalAxes stores it contiguously, so
    // component i goes to entry 3k + i. The sign of a vector is arbitrary.
    for (int i = 0; i < 3; ++i) out.vectors[static_cast<std::size_t>(3 * k + i)] = solver.eigenvectors()(i, k);
  }
  return out;
}

}  // namespace pym

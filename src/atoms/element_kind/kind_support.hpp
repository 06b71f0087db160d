// Code shared by the kind files: containment and clamping of the reference shapes, the Gauss
// constants, the rules several kinds share, and the one-dimensional quadratic Lagrange basis.
#pragma once
#include <cmath>

#include "atoms/element_kind/element_kind.hpp"

namespace pym::kinds {

inline constexpr double kG = 0.5773502691896258;        // 1/sqrt(3)
inline constexpr double kB = 0.7745966692414834;        // sqrt(3/5)
inline constexpr double kW3Outer = 0.5555555555555556;  // 5/9
inline constexpr double kW3Mid = 0.8888888888888888;    // 8/9
inline constexpr double kThird = 1.0 / 3.0;
inline constexpr double kSixth = 1.0 / 6.0;

// Three-point Gauss-Legendre nodes and weights on [-1, 1], in order.
inline constexpr double kGauss3[3] = {-kB, 0.0, kB};
inline constexpr double kGauss3W[3] = {kW3Outer, kW3Mid, kW3Outer};

// Builds a rule once, on first use; concurrent first callers wait for it.
template <GaussRule (*Build)()>
const GaussRule& built_once() {
  static const GaussRule rule = Build();
  return rule;
}

// Containment, tolerance widening every side; NaN compares false and so lands outside.
inline bool never_contains(const double*, double) { return false; }
inline bool segment_contains(const double* x, double tol) { return -1.0 - tol <= x[0] && x[0] <= 1.0 + tol; }
inline bool square_contains(const double* x, double tol) {
  return segment_contains(x, tol) && segment_contains(x + 1, tol);
}
inline bool cube_contains(const double* x, double tol) {
  return segment_contains(x, tol) && segment_contains(x + 1, tol) && segment_contains(x + 2, tol);
}
inline bool triangle_contains(const double* x, double tol) {
  return x[0] >= -tol && x[1] >= -tol && x[0] + x[1] <= 1.0 + tol;
}
inline bool tetra_contains(const double* x, double tol) {
  return x[0] >= -tol && x[1] >= -tol && x[2] >= -tol && (x[0] + x[1]) + x[2] <= 1.0 + tol;
}
inline bool wedge_contains(const double* x, double tol) {
  return triangle_contains(x, tol) && -tol <= x[2] && x[2] <= 1.0 + tol;
}
inline bool pyramid_contains(const double* x, double tol) {
  return -tol <= x[2] && x[2] <= 1.0 + tol && std::fabs(x[0]) <= (1.0 - x[2]) + tol &&
         std::fabs(x[1]) <= (1.0 - x[2]) + tol;
}

// Clamping onto the reference shape.
inline void keep_point(double*) {}
inline void clamp_unit(double& c) { c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c); }
inline void clamp_segment(double* x) { clamp_unit(x[0]); }
inline void clamp_square(double* x) {
  clamp_unit(x[0]);
  clamp_unit(x[1]);
}
void clamp_triangle(double* x);

// l(-1, t), l(0, t), l(1, t) at v[0..2] and their derivatives at d[0..2].
inline void lagrange2(double t, double* v, double* d) {
  v[0] = t * (t - 1.0) / 2.0;
  v[1] = 1.0 - t * t;
  v[2] = t * (t + 1.0) / 2.0;
  d[0] = t - 0.5;
  d[1] = -2.0 * t;
  d[2] = t + 0.5;
}

// Rules shared by several kinds, each built once.
const GaussRule& empty_rule();          // no point
const GaussRule& point_rule();          // one point without coordinate, weight 0
const GaussRule& segment_reduced_rule();
const GaussRule& triangle_reduced_rule();
const GaussRule& square_reduced_rule();
const GaussRule& tetra_reduced_rule();
const GaussRule& wedge_reduced_rule();
const GaussRule& pyramid_reduced_rule();
const GaussRule& cube_reduced_rule();
const GaussRule& triangle6_rule();      // six points of degree 4 (TRI6, PENTA15 factor)
const GaussRule& square3x3_rule();      // QUA8, QUA9
const GaussRule& cube3x3x3_rule();      // HEX20, HEX27

}  // namespace pym::kinds

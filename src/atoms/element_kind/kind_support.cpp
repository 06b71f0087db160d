/*
 * Builds the quadrature rules that several element kinds share and projects points onto the
 * reference triangle. Each builder lists point coordinates flat, one point after another, with a
 * parallel list of weights and the number of coordinates per point. The public accessors wrap a
 * builder in built_once, so a rule is computed on the first request and every later caller gets a
 * reference to the same object.
 */
#include "atoms/element_kind/kind_support.hpp"

#include <algorithm>

namespace pym::kinds {

// Negative coordinates go to 0 first, then the excess over x + y = 1 is split evenly. (0.8, 0.6)
// has excess 0.4 and becomes (0.6, 0.4).
void clamp_triangle(double* x) {
  x[0] = std::max(x[0], 0.0);
  x[1] = std::max(x[1], 0.0);
  const double s = x[0] + x[1] - 1.0;
  if (s > 0.0) {
    x[0] = std::max(x[0] - 0.5 * s, 0.0);
    x[1] = std::max(x[1] - 0.5 * s, 0.0);
  }
  // The even split can push a coordinate below 0, where it is cut off, leaving the sum too large.
  // (2, 0) becomes (1.5, 0) above, and dividing by 1.5 brings it to (1, 0).
  const double t = x[0] + x[1];
  if (t > 1.0) {
    x[0] = x[0] / t;
    x[1] = x[1] / t;
  }
}

namespace {

GaussRule one_point(std::vector<double> xi, double w) {
  // The size is taken before xi is moved from; read afterwards, it would no longer give the
  // dimension.
  const std::size_t dim = xi.size();
  return GaussRule{std::move(xi), {w}, dim};
}

GaussRule build_empty() { return GaussRule{{}, {}, 0}; }
GaussRule build_point() { return one_point({}, 0.0); }
// In this and the following one-point rules the point is the shape's centroid and the weight its
// measure, which integrates linear functions exactly.
GaussRule build_segment_reduced() { return one_point({0.0}, 2.0); }
GaussRule build_triangle_reduced() { return one_point({kThird, kThird}, 0.5); }
GaussRule build_square_reduced() { return one_point({0.0, 0.0}, 4.0); }
GaussRule build_tetra_reduced() { return one_point({0.25, 0.25, 0.25}, kSixth); }
GaussRule build_wedge_reduced() { return one_point({kThird, kThird, 0.5}, 0.5); }
GaussRule build_pyramid_reduced() { return one_point({0.0, 0.0, 0.25}, 4.0 / 3.0); }
GaussRule build_cube_reduced() { return one_point({0.0, 0.0, 0.0}, 8.0); }

// Two orbits (a, a), (1 - 2a, a), (a, 1 - 2a); the orbit of the larger weight first.
GaussRule build_triangle6() {
  constexpr double a1 = 0.445948490915965, c1 = 0.10810301816807, w1 = 0.1116907948390055;
  constexpr double a2 = 0.091576213509771, c2 = 0.816847572980458, w2 = 0.054975871827661;
  return GaussRule{{a1, a1, c1, a1, a1, c1, a2, a2, c2, a2, a2, c2}, {w1, w1, w1, w2, w2, w2}, 2};
}

// 3 x 3 Gauss-Legendre product, xi fastest.
GaussRule build_square3x3() {
  GaussRule r{{}, {}, 2};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      // Point i + 3j gets its coordinates and its weight in the same pass, which keeps the two
      // lists aligned. Point 5 (i = 2, j = 1) is (kB, 0) with weight 5/9 * 8/9 = 40/81.
      r.points.insert(r.points.end(), {kGauss3[i], kGauss3[j]});
      r.weights.push_back(kGauss3W[i] * kGauss3W[j]);
    }
  return r;
}

// 3 x 3 x 3 product, xi fastest then eta then zeta; weights (w(xi) w(eta)) w(zeta).
GaussRule build_cube3x3x3() {
  GaussRule r{{}, {}, 3};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        r.points.insert(r.points.end(), {kGauss3[i], kGauss3[j], kGauss3[k]});
        r.weights.push_back((kGauss3W[i] * kGauss3W[j]) * kGauss3W[k]);
      }
  return r;
}

}  // namespace

// The builder is the template argument, so each accessor has its own static rule, and the returned
// reference can be kept.
const GaussRule& empty_rule() { return built_once<build_empty>(); }
const GaussRule& point_rule() { return built_once<build_point>(); }
const GaussRule& segment_reduced_rule() { return built_once<build_segment_reduced>(); }
const GaussRule& triangle_reduced_rule() { return built_once<build_triangle_reduced>(); }
const GaussRule& square_reduced_rule() { return built_once<build_square_reduced>(); }
const GaussRule& tetra_reduced_rule() { return built_once<build_tetra_reduced>(); }
const GaussRule& wedge_reduced_rule() { return built_once<build_wedge_reduced>(); }
const GaussRule& pyramid_reduced_rule() { return built_once<build_pyramid_reduced>(); }
const GaussRule& cube_reduced_rule() { return built_once<build_cube_reduced>(); }
const GaussRule& triangle6_rule() { return built_once<build_triangle6>(); }
const GaussRule& square3x3_rule() { return built_once<build_square3x3>(); }
const GaussRule& cube3x3x3_rule() { return built_once<build_cube3x3x3>(); }

}  // namespace pym::kinds

// PYRA5: pyramid with base [-1, 1]^2 at zeta = 0 and apex (0, 0, 1); rational shape functions.
#include "atoms/element_kind/kind_support.hpp"

namespace pym {
namespace {

constexpr double kNodes[] = {-1.0, -1.0, 0.0, 1.0, -1.0, 0.0, 1.0, 1.0, 0.0, -1.0, 1.0, 0.0, 0.0, 0.0, 1.0};
constexpr double kCentroid[] = {0.0, 0.0, 0.25};
constexpr LocalIndex kIdentity[] = {0, 1, 2, 3, 4};
constexpr LocalIndex kReversed[] = {0, 3, 2, 1, 4};
constexpr Edge kEdges[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 4}, {1, 4}, {2, 4}, {3, 4}};
constexpr LocalIndex kSideNodes[] = {0, 3, 2, 1, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
constexpr Side kSides[] = {{std::span(kSideNodes).subspan(0, 4), ElementType::QUA4},
                           {std::span(kSideNodes).subspan(4, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(7, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(10, 3), ElementType::TRI3},
                           {std::span(kSideNodes).subspan(13, 3), ElementType::TRI3}};

constexpr double kXs[] = {-1.0, 1.0, 1.0, -1.0};
constexpr double kYs[] = {-1.0, -1.0, 1.0, 1.0};

// At or above this height left under the apex, a point is the apex.
constexpr double kApexGap = 1e-12;

void values(const double* x, double* n) {
  const double t = 1.0 - x[2];
  if (t <= kApexGap) {
    n[0] = n[1] = n[2] = n[3] = 0.0;
    n[4] = 1.0;
    return;
  }
  const double u = x[0] / t, v = x[1] / t;
  for (int i = 0; i < 4; ++i) n[i] = (t / 4.0) * (1.0 + kXs[i] * u) * (1.0 + kYs[i] * v);
  n[4] = x[2];
}

// At the apex the xi and eta derivatives have no limit; the on-axis limit rows
// (xi_i/4, eta_i/4, -1/4) keep the Jacobian regular there.
void derivatives(const double* x, double* d) {
  const double t = 1.0 - x[2];
  if (t <= kApexGap) {
    for (int i = 0; i < 4; ++i) {
      d[3 * i] = kXs[i] / 4.0;
      d[3 * i + 1] = kYs[i] / 4.0;
      d[3 * i + 2] = -0.25;
    }
  } else {
    const double s = x[0], r = x[1];
    for (int i = 0; i < 4; ++i) {
      const double a = kXs[i], b = kYs[i];
      d[3 * i] = a * (t + b * r) / (4.0 * t);
      d[3 * i + 1] = b * (t + a * s) / (4.0 * t);
      d[3 * i + 2] = -(1.0 - a * b * s * r / (t * t)) / 4.0;
    }
  }
  d[12] = 0.0;
  d[13] = 0.0;
  d[14] = 1.0;
}

// Conical product: two-point Gauss in xi and eta scaled by the height left, times the
// two-point rule for the weight (1 - zeta)^2 on [0, 1]. Sign of xi outer, then eta, then zeta.
GaussRule build_rule() {
  constexpr double z[2] = {0.12251482265544134, 0.5441518440112253};
  constexpr double r[2] = {0.5066163033497875, 0.26318405556971364};
  constexpr double w[2] = {0.23254745125350787, 0.10078588207982545};
  GaussRule rule{{}, {}, 3};
  for (double sx : {-1.0, 1.0})
    for (double sy : {-1.0, 1.0})
      for (int k = 0; k < 2; ++k) {
        rule.points.insert(rule.points.end(), {sx * r[k], sy * r[k], z[k]});
        rule.weights.push_back(w[k]);
      }
  return rule;
}

}  // namespace

extern constinit const ElementKind kPyra5Kind{ElementKind::Table{
    .type = ElementType::PYRA5,
    .node_count = 5,
    .corner_count = 5,
    .dimension = 3,
    .degree_code = 0,
    .linear_kind = kNoElementType,
    .quadratic_kind = kNoElementType,
    .vtk_cell_type = 14,
    .gmsh_type = 7,
    .reference_measure = 4.0 / 3.0,
    .reference_nodes = kNodes,
    .reference_centroid = kCentroid,
    .reversed_order = kReversed,
    .gmsh_node_order = kIdentity,
    .med_node_order = kReversed,
    .sides = kSides,
    .edges = kEdges,
    .subdivisions = {},
    .values = values,
    .derivatives = derivatives,
    .contains = kinds::pyramid_contains,
    .clamp = kinds::keep_point,
    .full_rule = kinds::built_once<build_rule>,
    .reduced_rule = kinds::pyramid_reduced_rule,
}};

}  // namespace pym

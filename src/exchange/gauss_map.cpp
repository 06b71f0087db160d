/*
 * Carries a kind's default Gauss rule onto an external reference element and finds which external
 * points correspond to it. Everything rests on fit, which validates the external nodes, derives
 * the affine map from the corners and then tests it on every node. map_rule sends the default
 * rule's points through that map and scales the weights; gauss_rule_to_external returns the
 * outcome, while match_gauss_points compares it with a caller's rule. The map keeps the scale of
 * the external element, so position tolerances in fitting and matching are the same.
 */
#include "exchange/gauss_map.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/finite.hpp"

namespace pym {

namespace {

// Multiplied by the map's scale for positions and by the largest mapped weight for weights, so it
// is not used as an absolute tolerance.
constexpr double kRelative = 1e-8;

std::string name_of(ElementType t) { return std::string(element_type_name(t)); }

const char* order_display(NodeOrder o) {
  switch (o) {
    case NodeOrder::Pymavlor: return "Pymavlor";
    case NodeOrder::Gmsh: return "Gmsh";
    case NodeOrder::Med: return "Med";
  }
  return "?";
}

// Inverse of an n × n matrix (n ≤ 4) by Gauss-Jordan elimination with partial pivoting; false
// when a pivot is exactly zero.
bool invert(std::vector<double>& a, std::size_t n) {
  std::vector<double> inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
    if (a[pivot * n + col] == 0.0) return false;
    if (pivot != col) {
      for (std::size_t k = 0; k < n; ++k) {
        std::swap(a[col * n + k], a[pivot * n + k]);
        std::swap(inv[col * n + k], inv[pivot * n + k]);
      }
    }
    // Copied because the loop divides the pivot entry itself by p; reading it in place would leave
    // the later columns divided by 1.
    const double p = a[col * n + col];
    for (std::size_t k = 0; k < n; ++k) {
      a[col * n + k] /= p;
      inv[col * n + k] /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      // Copied for the same reason: the subtraction clears this entry when k reaches col, and
      // later columns still need the factor.
      const double f = a[r * n + col];
      if (f == 0.0) continue;
      for (std::size_t k = 0; k < n; ++k) {
        a[r * n + k] -= f * a[col * n + k];
        inv[r * n + k] -= f * inv[col * n + k];
      }
    }
  }
  // The argument receives the inverse only on success; after a false return it holds a partly
  // reduced matrix.
  a = std::move(inv);
  return true;
}

// Entries are packed d to a row, so a 2 × 2 matrix occupies l[0] to l[3], not the corner of a 3 ×
// 3 one.
double determinant(const std::array<double, 9>& l, std::size_t d) {
  if (d == 1) return l[0];
  if (d == 2) return l[0] * l[3] - l[1] * l[2];
  return l[0] * (l[4] * l[8] - l[5] * l[7]) - l[1] * (l[3] * l[8] - l[5] * l[6]) + l[2] * (l[3] * l[7] - l[4] * l[6]);
}

}  // namespace

ExternalLengths external_lengths(ElementType type) {
  const ElementKind& kind = element_kind(type);
  const std::size_t d = kind.dimension();
  return {kind.node_count() * d, kind.gauss_rule().size(), d};
}

void check_reference_length(ElementType type, std::size_t values) {
  const ElementKind& kind = element_kind(type);
  const std::string t = name_of(type);
  const std::size_t d = kind.dimension();
  const std::size_t n = kind.node_count();
  // Tested before the length, since with d = 0 an empty list would satisfy values == n * d.
  if (d == 0) fail(t + ": no reference element to map");
  if (values != n * d) {
    fail(t + ": the reference element holds " + std::to_string(n) + " nodes of " + std::to_string(d) +
         " coordinates, got " + std::to_string(values) + " values");
  }
}

void check_rule_lengths(ElementType type, std::size_t xi_values, std::size_t weights) {
  const ExternalLengths l = external_lengths(type);
  const std::string t = name_of(type);
  if (weights != l.points) {
    fail(t + ": the external rule has " + std::to_string(weights) + " point(s), pymavlor's has " +
         std::to_string(l.points));
  }
  // The weight count is already right here, so the message can quote it as the point count. For
  // example, 3 points in 2 dimensions take 6 values.
  if (xi_values != l.points * l.dim) {
    fail(t + ": the external rule has " + std::to_string(weights) + " point(s) but " + std::to_string(xi_values) +
         " coordinate value(s); its points take " + std::to_string(l.points * l.dim) + " (" + std::to_string(l.dim) +
         " per point)");
  }
}

ExternalReferenceMap ExternalReferenceMap::fit(ElementType type, NodeOrder order, std::span<const double> ref_nodes) {
  check_reference_length(type, ref_nodes.size());
  const ElementKind& kind = element_kind(type);
  const std::string t = name_of(type);
  const std::size_t d = kind.dimension();
  const std::size_t n = kind.node_count();
  // A NaN would otherwise slip through: it makes the comparison with tol below false, which reads
  // as a node in its place.
  if (!all_finite(ref_nodes)) fail(t + ": the external reference element holds a value that is not a finite number");
  // perm[k] is the position in ref_nodes of the module's node k.
  const auto perm = element_kind_table_slice(order, type);
  const std::size_t c = kind.corner_count();
  // Each external coordinate has d linear coefficients and one constant, hence at most 4 unknowns,
  // the size of row.
  const std::size_t w = d + 1;
  // Normal equations of the least-squares affine fit over the corners.
  std::vector<double> mtm(w * w, 0.0);
  std::vector<double> mtb(w * d, 0.0);
  for (std::size_t k = 0; k < c; ++k) {
    double row[4];
    const auto x = kind.reference_node(k);
    for (std::size_t j = 0; j < d; ++j) row[j] = x[j];
    row[d] = 1.0;
    for (std::size_t i = 0; i < w; ++i) {
      for (std::size_t j = 0; j < w; ++j) mtm[i * w + j] += row[i] * row[j];
      for (std::size_t j = 0; j < d; ++j) mtb[i * d + j] += row[i] * ref_nodes[perm[k] * d + j];
    }
  }
  if (!invert(mtm, w)) fail(t + ": degenerate external reference element");
  ExternalReferenceMap m;
  m.dim = d;
  // The solution C is the inverse times mtb. With corners -1 and 1 sent to 0 and 1, mtm is diag(2,
  // 2) and mtb is (1, 1), giving y = 0.5 x + 0.5.
  for (std::size_t r = 0; r < w; ++r) {
    for (std::size_t j = 0; j < d; ++j) {
      double v = 0.0;
      for (std::size_t k = 0; k < w; ++k) v += mtm[r * w + k] * mtb[k * d + j];
      // Row r of C: L[j][r] for r < d, t[j] for r = d.
      if (r < d) {
        m.linear[j * d + r] = v;
      } else {
        m.translation[j] = v;
      }
    }
  }
  m.det = determinant(m.linear, d);
  // scale starts at 1, so tol is at least 1e-8; a largest coordinate of 200 raises it to 2e-6.
  for (double v : ref_nodes) m.scale = std::max(m.scale, std::fabs(v));
  const double tol = m.scale * kRelative;
  double y[3];
  // Corners are tested again along with the other nodes, because with more than d + 1 corners the
  // least-squares fit need not pass through them.
  for (std::size_t k = 0; k < n; ++k) {
    m.apply(kind.reference_node(k).data(), y);
    for (std::size_t i = 0; i < d; ++i) {
      if (std::fabs(y[i] - ref_nodes[perm[k] * d + i]) > tol) {
        fail(t + ": the external reference element is not an affine image of pymavlor's (node " + std::to_string(k) +
             " does not land where the " + order_display(order) + " numbering puts it)");
      }
    }
  }
  return m;
}

// x and y must not overlap: y[i] is written while later rows still read all of x.
void ExternalReferenceMap::apply(const double* x, double* y) const {
  for (std::size_t i = 0; i < dim; ++i) {
    double v = translation[i];
    for (std::size_t j = 0; j < dim; ++j) v += linear[i * dim + j] * x[j];
    y[i] = v;
  }
}

// type must be the kind given to fit, as dim comes from the map but the points come from type.
std::pair<std::vector<double>, std::vector<double>> ExternalReferenceMap::map_rule(ElementType type) const {
  const GaussRule& rule = element_kind(type).gauss_rule();
  std::vector<double> points(rule.size() * dim);
  std::vector<double> weights(rule.size());
  for (std::size_t p = 0; p < rule.size(); ++p) {
    apply(rule.point(p).data(), points.data() + p * dim);
    // The absolute value keeps the weights' signs when the external element is mirrored and det is
    // negative.
    weights[p] = rule.weights[p] * std::fabs(det);
  }
  return {std::move(points), std::move(weights)};
}

std::pair<std::vector<double>, std::vector<double>> gauss_rule_to_external(ElementType type, NodeOrder order,
                                                                           std::span<const double> ref_nodes) {
  return ExternalReferenceMap::fit(type, order, ref_nodes).map_rule(type);
}

std::vector<std::size_t> match_gauss_points(ElementType type, NodeOrder order, std::span<const double> ref_nodes,
                                            std::span<const double> xi, std::span<const double> weights) {
  const ExternalReferenceMap map = ExternalReferenceMap::fit(type, order, ref_nodes);
  const auto [points, w] = map.map_rule(type);
  const std::string t = name_of(type);
  const std::size_t d = map.dim;
  const std::size_t m = w.size();
  // Must precede the search, which indexes xi and weights by the module's own point count.
  check_rule_lengths(type, xi.size(), weights.size());
  if (!all_finite(xi) || !all_finite(weights)) fail(t + ": the external rule holds a value that is not a finite number");
  const double position_tol = map.scale * kRelative;
  // Starts above zero so that largest stays positive even if every mapped weight is zero.
  double largest = 2.2250738585072014e-308;
  for (double v : w) largest = std::max(largest, std::fabs(v));
  const double weight_tol = largest * kRelative;
  std::vector<std::size_t> out(m);
  for (std::size_t p = 0; p < m; ++p) {
    bool found = false;
    for (std::size_t j = 0; j < m && !found; ++j) {
      bool near = true;
      for (std::size_t i = 0; i < d && near; ++i) near = std::fabs(xi[j * d + i] - points[p * d + i]) <= position_tol;
      if (!near) continue;
      // A point at the right position with the wrong weight ends the search, leaving p unmatched.
      // With a largest weight of 0.5, the allowed difference is 5e-9.
      if (!(std::fabs(weights[j] - w[p]) <= weight_tol)) break;
      out[p] = j;
      found = true;
    }
    if (!found) {
      fail(t + ": Gauss point " + std::to_string(p) +
           " of pymavlor's rule has no counterpart in the external rule (not the same quadrature)");
    }
  }
  return out;
}

}  // namespace pym

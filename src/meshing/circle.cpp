/*
 * Places points along a segment, an arc or a full circle and joins neighbours by cells. Each
 * generator checks its arguments, fills a flat array of positions (dim values per point), then
 * hands build a callback that writes the connectivity once the id of the first new node is known.
 * line and arc keep their two end nodes and add only the points between them, while circle adds
 * its whole ring and leaves the center out of the cells. arc and circle compute in 3-D, with z = 0
 * for 2-D input, and store the first dim components.
 */
#include "meshing/circle.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/quadratic.hpp"

namespace pym::mesh_ops {

namespace {

void check_kind(const char* op, ElementType type) {
  if (type != ElementType::SEG2 && type != ElementType::SEG3) {
    fail(std::string(op) + ": unsupported element type " + std::string(element_type_name(type)) +
         " (expected SEG2 or SEG3)");
  }
}

// The SEG2 cells on the new nodes, the new nodes released to them, then SEG3 when asked.
Mesh build(const CoordsHandle& coords, std::span<const double> positions,
           const std::function<std::vector<std::uint32_t>(std::uint32_t first)>& cells, ElementType type) {
  // The callback always writes two ids per cell; the requested type matters only afterwards, when
  // SEG3 sends the finished SEG2 mesh through to_quadratic.
  Mesh seg2 = Mesh::from_sub(commit_cells(coords, positions, ElementType::SEG2, cells));
  if (type == ElementType::SEG3) return to_quadratic(seg2);
  return seg2;
}

// Open chains from a to b: node k is a for k = 0, b for k = n, first + k − 1 otherwise.
std::vector<std::uint32_t> chain(std::uint32_t a, std::uint32_t b, std::uint64_t n, std::uint32_t first) {
  // With a = 7, b = 9, n = 3 and first = 20 the result is 7 20, 20 21, 21 9. For n = 1 it is just
  // a b and first goes unused.
  std::vector<std::uint32_t> conn;
  conn.reserve(2 * n);
  const auto node = [&](std::uint64_t k) {
    return k == 0 ? a : k == n ? b : static_cast<std::uint32_t>(first + k - 1);
  };
  for (std::uint64_t i = 0; i < n; ++i) {
    conn.push_back(node(i));
    conn.push_back(node(i + 1));
  }
  return conn;
}

std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const std::array<double, 3>& a) { return std::sqrt(dot(a, a)); }
// Needs at least two components, which arc and circle ensure by checking the dimension beforehand.
std::array<double, 3> padded(const std::vector<double>& p) { return {p[0], p[1], p.size() > 2 ? p[2] : 0.0}; }

}  // namespace

Mesh line(const Node& a, const Node& b, std::uint64_t n_elems, ElementType element_type) {
  check_kind("line", element_type);
  if (n_elems == 0) fail("line: n_elems must be ≥ 1");
  // The cells mix the ids of a and b with those of the new nodes, so all must index the same
  // Coords.
  if (!a.coords().same(b.coords())) fail("line: nodes belong to different Coords");
  const std::vector<double> pa = a.position(), pb = b.position();
  if (pa.size() != pb.size()) fail("line: nodes have incompatible dimensions");
  // The zero check above keeps n_elems − 1 from wrapping around. One element needs no new node:
  // the single cell joins a to b.
  const std::size_t fresh = checked_node_count("line", a.coords(), n_elems - 1), dim = pa.size();
  std::vector<double> positions(fresh * dim);
  for (std::size_t i = 1; i <= fresh; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n_elems);
    for (std::size_t d = 0; d < dim; ++d) positions[(i - 1) * dim + d] = pa[d] + (pb[d] - pa[d]) * t;
  }
  return build(a.coords(), positions, [&](std::uint32_t first) { return chain(a.id(), b.id(), n_elems, first); },
               element_type);
}

Mesh arc(const Node& a, const Node& center, const Node& b, std::uint64_t n_elems, ElementType element_type) {
  check_kind("arc", element_type);
  if (n_elems == 0) fail("arc: n_elems must be ≥ 1");
  if (!a.coords().same(center.coords()) || !a.coords().same(b.coords())) {
    fail("arc: nodeA, center and nodeB belong to different Coords");
  }
  const std::vector<double> pa = a.position(), pc = center.position(), pb = b.position();
  if (pa.size() != pc.size() || pa.size() != pb.size()) fail("arc: nodes have incompatible dimensions");
  const std::size_t dim = pa.size();
  if (dim != 2 && dim != 3) fail("arc: node dimension must be 2 or 3");
  const std::array<double, 3> c3 = padded(pc), a3 = padded(pa), b3 = padded(pb);
  const std::array<double, 3> va = {a3[0] - c3[0], a3[1] - c3[1], a3[2] - c3[2]};
  const std::array<double, 3> vb = {b3[0] - c3[0], b3[1] - c3[1], b3[2] - c3[2]};
  const double ra = norm(va), rb = norm(vb);
  // An absolute limit, in the units of the coordinates; it also keeps the divisions by ra and rb
  // below away from zero.
  if (ra < 1e-12 || rb < 1e-12) fail("arc: nodeA and nodeB must not coincide with center");
  // The tolerance is relative to the larger radius. New points all use ra, so a tiny mismatch is
  // taken up by the last cell, which ends on b itself.
  if (std::fabs(ra - rb) > 1e-9 * std::max(ra, rb)) {
    fail("arc: nodeA and nodeB are not equidistant from center (radii " + format_number(ra) + " and " +
         format_number(rb) + ")");
  }
  const std::array<double, 3> cn = cross(va, vb);
  const double r = norm(cn);
  // r is ra · rb · sin(angle), so this refuses angles whose sine is below 1e-9: b in the direction
  // of a, but also a half circle, where no single plane is defined.
  if (1e-9 * ra * rb > r) fail("arc: nodeA, center and nodeB are colinear (arc plane is undefined)");
  const std::size_t fresh = checked_node_count("arc", a.coords(), n_elems - 1);
  const std::array<double, 3> n = {cn[0] / r, cn[1] / r, cn[2] / r};
  const std::array<double, 3> e1 = {va[0] / ra, va[1] / ra, va[2] / ra};
  // n and e1 are perpendicular unit vectors, so e2 is one too. As n comes from va × vb, e2 points
  // to b's side and a growing phi runs from a towards b.
  const std::array<double, 3> e2 = cross(n, e1);
  // Rounding can push the quotient just past ±1, where acos would give NaN. For a quarter turn in
  // 3 elements the new points lie at 30° and 60°.
  const double theta = std::acos(std::clamp(dot(va, vb) / (ra * rb), -1.0, 1.0));
  std::vector<double> positions(fresh * dim);
  for (std::size_t i = 1; i <= fresh; ++i) {
    const double phi = static_cast<double>(i) / static_cast<double>(n_elems) * theta;
    const double cs = std::cos(phi), sn = std::sin(phi);
    for (std::size_t d = 0; d < dim; ++d) positions[(i - 1) * dim + d] = c3[d] + ra * (cs * e1[d] + sn * e2[d]);
  }
  return build(a.coords(), positions, [&](std::uint32_t first) { return chain(a.id(), b.id(), n_elems, first); },
               element_type);
}

std::string circle_normal_message(std::size_t length) {
  return "circle: normal must have exactly 3 components, got " + std::to_string(length);
}

Mesh circle(const Node& center, std::span<const double> normal, double radius, std::uint64_t n_elems,
            ElementType element_type) {
  check_kind("circle", element_type);
  // Two elements would give two cells on the same pair of nodes, enclosing nothing.
  if (n_elems < 3) fail("circle: n_elems must be ≥ 3");
  if (radius <= 0) fail("circle: radius must be > 0");
  check_finite("circle", "radius", radius);
  if (normal.size() != 3) fail(circle_normal_message(normal.size()));
  check_finite("circle", "normal", normal);
  const std::vector<double> pc = center.position();
  const std::size_t dim = pc.size();
  if (dim != 2 && dim != 3) fail("circle: node dimension must be 2 or 3");
  // Read only after the size check above, since the span may have any length.
  const std::array<double, 3> nv = {normal[0], normal[1], normal[2]};
  const double len = norm(nv);
  if (len < 1e-15) fail("circle: normal vector must not be zero");
  const std::size_t count = checked_node_count("circle", center.coords(), n_elems);
  const PlaneBasis basis = plane_basis({nv[0] / len, nv[1] / len, nv[2] / len});
  const std::array<double, 3> c3 = padded(pc);
  constexpr double kTwoPi = 6.283185307179586;
  std::vector<double> positions(count * dim);
  for (std::size_t i = 0; i < count; ++i) {
    // i stops at count − 1, so the starting point is not repeated at a full turn: 4 elements give
    // 0°, 90°, 180° and 270°.
    const double theta = (static_cast<double>(i) * kTwoPi) / static_cast<double>(n_elems);
    const double cs = std::cos(theta), sn = std::sin(theta);
    for (std::size_t d = 0; d < dim; ++d) {
      positions[i * dim + d] = (cs * basis.u[d] + sn * basis.v[d]) * radius + c3[d];
    }
  }
  return build(
      center.coords(), positions,
      [&](std::uint32_t first) {
        std::vector<std::uint32_t> conn;
        conn.reserve(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
          conn.push_back(first + static_cast<std::uint32_t>(i));
          // The modulo closes the ring: with first = 10 and count = 4 the last cell is 13 10.
          conn.push_back(first + static_cast<std::uint32_t>((i + 1) % count));
        }
        return conn;
      },
      element_type);
}

PlaneBasis plane_basis(const std::array<double, 3>& n) {
  const double a0 = std::fabs(n[0]), a1 = std::fabs(n[1]), a2 = std::fabs(n[2]);
  std::array<double, 3> e = {0, 0, 0};
  if (a0 <= a1 && a0 <= a2) {
    e[0] = 1;
  } else if (a1 <= a2) {
    e[1] = 1;
  } else {
    e[2] = 1;
  }
  // Removes from e its part along n. The smallest component of a unit vector is at most 1/√3, so
  // what remains has length at least √(2/3) and the division by un is well conditioned. For n =
  // (0, 0, 1), u is (1, 0, 0) and v is (0, 1, 0).
  const double en = dot(e, n);
  std::array<double, 3> u = {e[0] - en * n[0], e[1] - en * n[1], e[2] - en * n[2]};
  const double un = norm(u);
  for (double& x : u) x /= un;
  return {u, cross(n, u)};
}

}  // namespace pym::mesh_ops

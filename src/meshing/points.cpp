/*
 * Selects mesh nodes by measuring their distance to a shape and keeping those within a tolerance.
 * Each shape function first builds a SelectionFrame, which fixes the dimension and tolerance, then
 * checks its arguments against it, reduces the shape to unit vectors and lengths, and hands a
 * small test to select_with. That pass runs the test over the distinct nodes of each submesh and
 * builds the result. The frame has to come first, because the argument checks read its dimension
 * and name. For a mesh without submeshes the arguments are still checked, apart from their
 * lengths, and the result is empty.
 */
#include "meshing/points.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// Distinct node ids of one zone (its cached index) and its registry, under the zone's lock alone.
std::pair<std::shared_ptr<const NodeIndex>, CoordsHandle> candidates(const SubMeshHandle& sub) {
  // The read guard ends with this function, so callers go on to lock the Coords with no zone lock
  // held. The shared pointer keeps the index alive after that.
  auto r = sub.read();
  return {r->node_index(), r->coords()};
}

// Gathers the node indexes of all zones before taking the Coords lock, so the two kinds of lock
// are not nested. A box of 3 by 4 has the diagonal 5 and gives 5e-6.
double tolerance_from_box(const Mesh& mesh) {
  const CoordsHandle coords = mesh.coords();
  std::vector<std::shared_ptr<const NodeIndex>> zones;
  zones.reserve(mesh.size());
  for (const SubMeshHandle& s : mesh.subs()) zones.push_back(candidates(s).first);
  auto c = coords.read();
  const std::size_t dim = c->dim();
  std::vector<double> lo(dim, std::numeric_limits<double>::infinity());
  std::vector<double> hi(dim, -std::numeric_limits<double>::infinity());
  const std::span<const double> pos = c->active_positions();
  for (const auto& zone : zones) {
    for (std::uint32_t id : zone->distinct()) {
      // Checked before the position is read, as an id that is no longer alive has no valid
      // coordinates to widen the box with.
      if (!c->is_alive(id)) fail(node_not_found(id));
      const double* x = pos.data() + std::size_t{id} * dim;
      for (std::size_t k = 0; k < dim; ++k) {
        // Two separate tests rather than an else: the first node has to set both bounds. A NaN
        // coordinate fails both and leaves the box as it was.
        if (x[k] < lo[k]) lo[k] = x[k];
        if (x[k] > hi[k]) hi[k] = x[k];
      }
    }
  }
  double sq = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double d = hi[k] - lo[k];
    // When no node was seen, lo is still +inf and hi -inf, so d is -inf; skipping it gives a
    // tolerance of 0 instead of an infinite one.
    if (std::isfinite(d)) sq += d * d;
  }
  return std::sqrt(sq) * 1e-6;
}

double squared_norm(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return s;
}

// The pass of select_nodes with the test inlined; test(x) reads frame.dim values at x.
template <class Test>
Mesh select_with(const Mesh& mesh, const Test& test) {
  Mesh out;
  for (const SubMeshHandle& sub : mesh.subs()) {
    auto [index, coords] = candidates(sub);
    std::vector<std::uint32_t> selected;
    {
      // The braces around this block release the read lock before poi1_from_ids below, which needs
      // the write lock on the same Coords.
      auto c = coords.read();
      const std::size_t dim = c->dim();
      const double* pos = c->active_positions().data();
      const std::vector<std::uint32_t>& ids = index->distinct();
      // Ranges of ids may be handled by several threads, so test can be called concurrently and
      // must not change shared state unguarded. The shape tests here only read what they capture.
      selected = par::collect_ranges<std::uint32_t>(
          ids.size(), 4096,
          [&](std::size_t first, std::size_t last, std::vector<std::uint32_t>& items, const par::FirstError&) {
            for (std::size_t i = first; i < last; ++i) {
              const std::uint32_t id = ids[i];
              if (!c->is_alive(id)) fail(node_not_found(id));
              if (test(pos + std::size_t{id} * dim)) items.push_back(id);
            }
          });
    }
    out.add_sub(SubMeshHandle::make(SubMesh::poi1_from_ids(std::move(coords), selected)));
  }
  return out;
}

// Axial coordinate t and distance rho to the line through `p` along the unit `u`.
struct AxisPlace {
  double t;
  double rho;
};
// Projects x - p on u for t, then measures what is left over for rho. Both are lengths only if u
// is a unit vector. With p at the origin, u = (0, 0, 1) and x = (3, 4, 2), t is 2 and rho is 5. t
// is negative behind p.
inline AxisPlace axis_place(const double* p, const double* u, const double* x, std::size_t dim) {
  double t = 0.0;
  for (std::size_t k = 0; k < dim; ++k) t += (x[k] - p[k]) * u[k];
  double s = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double d = x[k] - p[k] - t * u[k];
    s += d * d;
  }
  return {t, std::sqrt(s)};
}
inline AxisPlace axis_place(const AxisSegment& a, const double* x, std::size_t dim) {
  return axis_place(a.origin.data(), a.direction.data(), x, dim);
}

inline double distance(const double* x, const double* c, std::size_t dim) {
  double s = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    const double d = x[k] - c[k];
    s += d * d;
  }
  return std::sqrt(s);
}

// Signed distance to the plane through o, positive on the side n points to; n must be a unit
// vector for it to compare with a tolerance.
inline double plane_offset(const double* x, const double* o, const double* n, std::size_t dim) {
  double e = 0.0;
  for (std::size_t k = 0; k < dim; ++k) e += (x[k] - o[k]) * n[k];
  return e;
}

// Distance from x to the centre circle of the tube, found in the half-plane through the axis and
// x. With a major radius of 5, a point at rho 8 and t 4 is sqrt(9 + 16) = 5 away.
inline double torus_distance(const TorusFrame& f, const double* x, std::size_t dim) {
  const AxisPlace a = axis_place(f.center.data(), f.axis.data(), x, dim);
  return std::sqrt((a.rho - f.major_radius) * (a.rho - f.major_radius) + a.t * a.t);
}

// In takes the solid, widened by the tolerance; On takes a band around the surface, reaching to
// both sides of it.
enum class Side { In, On };

// With radius 2 and tolerance 0.1, In keeps distances up to 2.1 and On those from 1.9 to 2.1.
Mesh sphere(const char* name, Side side, const Mesh& mesh, Point center, double radius, Tol tol) {
  const SelectionFrame f = SelectionFrame::make(mesh, tol, name);
  f.check_point(center, "center");
  f.check_radius(radius, "radius");
  const std::vector<double> c(center.begin(), center.end());
  const double t = f.tol;
  const std::size_t dim = f.dim;
  if (side == Side::In)
    return select_with(mesh, [&](const double* x) { return distance(x, c.data(), dim) <= radius + t; });
  return select_with(mesh, [&](const double* x) { return std::abs(distance(x, c.data(), dim) - radius) <= t; });
}

Mesh plane(const char* name, bool below, const Mesh& mesh, Point origin, Point normal, Tol tol) {
  const SelectionFrame f = SelectionFrame::make(mesh, tol, name);
  f.check_point(origin, "origin");
  const std::vector<double> n = f.unit_vector(normal, "normal");
  const std::vector<double> o(origin.begin(), origin.end());
  const double t = f.tol;
  const std::size_t dim = f.dim;
  // The offset has no lower limit: everything on the side away from the normal is kept, along with
  // the plane itself and a layer of t beyond it.
  if (below) return select_with(mesh, [&](const double* x) { return plane_offset(x, o.data(), n.data(), dim) <= t; });
  return select_with(mesh,
                     [&](const double* x) { return std::abs(plane_offset(x, o.data(), n.data(), dim)) <= t; });
}

// The points within tol of the segment's span along its axis whose place `keep` accepts.
template <class Keep>
Mesh select_along(const Mesh& mesh, const SelectionFrame& f, const AxisSegment& a, Keep&& keep) {
  const double t = f.tol;
  const double length = a.length;
  const std::size_t dim = f.dim;
  return select_with(mesh, [&](const double* x) {
    const AxisPlace p = axis_place(a, x, dim);
    // The ends are flat cuts across the axis, each moved outwards by t. keep runs only for places
    // between them, so p.t can be slightly below 0 or above length there.
    return p.t >= -t && p.t <= length + t && keep(p);
  });
}

// On means the lateral surface alone: the middle of an end disc has rho 0 and is left out unless
// the radius is within the tolerance.
Mesh cylinder(const char* name, Side side, const Mesh& mesh, Point base, Point top, double radius, Tol tol) {
  const SelectionFrame f = SelectionFrame::make(mesh, tol, name);
  f.check_point(base, "base");
  f.check_point(top, "top");
  f.check_radius(radius, "radius");
  const AxisSegment a = AxisSegment::from_points(f, base, top, "base", "top");
  const double t = f.tol;
  return select_along(mesh, f, a, [&](const AxisPlace& p) {
    return side == Side::In ? p.rho <= radius + t : std::abs(p.rho - radius) <= t;
  });
}

Mesh cone(const char* name, Side side, const Mesh& mesh, Point base, Point top, double base_radius, double top_radius,
          Tol tol) {
  const SelectionFrame f = SelectionFrame::make(mesh, tol, name);
  f.check_point(base, "base");
  f.check_point(top, "top");
  f.check_radius(base_radius, "base_radius");
  f.check_radius(top_radius, "top_radius");
  const AxisSegment a = AxisSegment::from_points(f, base, top, "base", "top");
  const double t = f.tol;
  const double length = a.length;
  const double slope = (top_radius - base_radius) / length;
  // Turns a tolerance measured square to the slanted side into one measured along the radius. For
  // radii 4 to 1 over a length of 4 the slope is -0.75 and the band 1.25 t.
  const double band = std::sqrt(slope * slope + 1.0) * t;
  return select_along(mesh, f, a, [&](const AxisPlace& p) {
    // Places up to t beyond an end use the radius of that end. Without the clamp the radius would
    // be extrapolated there, and past a pointed tip it would turn negative.
    const double s = std::min(1.0, std::max(0.0, p.t / length));
    const double r = (top_radius - base_radius) * s + base_radius;
    return side == Side::In ? p.rho <= t + r : std::abs(p.rho - r) <= band;
  });
}

Mesh torus(const char* name, Side side, const Mesh& mesh, Point center, Point axis, double major_radius,
           double minor_radius, Tol tol) {
  const SelectionFrame f = SelectionFrame::make(mesh, tol, name);
  const TorusFrame tf = TorusFrame::make(f, center, axis, major_radius, minor_radius);
  const double t = f.tol;
  const std::size_t dim = f.dim;
  if (side == Side::In)
    return select_with(mesh, [&](const double* x) { return torus_distance(tf, x, dim) <= minor_radius + t; });
  return select_with(mesh,
                     [&](const double* x) { return std::abs(torus_distance(tf, x, dim) - minor_radius) <= t; });
}

}  // namespace

SelectionFrame SelectionFrame::make(const Mesh& mesh, std::optional<double> tol, std::string name) {
  // Written as a negated comparison so that NaN is refused too. It comes before the empty-mesh
  // return, so a bad tolerance fails for any mesh.
  if (tol && !(*tol >= 0.0)) fail(name + ": tol must be ≥ 0, got " + format_number(*tol));
  SelectionFrame f;
  f.name = std::move(name);
  if (mesh.empty()) {
    f.tol = tol.value_or(0.0);
    return f;
  }
  // The read lock lasts for this statement only and is gone before tolerance_from_box takes its
  // own locks.
  f.dim = mesh.coords().read()->dim();
  f.tol = tol ? *tol : tolerance_from_box(mesh);
  return f;
}

void SelectionFrame::check_point(std::span<const double> p, const char* param) const { check_length(p.size(), param); }

void SelectionFrame::check_length(std::size_t n, const char* param) const {
  if (dim != 0 && n != dim)
    fail(name + ": " + param + " has " + std::to_string(n) + " coordinates, mesh is " + std::to_string(dim) + "-D");
}

void SelectionFrame::check_radius(double r, const char* param) const {
  // NaN fails the comparison and is refused like a negative radius; 0 is allowed.
  if (!(r >= 0.0)) fail(name + ": " + param + " must be ≥ 0, got " + format_number(r));
}

std::vector<double> SelectionFrame::unit_vector(std::span<const double> v, const char* param) const {
  check_point(v, param);
  const double sq = squared_norm(v);
  // Keeps the division below from a zero norm. It also applies to an empty mesh, where the length
  // check is skipped.
  if (sq == 0.0) fail(name + ": " + param + " must not be the zero vector");
  const double norm = std::sqrt(sq);
  std::vector<double> u(v.begin(), v.end());
  for (double& x : u) x /= norm;
  return u;
}

AxisSegment AxisSegment::from_points(const SelectionFrame& frame, std::span<const double> p,
                                     std::span<const double> q, const char* p_name, const char* q_name) {
  // For an empty mesh the lengths were not compared, so p and q may differ in size; the shorter
  // one bounds the reads.
  const std::size_t n = std::min(p.size(), q.size());
  std::vector<double> d(n);
  for (std::size_t k = 0; k < n; ++k) d[k] = q[k] - p[k];
  const double sq = squared_norm(d);
  if (sq == 0.0)
    fail(frame.name + ": " + p_name + " and " + q_name + " must not coincide (zero-length axis)");
  // From (0, 0, 0) to (0, 3, 4) the length is 5 and the direction (0, 0.6, 0.8).
  AxisSegment a;
  a.length = std::sqrt(sq);
  for (double& x : d) x /= a.length;
  a.direction = std::move(d);
  a.origin.assign(p.begin(), p.end());
  return a;
}

TorusFrame TorusFrame::make(const SelectionFrame& frame, std::span<const double> center,
                            std::span<const double> axis, double major_radius, double minor_radius) {
  // Dimension 0 passes, so that an empty mesh yields an empty selection rather than an error.
  if (frame.dim != 3 && frame.dim != 0)
    fail(frame.name + ": a torus needs a 3-D mesh, this one is " + std::to_string(frame.dim) + "-D");
  frame.check_point(center, "center");
  frame.check_radius(major_radius, "major_radius");
  // Checked here but not stored: the caller compares torus_distance with its own minor radius.
  frame.check_radius(minor_radius, "minor_radius");
  TorusFrame t;
  t.axis = frame.unit_vector(axis, "axis");
  t.center.assign(center.begin(), center.end());
  t.major_radius = major_radius;
  return t;
}

// The frame must have been made for this mesh, since its dim sets the length of the span passed to
// test. Its tolerance is not applied here; test has to allow for it.
Mesh select_nodes(const Mesh& mesh, const SelectionFrame& frame,
                  const std::function<bool(std::span<const double>)>& test) {
  const std::size_t dim = frame.dim;
  return select_with(mesh, [&](const double* x) { return test(std::span<const double>(x, dim)); });
}

Mesh points_in_sphere(const Mesh& mesh, Point center, double radius, Tol tol) {
  return sphere("points_in_sphere", Side::In, mesh, center, radius, tol);
}
Mesh points_on_sphere(const Mesh& mesh, Point center, double radius, Tol tol) {
  return sphere("points_on_sphere", Side::On, mesh, center, radius, tol);
}
Mesh points_on_plane(const Mesh& mesh, Point origin, Point normal, Tol tol) {
  return plane("points_on_plane", false, mesh, origin, normal, tol);
}
Mesh points_below_plane(const Mesh& mesh, Point origin, Point normal, Tol tol) {
  return plane("points_below_plane", true, mesh, origin, normal, tol);
}
Mesh points_on_line(const Mesh& mesh, Point a, Point b, Tol tol) {
  const SelectionFrame f = SelectionFrame::make(mesh, tol, "points_on_line");
  f.check_point(a, "a");
  f.check_point(b, "b");
  const AxisSegment axis = AxisSegment::from_points(f, a, b, "a", "b");
  const double t = f.tol;
  const std::size_t dim = f.dim;
  // Only rho is tested, so the line runs on past a and b: for a = (0, 0, 0) and b = (1, 0, 0) a
  // node at (7, 0, 0) is selected.
  return select_with(mesh, [&](const double* x) { return axis_place(axis, x, dim).rho <= t; });
}
Mesh points_in_cylinder(const Mesh& mesh, Point base, Point top, double radius, Tol tol) {
  return cylinder("points_in_cylinder", Side::In, mesh, base, top, radius, tol);
}
Mesh points_on_cylinder(const Mesh& mesh, Point base, Point top, double radius, Tol tol) {
  return cylinder("points_on_cylinder", Side::On, mesh, base, top, radius, tol);
}
Mesh points_in_cone(const Mesh& mesh, Point base, Point top, double base_radius, double top_radius, Tol tol) {
  return cone("points_in_cone", Side::In, mesh, base, top, base_radius, top_radius, tol);
}
Mesh points_on_cone(const Mesh& mesh, Point base, Point top, double base_radius, double top_radius, Tol tol) {
  return cone("points_on_cone", Side::On, mesh, base, top, base_radius, top_radius, tol);
}
Mesh points_in_torus(const Mesh& mesh, Point center, Point axis, double major_radius, double minor_radius, Tol tol) {
  return torus("points_in_torus", Side::In, mesh, center, axis, major_radius, minor_radius, tol);
}
Mesh points_on_torus(const Mesh& mesh, Point center, Point axis, double major_radius, double minor_radius, Tol tol) {
  return torus("points_on_torus", Side::On, mesh, center, axis, major_radius, minor_radius, tol);
}

}  // namespace pym

/*
 * Makes transformed copies of a mesh. map_with gathers the node ids the cells use, maps their
 * positions in parallel, adds the results as new nodes and rebuilds the submeshes on the new ids.
 * The named transforms differ in the point map they pass and in the reverse flag, set when the map
 * mirrors space so that the cells keep their orientation. They check their arguments before
 * calling map_with, so a refused point or axis adds no node. map_coords takes the flag from its
 * caller, who must know whether the map mirrors.
 */
#include "meshing/transform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/orient.hpp"

namespace pym::mesh_ops {

namespace {

std::string dim_text(std::size_t dim) { return std::to_string(dim) + "-D"; }

std::size_t mesh_dim(const CoordsHandle& coords) { return coords.read()->dim(); }

// The distinct node ids the cells use, ascending, and the smallest of them.
struct UsedIds {
  // Equal to ids.front() when there are ids, and the offset that keeps id-indexed tables as short
  // as the span of ids in use.
  std::uint32_t min = 0;
  std::vector<std::uint32_t> ids;
};

// One pass finds the id range and a second flags the ids met, so duplicates vanish and the result
// is ascending without a sort. Ids 7, 5, 9, 7 give five flags and the list 5, 7, 9. Memory grows
// with the range, not with the number of cells.
UsedIds used_ids(const Mesh& mesh) {
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    for (std::uint32_t id : s->connectivity()) {
      lo = std::min(lo, id);
      hi = std::max(hi, id);
    }
  }
  UsedIds out;
  // The start values cross over, so hi stays below lo exactly when no cell gave an id; the table
  // size below would be wrong then.
  if (hi < lo) return out;
  out.min = lo;
  std::vector<std::uint8_t> used(std::size_t{hi} - lo + 1, 0);
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    for (std::uint32_t id : s->connectivity()) used[id - lo] = 1;
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (used[i]) out.ids.push_back(static_cast<std::uint32_t>(lo + i));
  }
  return out;
}

// map_coords over any callable, so the built-in transforms inline into the loop.
template <class Map>
Mesh map_with(const Mesh& mesh, const Map& map, bool reverse) {
  const CoordsHandle coords = mesh.coords();
  const UsedIds used = used_ids(mesh);
  const std::size_t n = used.ids.size();
  std::vector<double> positions;
  std::size_t dim = 0;
  {
    // This handle lives only inside the block, so it is gone before NewNodes is given the same
    // Coords.
    const auto c = coords.read();
    dim = c->dim();
    // The ids are checked before the first call of map, so a caller's function does not run for a
    // mesh that is refused.
    for (std::uint32_t id : used.ids) {
      if (!c->is_alive(id)) fail(node_not_found(id));
    }
    positions.resize(n * dim);
    const std::span<const double> all = c->active_positions();
    // Tasks may call map at the same time, each writing only the dim values of its own nodes, so a
    // caller's map must tolerate concurrent calls. The stopped() test ends the other ranges early
    // once an error is recorded.
    par::try_for_ranges(n, par::rows_per_task(dim), [&](std::size_t a, std::size_t e, const par::FirstError& errors) {
      for (std::size_t k = a; k < e && !errors.stopped(); ++k) {
        map(all.subspan(std::size_t{used.ids[k]} * dim, dim), std::span<double>(positions).subspan(k * dim, dim));
      }
    });
  }
  NewNodes nodes(coords, positions);

  // Old id - min → new id; slots of unused ids are never read.
  std::vector<std::uint32_t> renumber(n == 0 ? 0 : std::size_t{used.ids.back()} - used.min + 1);
  // New ids follow the order of positions. For used ids 5, 7, 9 and first() = 100, slots 0, 2 and
  // 4 receive 100, 101 and 102.
  for (std::size_t k = 0; k < n; ++k) renumber[used.ids[k] - used.min] = nodes.first() + static_cast<std::uint32_t>(k);

  Mesh out = rebuild_submeshes(
      mesh, coords, [&](std::uint32_t id) { return renumber[id - used.min]; },
      [reverse](std::size_t, std::size_t) { return reverse; });
  // Reached only when the rebuild succeeded; an exception above skips it and leaves the new nodes
  // to the destructor of nodes.
  nodes.release();
  return out;
}

}  // namespace

Mesh map_coords(const Mesh& mesh, const PointMap& map, bool reverse) { return map_with(mesh, map, reverse); }

Mesh map_coords(const Mesh& mesh, const PointTransform& transform, bool reverse) {
  const std::size_t dim = mesh_dim(mesh.coords());
  return map_coords(
      mesh,
      PointMap([&](std::span<const double> x, std::span<double> out) {
        const std::vector<double> y = transform(x);
        // The length must be tested before the copy: out holds exactly dim values, and a longer
        // answer would run into the next node's place.
        if (y.size() != dim) {
          fail("map_coords: the transform returned " + std::to_string(y.size()) + " coordinates in a " +
               dim_text(dim) + " mesh");
        }
        std::copy(y.begin(), y.end(), out.begin());
      }),
      reverse);
}

std::size_t check_point_dim(const Mesh& mesh, std::size_t length, const char* point, const char* op) {
  const std::size_t dim = mesh_dim(mesh.coords());
  if (length != dim) {
    fail(std::string(op) + ": " + point + " has " + std::to_string(length) + " components but the mesh is " +
         dim_text(dim));
  }
  return dim;
}

std::string axis_size_message(const char* op, std::size_t length) {
  return std::string(op) + ": axis has " + std::to_string(length) + " components but must be 3-D";
}

Mesh copy(const Mesh& mesh) {
  return map_with(
      mesh, [](std::span<const double> x, std::span<double> out) { std::copy(x.begin(), x.end(), out.begin()); }, false);
}

Mesh translate(const Mesh& mesh, std::span<const double> vector) {
  check_point_dim(mesh, vector.size(), "vector", "translate");
  check_finite("translate", "vector", vector);
  // The lambda holds just a view of vector, which is enough because the map is applied before this
  // call returns.
  return map_with(mesh,
                    [vector](std::span<const double> x, std::span<double> out) {
                      for (std::size_t k = 0; k < x.size(); ++k) out[k] = x[k] + vector[k];
                    },
                    false);
}

Mesh rotate(const Mesh& mesh, double angle, std::span<const double> center, std::optional<std::span<const double>> axis) {
  const std::size_t dim = check_point_dim(mesh, center.size(), "center", "rotate");
  if (dim == 2) {
    check_finite("rotate", "angle", angle);
    check_finite("rotate", "center", center);
    const double c = std::cos(angle), s = std::sin(angle);
    const double c0 = center[0], c1 = center[1];
    return map_with(mesh,
                      [=](std::span<const double> x, std::span<double> out) {
                        // A quarter turn about (1, 0) takes (2, 0) to (1, 1): dx = 1 and dy = 0,
                        // so only the sine term in y remains.
                        const double dx = x[0] - c0, dy = x[1] - c1;
                        out[0] = c0 + c * dx - s * dy;
                        out[1] = c1 + s * dx + c * dy;
                      },
                      false);
  }
  if (dim != 3) fail("rotate: only 2-D and 3-D meshes are supported (got " + dim_text(dim) + ")");
  if (!axis) fail("rotate: a 3-D mesh needs a rotation axis");
  if (axis->size() != 3) fail(axis_size_message("rotate", axis->size()));
  const double n2 = (*axis)[0] * (*axis)[0] + (*axis)[1] * (*axis)[1] + (*axis)[2] * (*axis)[2];
  // A NaN component makes this comparison false and is left to check_finite below. Past both, the
  // division by norm has a non-zero divisor.
  if (n2 == 0.0) fail("rotate: axis must be non-zero");
  check_finite("rotate", "angle", angle);
  check_finite("rotate", "center", center);
  check_finite("rotate", "axis", *axis);
  const double norm = std::sqrt(n2);
  const double k0 = (*axis)[0] / norm, k1 = (*axis)[1] / norm, k2 = (*axis)[2] / norm;
  const double c = std::cos(angle), s = std::sin(angle);
  const double c0 = center[0], c1 = center[1], c2 = center[2];
  return map_with(mesh,
                    [=](std::span<const double> x, std::span<double> out) {
                      const double v0 = x[0] - c0, v1 = x[1] - c1, v2 = x[2] - c2;
                      // Rodrigues' formula: the offset v from center is combined with k × v and
                      // its part along the unit axis k, which stays fixed. For k = (0, 0, 1), v =
                      // (1, 0, 2) and a quarter turn, kv = 2 and w = (0, 1, 0), giving the offset
                      // (0, 1, 2).
                      const double kv = k0 * v0 + k1 * v1 + k2 * v2;
                      const double w0 = k1 * v2 - k2 * v1, w1 = k2 * v0 - k0 * v2, w2 = k0 * v1 - k1 * v0;
                      out[0] = c0 + c * v0 + s * w0 + (1 - c) * kv * k0;
                      out[1] = c1 + c * v1 + s * w1 + (1 - c) * kv * k1;
                      out[2] = c2 + c * v2 + s * w2 + (1 - c) * kv * k2;
                    },
                    false);
}

Mesh symmetry_point(const Mesh& mesh, std::span<const double> center) {
  const std::size_t dim = check_point_dim(mesh, center.size(), "center", "symmetry_point");
  check_finite("symmetry_point", "center", center);
  // Each of the dim axes is negated. An odd number of negations mirrors space and needs reversed
  // cells; in 2-D the two amount to a half turn, which does not.
  return map_with(mesh,
                    [center](std::span<const double> x, std::span<double> out) {
                      for (std::size_t k = 0; k < x.size(); ++k) out[k] = 2 * center[k] - x[k];
                    },
                    dim % 2 == 1);
}

Mesh symmetry_line(const Mesh& mesh, std::span<const double> a, std::span<const double> b) {
  const std::size_t dim = check_point_dim(mesh, a.size(), "a", "symmetry_line");
  check_point_dim(mesh, b.size(), "b", "symmetry_line");
  // In 1-D the line would be the whole space and the map would move nothing.
  if (dim < 2) fail("symmetry_line: needs a 2-D or 3-D mesh (got " + dim_text(dim) + ")");
  std::vector<double> u(dim);
  double d2 = 0;
  for (std::size_t k = 0; k < dim; ++k) {
    u[k] = b[k] - a[k];
    d2 += u[k] * u[k];
  }
  if (d2 == 0.0) fail("symmetry_line: the direction a → b must be non-zero");
  check_finite("symmetry_line", "a", a);
  check_finite("symmetry_line", "b", b);
  const double norm = std::sqrt(d2);
  for (double& x : u) x /= norm;
  // The dim - 1 directions across the line are negated: one in 2-D, a mirror that reverses the
  // cells, but two in 3-D, a half turn that keeps them.
  return map_with(mesh,
                    [a, u](std::span<const double> x, std::span<double> out) {
                      double p = 0;
                      for (std::size_t k = 0; k < x.size(); ++k) p += (x[k] - a[k]) * u[k];
                      // The part along the line is kept and the rest changes sign. About the x
                      // axis, (3, 2) has p = 3 and goes to (6 - 3, 0 - 2) = (3, -2).
                      for (std::size_t k = 0; k < x.size(); ++k) out[k] = a[k] + 2 * p * u[k] - (x[k] - a[k]);
                    },
                    dim % 2 == 0);
}

Mesh symmetry_plane(const Mesh& mesh, std::span<const double> a, std::span<const double> b,
                    std::span<const double> c) {
  const std::size_t dim = check_point_dim(mesh, a.size(), "a", "symmetry_plane");
  check_point_dim(mesh, b.size(), "b", "symmetry_plane");
  check_point_dim(mesh, c.size(), "c", "symmetry_plane");
  if (dim != 3) {
    fail("symmetry_plane: three points span a plane in 3-D only (the mesh is " + dim_text(dim) +
         " — use symmetry_line for the mirror about a line)");
  }
  const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  const double nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double nn = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  // nn is nu · nv times the sine of the angle between u and v, so the test does not depend on the
  // units: lengths 2 and 3 need nn above 6e-12. Using >= also catches coinciding points, where
  // both sides are 0, and keeps nn non-zero for the division below.
  if (1e-12 * nu * nv >= nn) fail("symmetry_plane: a, b and c are aligned (or coincide) — they span no plane");
  check_finite("symmetry_plane", "a", a);
  check_finite("symmetry_plane", "b", b);
  check_finite("symmetry_plane", "c", c);
  for (double& x : n) x /= nn;
  const double a0 = a[0], a1 = a[1], a2 = a[2], n0 = n[0], n1 = n[1], n2 = n[2];
  return map_with(mesh,
                    [=](std::span<const double> x, std::span<double> out) {
                      // Twice the signed distance to the plane, taken off along the normal; with
                      // the plane z = 1, a node at z = 4 has s = 6 and lands at z = -2. The sign
                      // of n cancels out, so the order of a, b and c does not matter. One
                      // direction is negated, hence the cells are reversed.
                      const double s = 2 * ((x[0] - a0) * n0 + (x[1] - a1) * n1 + (x[2] - a2) * n2);
                      out[0] = x[0] - s * n0;
                      out[1] = x[1] - s * n1;
                      out[2] = x[2] - s * n2;
                    },
                    true);
}

}  // namespace pym::mesh_ops

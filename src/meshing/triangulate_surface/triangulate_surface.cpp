#include "meshing/triangulate_surface/triangulate_surface.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"
#include "meshing/triangulate_surface/cdt_mesh.hpp"
#include "meshing/triangulate_surface/pair_quads.hpp"
#include "meshing/triangulate_surface/point_rows.hpp"
#include "meshing/triangulate_surface/refine.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/planar.hpp"
#include "meshing/triangulation.hpp"
#include "meshing/validity.hpp"

namespace pym::mesh_ops {
namespace internal {

bool surely_valid_triangle(std::span<const Point2> points, const std::uint32_t* t) {
  const Point2* corner[3] = {&points[t[0]], &points[t[1]], &points[t[2]]};
  for (const Point2* q : corner)
    if (!(std::fabs((*q)[0]) <= 1e100 && std::fabs((*q)[1]) <= 1e100)) return false;
  const double turn = orient2d(*corner[0], *corner[1], *corner[2]);
  if (!(turn > 0.0)) return false;
  for (int k = 0; k < 3; ++k) {
    const Point2 &a = *corner[(k + 2) % 3], &b = *corner[k], &c = *corner[(k + 1) % 3];
    const double dot = (a[0] - b[0]) * (c[0] - b[0]) + (a[1] - b[1]) * (c[1] - b[1]);
    if (!(dot < 0.0)) continue;
    const double v = k == 1 ? turn : orient2d(a, b, c);
    const double sa = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
    const double sc = (c[0] - b[0]) * (c[0] - b[0]) + (c[1] - b[1]) * (c[1] - b[1]);
    const double scale = sa * sc;
    // v² > 2 kMinCornerSine² |a − b|² |c − b|²: the sine is above √2 · kMinCornerSine.
    if (!(scale >= 1e-280 && scale <= 1e280 && v * v > 2.0 * kMinCornerSine * kMinCornerSine * scale)) return false;
  }
  return true;
}

namespace {

using cdt::CdtMesh;
using cdt::light_grain;

// The corners around every point over a list of triangles, in compressed rows: point p's are
// [start[p], start[p + 1]) of `corners` (one per corner of a triangle), in list order. Each holds
// its triangle, the corner after the point (its neighbour), the corner before it and the point's
// place, so that a walk around a point need not read the triangles. The rows are built once (in
// buffers left unset until written); after a few flips only the rows of the points they touch
// change, and those are rewritten into `patched`, where `patch[p]` (1 + the row's place there, 0
// for none) sends a point.
struct Rings {
  struct Corner {
    std::uint32_t triangle;
    std::uint32_t next;
    std::uint32_t previous;
    std::uint32_t place;
  };
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> start;
  std::vector<Corner, UninitAllocator<Corner>> corners;
  std::vector<std::uint32_t> patch;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> patch_rows;  // (first, count) in `patched`
  std::vector<Corner> patched;
  std::span<const Corner> of(std::size_t p) const {
    if (patch[p] != 0) {
      const auto [first, count] = patch_rows[patch[p] - 1];
      return std::span(patched).subspan(first, count);
    }
    return std::span(corners).subspan(start[p], start[p + 1] - start[p]);
  }
};

Rings::Corner corner_of(const std::uint32_t* v, std::uint32_t t, std::uint32_t k) {
  return {t, v[(k + 1) % 3], v[(k + 2) % 3], k};
}

void rings_of(Rings& r, std::size_t points, const std::vector<std::uint32_t>& tris) {
  point_rows(points, tris, r.start, r.corners,
             [](const std::uint32_t* v, std::uint32_t t, std::uint32_t k) { return corner_of(v, t, k); });
  r.patch.assign(points, 0);
  r.patch_rows.clear();
  r.patched.clear();
}

// The triangle list and the rings brought up to date with the mesh, whose interior triangles are
// still those of `slots` (flips keep every slot and its interior mark).
void refresh_rings(Rings& r, std::vector<std::uint32_t>& tris, const std::vector<std::uint32_t>& slots,
                   const CdtMesh& mesh) {
  const auto changed = par::collect_ranges<std::uint32_t>(
      slots.size(), light_grain(slots.size()),
      [&](std::size_t first, std::size_t last, std::vector<std::uint32_t>& out, const auto&) {
        for (std::size_t t = first; t < last; ++t)
          if (const auto& v = mesh.triangles[slots[t]].v; v[0] != tris[3 * t] || v[1] != tris[3 * t + 1] ||
                                                          v[2] != tris[3 * t + 2])
            out.push_back(static_cast<std::uint32_t>(t));
      });
  if (changed.empty()) return;
  std::vector<std::uint32_t> points;
  std::vector<std::pair<std::uint32_t, Rings::Corner>> fresh;  // the changed triangles' corners by point
  for (std::uint32_t t : changed) {
    points.insert(points.end(), &tris[3 * t], &tris[3 * t + 3]);
    std::copy(mesh.triangles[slots[t]].v.begin(), mesh.triangles[slots[t]].v.end(), &tris[3 * t]);
    points.insert(points.end(), &tris[3 * t], &tris[3 * t + 3]);
    for (std::uint32_t k = 0; k < 3; ++k) fresh.emplace_back(tris[3 * t + k], corner_of(&tris[3 * t], t, k));
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Rings::Corner> row;
  auto f = fresh.begin();
  for (std::uint32_t p : points) {
    row.clear();
    for (const Rings::Corner& c : r.of(p))
      if (!std::binary_search(changed.begin(), changed.end(), c.triangle)) row.push_back(c);
    for (; f != fresh.end() && f->first == p; ++f) row.push_back(f->second);
    std::sort(row.begin(), row.end(), [](const Rings::Corner& a, const Rings::Corner& b) { return a.triangle < b.triangle; });
    r.patch_rows.emplace_back(static_cast<std::uint32_t>(r.patched.size()), static_cast<std::uint32_t>(row.size()));
    r.patched.insert(r.patched.end(), row.begin(), row.end());
    r.patch[p] = static_cast<std::uint32_t>(r.patch_rows.size());
  }
}

// The point's new position from the snapshot, or none.
std::optional<Point2> smooth_node(std::size_t i, const Rings& rings, const std::vector<Point2>& snapshot,
                                  const std::vector<std::uint8_t>& contour) {
  const auto around = rings.of(i);
  if (contour[i] || around.empty()) return std::nullopt;
  double mx = 0.0, my = 0.0;
  for (const Rings::Corner& c : around) {
    mx += snapshot[c.next][0];
    my += snapshot[c.next][1];
  }
  const double count = static_cast<double>(around.size());
  const Point2 p{0.5 * (mx / count) + 0.5 * snapshot[i][0], 0.5 * (my / count) + 0.5 * snapshot[i][1]};
  const auto at = [&](std::uint32_t v) { return v == i ? p : snapshot[v]; };
  for (const Rings::Corner& corner : around) {
    // The triangle's corners in its own order, p in place of the point.
    const std::uint32_t k = corner.place;
    Point2 c[3];
    c[k] = p;
    c[(k + 1) % 3] = at(corner.next);
    c[(k + 2) % 3] = at(corner.previous);
    if (!(cdt::orient(c[0], c[1], c[2]) > 0)) return std::nullopt;
  }
  return p;
}

// One smoothing sweep; then the nodes of any triangle that folded (two neighbours moved towards
// each other) go back to where they were, triangle by triangle in order, until none folds. Only
// triangles that folded after the sweep, or lost a node to such a return since they were last
// looked at, can fold: a bit per triangle marks them, and a pass takes the marked ones in order.
// The snapshot and the moved flags are the caller's, reused from sweep to sweep: the points
// become the snapshot and every point is written anew.
void smoothing_sweep(CdtMesh& mesh, const Rings& rings, const std::vector<std::uint32_t>& tris,
                     std::vector<Point2>& snapshot, std::vector<std::uint8_t>& moved) {
  const std::size_t points = mesh.points.size();
  snapshot.swap(mesh.points);
  mesh.points.resize(points);
  moved.resize(points);
  par::for_ranges(points, light_grain(points), [&](std::size_t a, std::size_t e) {
    for (std::size_t i = a; i < e; ++i) {
      const auto p = smooth_node(i, rings, snapshot, mesh.contour_flags);
      mesh.points[i] = p ? *p : snapshot[i];
      moved[i] = p ? 1 : 0;
    }
  });
  const std::size_t count = tris.size() / 3;
  const auto folded = [&](std::size_t t) {
    const std::uint32_t* v = &tris[3 * t];
    return (moved[v[0]] || moved[v[1]] || moved[v[2]]) &&
           !(orient2d(mesh.points[v[0]], mesh.points[v[1]], mesh.points[v[2]]) > 0);
  };
  // `now`: to look at in this pass (after the current triangle); `later`: in the next one.
  std::vector<std::uint64_t> now((count + 63) / 64, 0), later(now.size(), 0);
  par::for_ranges(now.size(), light_grain(count) / 64, [&](std::size_t a, std::size_t e) {
    for (std::size_t w = a; w < e; ++w)
      for (std::size_t t = 64 * w; t < std::min(count, 64 * w + 64); ++t)
        if (folded(t)) now[w] |= std::uint64_t{1} << (t % 64);
  });
  for (bool again = true; again;) {
    again = false;
    for (std::size_t w = 0; w < now.size(); ++w) {
      while (now[w] != 0) {
        const std::size_t t = 64 * w + static_cast<std::size_t>(std::countr_zero(now[w]));
        now[w] &= now[w] - 1;
        if (!folded(t)) continue;
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t p = tris[3 * t + k];
          if (!moved[p]) continue;
          mesh.points[p] = snapshot[p];
          moved[p] = 0;
          again = true;
          for (const Rings::Corner& c : rings.of(p)) {
            const std::uint32_t u = c.triangle;
            (u > t ? now : later)[u / 64] |= std::uint64_t{1} << (u % 64);
          }
        }
      }
    }
    std::swap(now, later);
  }
}

void check_size(std::optional<double> size) {
  if (!size) return;
  if (!(*size > 0)) fail("triangulate_surface: size must be > 0, got " + format_number(*size));
  if (!std::isfinite(*size)) fail("triangulate_surface: size must be finite, got " + format_number(*size));
}

// The two validity rules on the final cells: every cell turning counter-clockwise on the points
// the domain was meshed on (the contour's rounded points; `all` holds the triangles before
// pairing in QUA4 mode, else it is empty), then the shared rule with the contour nodes where they
// truly lie. A place is named by its node id (new nodes have none yet) and its position in the
// input's frame. Both are screened in one pass over the cells: the points of a cell without a
// contour point the rounding moved are the same for both, and a cell valid by the shared rule
// turns counter-clockwise; on a fault both checks run in turn.
void check_result(DomainTriangulation& r, std::span<const std::uint32_t> all, const ContourDomains& domains) {
  // The contour points are put where they truly lie for the check, and back after it.
  const std::size_t n = r.boundary_count;
  std::vector<Point2> rounded(r.points.begin(), r.points.begin() + static_cast<std::ptrdiff_t>(n));
  struct PutBack {
    std::vector<Point2>& points;
    const std::vector<Point2>& rounded;
    ~PutBack() { std::copy(rounded.begin(), rounded.end(), points.begin()); }
  } put_back{r.points, rounded};
  std::vector<std::uint8_t> moved(n);
  {
    const auto c = domains.coords.read();
    for (std::size_t i = 0; i < n; ++i) {
      r.points[i] = unrounded_plane_point(domains, c->position(r.nodes[i]).data());
      moved[i] = r.points[i] != rounded[i] ? 1 : 0;
    }
  }
  const std::vector<Point2>& points = r.points;
  const std::span<const std::uint32_t> before_pairing = all.empty() ? std::span<const std::uint32_t>(r.triangles) : all;
  const CellList lists[] = {{r.triangles, 3}, {r.quads, 4}, {r.quad_triangles, 3}};
  const auto turns_left_rounded = [&](std::span<const std::uint32_t> cell) {
    Point2 q[4];
    const std::uint32_t place[4] = {0, 1, 2, 3};
    for (std::size_t k = 0; k < cell.size(); ++k) q[k] = cell[k] < n ? rounded[cell[k]] : points[cell[k]];
    return min_corner_orientation(std::span<const Point2>(q, cell.size()), std::span(place, cell.size())) > 0;
  };
  const auto fault = [&](std::span<const std::uint32_t> cell, bool shared_rule) {
    if (shared_rule && !(cell.size() == 3 && surely_valid_triangle(points, cell.data())) &&
        cell_fault(points, cell).has_value())
      return true;
    const bool rounded_apart =
        !shared_rule || std::any_of(cell.begin(), cell.end(), [&](std::uint32_t p) { return p < n && moved[p]; });
    return rounded_apart && !turns_left_rounded(cell);
  };
  // Screened on the pool; should a cell fail, the checks find the first in order below.
  bool any = false;
  const CellList screened[] = {{before_pairing, 3}, {r.quads, 4}, {r.quad_triangles, 3}};
  for (std::size_t l = 0; l < 3 && !any; ++l) {
    const CellList& list = screened[l];
    // The triangles before pairing are the result's own in TRI3 mode.
    const bool shared_rule = l > 0 || all.empty();
    const std::size_t cells = list.nodes.size() / list.corners;
    any = par::find_any(cells, light_grain(cells), [&](std::size_t c) {
            return fault(list.nodes.subspan(c * list.corners, list.corners), shared_rule);
          }).has_value();
  }
  if (!any) return;
  std::copy(rounded.begin(), rounded.end(), r.points.begin());
  check_triangulation_not_inverted(r.points, before_pairing, r.quads, r.quad_triangles);
  {
    const auto c = domains.coords.read();
    for (std::size_t i = 0; i < n; ++i) r.points[i] = unrounded_plane_point(domains, c->position(r.nodes[i]).data());
  }
  PlaceNames names;
  names.node = [&](std::uint32_t i) {
    return i < r.boundary_count ? "node " + std::to_string(r.nodes[i]) : std::string("a new node");
  };
  names.at = [&](const Point2& p) { return lift_from_plane(domains, p); };
  check_cells_valid(points, lists, "triangulate_surface", names);
}

// triangulate_domain without its check of the cells; `all` gets the triangles before pairing in
// QUA4 mode (left empty in TRI3 mode).
DomainTriangulation domain_cells(const ContourDomain& domain, ElementType element_type, std::optional<double> size,
                                 const CancelCheck& check, std::vector<std::uint32_t>& all) {
  all.clear();
  DomainTriangulation out;
  std::vector<Point2> contour;
  std::vector<cdt::LoopSpan> loops;
  const auto gather = [&](const ContourLoop& loop) {
    loops.push_back({contour.size(), loop.points.size()});
    out.nodes.insert(out.nodes.end(), loop.nodes.begin(), loop.nodes.end());
    contour.insert(contour.end(), loop.points.begin(), loop.points.end());
  };
  gather(domain.outer);
  for (const ContourLoop& hole : domain.holes) gather(hole);

  double h;
  if (size) {
    h = *size;
  } else {
    double total = 0.0;
    std::size_t edges = 0;
    for (const cdt::LoopSpan& l : loops) {
      for (std::size_t k = 0; k < l.count; ++k) {
        const Point2& a = contour[l.start + k];
        const Point2& b = contour[l.start + (k + 1) % l.count];
        total += std::hypot(b[0] - a[0], b[1] - a[1]);
        ++edges;
      }
    }
    h = total / static_cast<double>(edges == 0 ? 1 : edges);
  }
  // Refined triangles are about equilateral with sides near h: refuse a size that would need more
  // cells than the working ids hold before inserting any point.
  double area = polygon_signed_area(domain.outer.points);
  for (const ContourLoop& hole : domain.holes) area += polygon_signed_area(hole.points);
  const double estimate = std::fabs(area) / (0.4330127018922193 * h * h);
  if (!(estimate < 2147483648.0))
    fail("triangulate_surface: the estimated cell count " + format_shortest(std::floor(estimate)) +
         " is beyond the 2^31 working ids; ask for a larger target size");
  if (!(h > 0) || !std::isfinite(h)) fail("triangulate_surface: could not determine a positive element size");

  CdtMesh mesh = cdt::build(contour, loops, check);
  cdt::refine_surface_triangulation(mesh, h, check);
  cdt::improve_min_angle(mesh, 6);
  // The interior slots stay those of the first cycle: the rings are built once, then follow the
  // flips of improve_min_angle.
  std::vector<std::uint32_t> slots;
  std::vector<std::uint32_t> tris;
  Rings rings;
  std::vector<Point2> snapshot;
  std::vector<std::uint8_t> moved;
  for (int cycle = 0; cycle < 3; ++cycle) {
    check();
    if (cycle == 0) {
      tris = cdt::interior_triangles(mesh, &slots);
      rings_of(rings, mesh.points.size(), tris);
    } else {
      refresh_rings(rings, tris, slots, mesh);
    }
    for (int sweep = 0; sweep < 2; ++sweep) smoothing_sweep(mesh, rings, tris, snapshot, moved);
    cdt::improve_min_angle(mesh, 4);
  }
  refresh_rings(rings, tris, slots, mesh);
  if (tris.empty()) fail("triangulate_surface: produced no cell for a domain (degenerate contour?)");
  if (element_type == ElementType::QUA4) {
    QuadPairing pairs = pair_triangles_into_quads(mesh.points, tris);
    out.quads = std::move(pairs.quads);
    out.quad_triangles = std::move(pairs.triangles);
  }
  if (element_type == ElementType::TRI3)
    out.triangles = std::move(tris);
  else
    all = std::move(tris);
  out.boundary_count = contour.size();
  out.points = std::move(mesh.points);
  return out;
}

DomainTriangulation mesh_domain(const ContourDomain& d, const ContourDomains& domains, ElementType element_type,
                                std::optional<double> size, const CancelCheck& check) {
  // Meshed on the rounded points first, which scale alike; should that fail (a contour run
  // straight to within the rounding can leave a cell valid there and not on the true points),
  // meshed again on the true points.
  std::exception_ptr first;
  std::vector<std::uint32_t> all;
  try {
    DomainTriangulation r = domain_cells(d, element_type, size, check, all);
    check_result(r, all, domains);
    return r;
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Message) throw;
    first = std::current_exception();
  }
  const std::optional<ContourDomain> exact = unrounded_domain(d, domains);
  if (!exact) std::rethrow_exception(first);
  DomainTriangulation r = domain_cells(*exact, element_type, size, check, all);
  check_result(r, all, domains);
  return r;
}

}  // namespace

DomainTriangulation triangulate_domain(const ContourDomain& domain, ElementType element_type,
                                       std::optional<double> size, const CancelCheck& check) {
  std::vector<std::uint32_t> all;
  DomainTriangulation r = domain_cells(domain, element_type, size, check, all);
  check_triangulation_not_inverted(r.points, element_type == ElementType::QUA4 ? std::span<const std::uint32_t>(all) : r.triangles,
                                   r.quads, r.quad_triangles);
  return r;
}
}  // namespace internal

Mesh triangulate_surface(const Mesh& contour, ElementType element_type, const TriangulateSurfaceOptions& options,
                         const CancelCheck& check) {
  using namespace internal;
  const std::optional<double> size = options.size;
  if (element_type != ElementType::TRI3 && element_type != ElementType::QUA4) {
    fail("triangulate_surface: element_type must be TRI3 or QUA4, got " +
         std::string(element_type_name(element_type)));
  }
  check_size(size);
  const ContourDomains domains = contour_domains(contour, "triangulate_surface", ContourFrame::Normalised);
  std::optional<double> plane_size;
  if (size) plane_size = std::min(plane_length(domains, *size), std::numeric_limits<double>::max());
  std::vector<DomainTriangulation> results;
  for (const ContourDomain& d : domains.domains)
    results.push_back(mesh_domain(d, domains, element_type, plane_size, check));

  // Each domain's new points and cells in the joined lists: the triangles of every domain, then
  // its unpaired ones, domain by domain; the quadrangles likewise.
  const std::size_t width = domains.plane ? 3 : 2;
  std::size_t added = 0, tri_size = 0, quad_size = 0;
  for (const DomainTriangulation& r : results) {
    added += r.points.size() - r.boundary_count;
    tri_size += r.triangles.size() + r.quad_triangles.size();
    quad_size += r.quads.size();
  }
  ValueBuffer xyz(width * added);  // every value written below, on the pool
  for (std::size_t d = 0, at = 0; d < results.size(); ++d) {
    const DomainTriangulation& r = results[d];
    const std::size_t fresh_points = r.points.size() - r.boundary_count;
    par::for_ranges(fresh_points, light_grain(fresh_points), [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i)
        lift_from_plane(domains, r.points[r.boundary_count + i], &xyz[width * (at + i)]);
    });
    at += fresh_points;
  }
  std::vector<std::uint32_t> tri_conn(tri_size), quad_conn(quad_size);
  const CoordsHandle& coords = domains.coords;
  Mesh out;
  NewNodes nodes(coords, xyz);
  const std::uint32_t first = nodes.first();
  {
    std::size_t fresh_at = 0, tri_at = 0, quad_at = 0;
    const auto copy = [&](const DomainTriangulation& r, std::span<const std::uint32_t> from, std::uint32_t* to,
                          std::uint32_t new_id) {
      par::for_ranges(from.size(), par::kStreamGrain, [&](std::size_t a, std::size_t e) {
        for (std::size_t k = a; k < e; ++k)
          to[k] = from[k] < r.boundary_count ? r.nodes[from[k]]
                                             : new_id + static_cast<std::uint32_t>(from[k] - r.boundary_count);
      });
    };
    for (const DomainTriangulation& r : results) {
      const auto new_id = first + static_cast<std::uint32_t>(fresh_at);
      copy(r, r.triangles, tri_conn.data() + tri_at, new_id);
      copy(r, r.quad_triangles, tri_conn.data() + tri_at + r.triangles.size(), new_id);
      copy(r, r.quads, quad_conn.data() + quad_at, new_id);
      fresh_at += r.points.size() - r.boundary_count;
      tri_at += r.triangles.size() + r.quad_triangles.size();
      quad_at += r.quads.size();
    }
    if (!quad_conn.empty())
      out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::QUA4, std::move(quad_conn))));
    if (!tri_conn.empty())
      out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TRI3, std::move(tri_conn))));
  }
  // The new nodes give up their creation reference: their cells hold them.
  nodes.release();
  if (out.empty()) fail("triangulate_surface: produced no cell");
  return out;
}

}  // namespace pym::mesh_ops

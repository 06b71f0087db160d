/*
 * Reads a mesh's TRI3 surface into a compact point and facet list, refuses it unless it bounds a
 * solid, and later cuts or swaps facets for the volume mesher. Envelope::read numbers the points,
 * moves them into a working frame and runs the checks in an order where each can rely on the ones
 * before. subdivide appends points and log entries in step, so log entry k always belongs to point
 * node_ids.size() + k. Facet changes refresh the stored volume, and EnvelopeTables, which only
 * borrows the facet list, has to be brought up to date separately.
 */
#include "meshing/tetrahedralization/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/saturate.hpp"
#include "atoms/coords.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

const std::string kOp = "triangulate_volume: ";

// Both the xor-shifts and the multiplication by an odd constant can be undone modulo 2^64, so
// distinct inputs give distinct results and only the bucket count causes collisions for a packed
// pair.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Order matters: pack(1, 2) and pack(2, 1) differ, which check_edges uses to tell the two
// directions of an edge apart.
std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// Swapping a and b gives the same bits, so the point does not depend on the direction in which the
// edge is named.
Point3 midpoint(const Point3& a, const Point3& b) {
  return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
}

struct GridCell {
  std::int64_t x, y, z;
  bool operator==(const GridCell&) const = default;
};
struct GridCellHash {
  std::size_t operator()(const GridCell& c) const noexcept {
    // Nested mixing makes the position of each coordinate count; a plain xor of x, y and z would
    // send (1, 2, 3) and (3, 2, 1) to the same value.
    return mix(static_cast<std::uint64_t>(c.x) ^ mix(static_cast<std::uint64_t>(c.y) ^ mix(static_cast<std::uint64_t>(c.z))));
  }
};

}  // namespace

// The hash depends on the order of the three indices, so it serves sorted face keys as well as the
// ordered triples that subdivide stores.
std::size_t KeyHash::operator()(const FaceKey& k) const noexcept { return mix(pack(k[0], k[1]) ^ mix(k[2])); }
std::size_t KeyHash::operator()(const EdgeKey& k) const noexcept { return mix(pack(k[0], k[1])); }

// Only a view of the list is kept, so the caller's storage must outlive the tables or be replaced
// through replace().
EnvelopeTables::EnvelopeTables(std::span<const Tri> list) : facets(list) {
  facet_keys.reserve(list.size());
  for (const Tri& f : list) add(f);
}

void EnvelopeTables::add(const Tri& f) {
  facet_keys.insert(face_key(f));
  for (std::size_t e = 0; e < 3; ++e) {
    const std::uint32_t a = f[e], b = f[(e + 1) % 3];
    // The ascending key puts both facets of an edge in one list although they walk it in opposite
    // directions; the stored triple keeps its winding.
    edge_facets[EdgeKey{std::min(a, b), std::max(a, b)}].push_back(f);
    node_facets[f[e]].push_back(f);
  }
}

// Expects `list` to hold the facets after the exchange. The view is renewed first because the
// vector behind it may have moved. Old entries leave before fresh ones arrive, so a fresh facet on
// the same three nodes as an old one survives.
void EnvelopeTables::replace(std::span<const Tri> list, std::span<const Tri> old, std::span<const Tri> fresh) {
  facets = list;
  // Compares node sets, so an old facet is found whatever its winding or starting node.
  const auto gone = [&](const Tri& f) {
    return std::any_of(old.begin(), old.end(), [&](const Tri& o) { return face_key(o) == face_key(f); });
  };
  for (const Tri& f : old) {
    facet_keys.erase(face_key(f));
    for (std::size_t e = 0; e < 3; ++e) {
      const std::uint32_t a = f[e], b = f[(e + 1) % 3];
      // The list is emptied but its key stays, so a lookup may find an edge or node with no
      // facets; readers must treat an empty list like a missing one.
      if (const auto it = edge_facets.find(EdgeKey{std::min(a, b), std::max(a, b)}); it != edge_facets.end())
        std::erase_if(it->second, gone);
      if (const auto it = node_facets.find(f[e]); it != node_facets.end()) std::erase_if(it->second, gone);
    }
  }
  for (const Tri& f : fresh) add(f);
}

std::string Envelope::id(std::uint32_t point) const {
  // Points added by subdivide have no Coords id and are reported by their point index instead.
  return std::to_string(point < node_ids.size() ? node_ids[point] : point);
}

Envelope Envelope::read(const Mesh& mesh, const CancelCheck& check, double smallest_extent) {
  if (mesh.empty()) fail(kOp + "the envelope is empty");
  const CoordsHandle coords = mesh.coords();
  const unsigned dim = coords.read()->dim();
  if (dim != 3) fail(kOp + "the envelope must be 3-D, got dim=" + std::to_string(dim));

  Envelope env;
  // Maps a mesh node to its point index across all submeshes, so facets of different submeshes
  // that share a node share the point too. Connectivity 7 9 4, 4 9 2 gives node_ids 7, 9, 4, 2 and
  // facets (0, 1, 2), (2, 1, 3); the braces below evaluate left to right, which fixes this order.
  std::unordered_map<std::uint32_t, std::uint32_t> index;
  const auto point_of = [&](std::uint32_t node) {
    const auto [it, fresh] = index.emplace(node, static_cast<std::uint32_t>(env.node_ids.size()));
    if (fresh) env.node_ids.push_back(node);
    return it->second;
  };
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    if (s->element_type() != ElementType::TRI3)
      fail(kOp + "the envelope must be made of TRI3 facets, got " + std::string(element_type_name(s->element_type())) +
           ". A quadrangle has no single plane to respect, so it is refused rather than silently split; mesh the "
           "surface in TRI3 first.");
    const auto conn = s->connectivity();
    // Comparing k + 3 with the size avoids an unsigned subtraction that would wrap on an empty
    // connectivity; an incomplete triple at the end is not read.
    for (std::size_t k = 0; k + 3 <= conn.size(); k += 3)
      env.facets.push_back({point_of(conn[k]), point_of(conn[k + 1]), point_of(conn[k + 2])});
  }
  {
    const auto c = coords.read();
    env.points.reserve(env.node_ids.size());
    for (const std::uint32_t node : env.node_ids) env.points.push_back(c->point3(node));
  }
  // Comes before anything subtracts or scales coordinates, since a non-finite or huge value would
  // spoil the box, the extent and the frame.
  if (const auto refusal = coordinate_refusal("triangulate_volume", env.points, env.node_ids)) fail(*refusal);
  // An extent too small or too large is told after the faults that also leave no extent (too few
  // nodes, nodes at one place), which say more.
  const auto extent = extent_refusal("triangulate_volume", env.points, smallest_extent);
  // The extent above has to be measured before this call, because its limits are in the model's
  // units and the points are in working units from here on.
  env.normalise();
  // A tetrahedron, with 4 nodes and 4 facets, is the smallest closed surface.
  if (env.points.size() < 4 || env.facets.size() < 4)
    fail(kOp + "a closed surface needs at least 4 nodes and 4 facets, got " + std::to_string(env.points.size()) +
         " and " + std::to_string(env.facets.size()));
  check();
  env.check_coincident_nodes();
  if (extent) fail(*extent);
  check();
  env.check_facets();
  check();
  env.check_edges();
  check();
  env.check_crossings();
  check();
  env.volume = env.signed_volume();
  // Tested ahead of the sign, because a NaN volume would compare false with <= 0 and pass.
  if (!std::isfinite(env.volume))
    fail(kOp + "the envelope's signed volume is not finite (" + format_number(env.volume) + ") — scale the model down");
  // The working volume is scale cubed times the model's, hence the exponent: with scale 4, ilogb
  // is 2 and the shift is 2^-6, a division by 64. A volume of exactly zero is refused as well.
  if (env.volume <= 0)
    fail(kOp + "the envelope encloses a signed volume of " + format_exponent_pow2(env.volume, -3 * std::ilogb(env.frame.scale), 6) +
         ", so its normals point into the material instead of out of it — use invert() on the surface. An internal "
         "cavity, on the other hand, is meant to have inward normals: only the total must be positive.");
  return env;
}

void check_cell_estimate(std::string_view op, double volume, double h, double scale) {
  // Regular tetrahedra of edge h have the volume h^3 / (6 sqrt 2); the edges across the volume's
  // cube root are counted first, so that only an astronomic count overflows.
  const double across = std::cbrt(volume) / scale / h;
  const double estimate = across * across * across / 0.1178511301977579;
  // Written so that a NaN estimate fails the comparison and goes on to the refusal.
  if (estimate < kWorkingIds) return;
  // The same count in logarithms, which stays finite where the cube overflowed; 0.93 is
  // -log10(0.11785) rounded.
  const double tens = std::log10(volume) - 3 * std::log10(scale) - 3 * std::log10(h) + 0.93;
  const std::string count = std::isfinite(estimate) ? format_shortest(std::floor(estimate))
                                                    : "10^" + format_shortest(std::floor(tens));
  fail(std::string(op) + ": the estimated cell count " + count +
       " is beyond the 2^31 working ids; ask for a larger target size");
}

std::optional<std::string> coordinate_refusal(std::string_view op, std::span<const Point3> points,
                                              std::span<const std::uint32_t> node_ids) {
  for (std::size_t p = 0; p < points.size(); ++p)
    for (const double x : points[p]) {
      if (std::isfinite(x) && std::fabs(x) < kLargestCoordinate) continue;
      // A point past the end of node_ids has no id to name and shows as "?".
      const std::string node = std::string(op) + ": node " + (p < node_ids.size() ? std::to_string(node_ids[p]) : "?");
      if (!std::isfinite(x)) return node + " of the envelope has a non-finite coordinate";
      if (!(std::fabs(x) < kLargestCoordinate))
        return node + " of the envelope has the coordinate " + format_repr(x) + ", out of the range the mesher works in (magnitudes below " +
               format_repr(kLargestCoordinate) + ", where differences of coordinates stay finite) \u2014 scale the model down";
    }
  return std::nullopt;
}

void Envelope::normalise() {
  // Only the first call, with the frame still at its default, sees the caller's own coordinates; a
  // later call would record working ones. Points beyond node_ids are left out because they are not
  // input.
  if (frame == WorkingFrame{} && given.empty()) given.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(points.size(), node_ids.size())));
  const WorkingFrame f = WorkingFrame::of(points);
  // An unchanged frame means the points are already at working size and position, so a repeated
  // call costs no rounding.
  if (f == WorkingFrame{}) return;
  for (Point3& p : points) p = f.working(p);
  // Points already in a frame (a lining's void) keep it composed with this one.
  for (std::size_t a = 0; a < 3; ++a) frame.centre[a] += f.centre[a] / frame.scale;
  // Has to follow the loop above, which divides by the old scale: with scale 4, a new centre at 2
  // in working units lies 0.5 model units from the old one.
  frame.scale *= f.scale;
}

std::string Envelope::position(const Point3& p) const {
  const Point3 o = original(p);
  return "(" + format_fixed(o[0], 6) + ", " + format_fixed(o[1], 6) + ", " + format_fixed(o[2], 6) + ")";
}

std::optional<std::string> extent_refusal(std::string_view op, std::span<const Point3> points, double smallest) {
  const auto [lo, hi] = bounding_box(points);
  // In halves, so that no difference overflows.
  double half = 0.0;
  // The largest side counts, not the diagonal: sides 1, 5 and 2 give halves 0.5, 2.5 and 1, so an
  // extent of 5.
  for (std::size_t a = 0; a < 3; ++a) half = std::fmax(half, 0.5 * hi[a] - 0.5 * lo[a]);
  const double extent = 2.0 * half;
  if (extent < smallest)
    return std::string(op) + ": the envelope's extent " + format_repr(extent) + " is below " +
           format_repr(smallest) + ", where cell volumes underflow; scale the envelope up";
  if (extent > kLargestVolumeExtent)
    return std::string(op) + ": the envelope's extent " + format_repr(extent) + " is beyond " +
           format_repr(kLargestVolumeExtent) + ", where cell volumes overflow; scale the envelope down";
  return std::nullopt;
}

// Hashes the points into cubes whose edge is the tolerance, so two points within it lie in the
// same or in touching cubes, and 27 lookups per point replace a comparison of all pairs.
void Envelope::check_coincident_nodes() const {
  const auto [lo, hi] = bounding_box(points);
  const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
  // Relative to the box diagonal, so the verdict does not change with the model's size; a unit
  // cube gets about 1.7e-12.
  const double tol = 1e-12 * std::sqrt(dx * dx + dy * dy + dz * dz);
  const double tol2 = tol * tol;
  // With all points at one place the tolerance is 0, and a cell edge of 1 avoids dividing by it;
  // the distance 0 still satisfies <= tol2 below.
  const double h = tol > 0 ? tol : 1.0;
  std::unordered_map<GridCell, std::vector<std::uint32_t>, GridCellHash> grid;
  grid.reserve(points.size());
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
  // Reports false at the ends of the integer range, where a saturated cell has no neighbour and
  // adding would overflow, which is undefined for signed integers.
  const auto step = [&](std::int64_t v, int d, std::int64_t& out) {
    if ((d > 0 && v == kMax) || (d < 0 && v == kMin)) return false;
    out = v + d;
    return true;
  };
  for (std::uint32_t p = 0; p < points.size(); ++p) {
    const Point3& x = points[p];
    const GridCell cell{saturating_cast<std::int64_t>(std::floor(x[0] / h)),
                        saturating_cast<std::int64_t>(std::floor(x[1] / h)),
                        saturating_cast<std::int64_t>(std::floor(x[2] / h))};
    for (int i = -1; i <= 1; ++i)
      for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k) {
          GridCell n{};
          if (!step(cell.x, i, n.x) || !step(cell.y, j, n.y) || !step(cell.z, k, n.z)) continue;
          const auto it = grid.find(n);
          if (it == grid.end()) continue;
          // The grid holds only points before p, so each pair is met once and q is the lower index
          // in the message.
          for (const std::uint32_t q : it->second) {
            const Point3& y = points[q];
            const double ex = x[0] - y[0], ey = x[1] - y[1], ez = x[2] - y[2];
            if (ex * ex + ey * ey + ez * ez <= tol2) {
              // Prefers the coordinates exactly as the caller gave them, since converting back
              // from the frame may differ by rounding.
              const Point3 o = p < given.size() ? given[p] : original(x);
              fail(kOp + "nodes " + id(q) + " and " + id(p) + " of the envelope are at the same place [" +
                   format_repr(o[0]) + ", " + format_repr(o[1]) + ", " + format_repr(o[2]) +
                   "] — weld them with merge_nodes() first");
            }
          }
        }
    // Inserted after the search, otherwise the point would be found coincident with itself.
    grid[cell].push_back(p);
  }
}

void Envelope::check_facets() const {
  std::unordered_map<FaceKey, std::uint32_t, KeyHash> first;
  first.reserve(facets.size());
  for (std::uint32_t i = 0; i < facets.size(); ++i) {
    const Tri& f = facets[i];
    const auto twice = [&](std::uint32_t node) {
      fail(kOp + "facet " + std::to_string(i) + " of the envelope uses node " + id(node) + " twice");
    };
    // A repeated node also makes the facet flat, so this more precise message has to come first.
    if (f[0] == f[1]) twice(f[0]);
    if (f[1] == f[2]) twice(f[1]);
    if (f[0] == f[2]) twice(f[2]);
    const Point3 &a = points[f[0]], &b = points[f[1]], &c = points[f[2]];
    const auto o = [&](std::size_t u, std::size_t v) {
      return orient2d(Point2{a[u], a[v]}, Point2{b[u], b[v]}, Point2{c[u], c[v]});
    };
    // Three points are collinear exactly when their projections on all three coordinate planes
    // are. A facet in the xy plane such as (0,0,0), (1,0,0), (0,1,0) is flat in two of them but
    // not in o(0, 1), so it passes.
    if (o(1, 2) == 0 && o(2, 0) == 0 && o(0, 1) == 0)
      fail(kOp + "facet " + std::to_string(i) + " of the envelope is flat — its nodes " + id(f[0]) + ", " + id(f[1]) +
           " and " + id(f[2]) + " are collinear, so it has no normal");
    // The key ignores winding. Two copies wound in opposite ways would pair up all their edges and
    // satisfy check_edges, so they must be caught here.
    const FaceKey key = face_key(f);
    const auto [it, fresh] = first.emplace(key, i);
    if (!fresh)
      fail(kOp + "facets " + std::to_string(it->second) + " and " + std::to_string(i) +
           " of the envelope share the same three nodes " + id(key[0]) + ", " + id(key[1]) + ", " + id(key[2]));
  }
}

// Records each edge with its direction. Facet (0, 1, 2) walks 0-1, 1-2 and 2-0, and its neighbour
// must walk 1-0. No direction may occur twice and each needs its reverse, so a surface that passes
// has exactly two facets on every edge, consistently wound.
void Envelope::check_edges() const {
  std::unordered_map<std::uint64_t, std::uint32_t> walks;
  walks.reserve(3 * facets.size());
  for (std::uint32_t i = 0; i < facets.size(); ++i)
    for (std::size_t e = 0; e < 3; ++e) {
      const std::uint32_t a = facets[i][e], b = facets[i][(e + 1) % 3];
      const auto [it, fresh] = walks.emplace(pack(a, b), i);
      if (!fresh)
        fail(kOp + "facets " + std::to_string(it->second) + " and " + std::to_string(i) + " of the envelope both walk the edge (" +
             id(a) + ", " + id(b) +
             ") in the same direction, so they disagree on which side is out — orient the surface consistently (see "
             "orient()) or remove the overlap");
    }
  // Open edges, named in facet order.
  for (std::uint32_t i = 0; i < facets.size(); ++i)
    for (std::size_t e = 0; e < 3; ++e) {
      const std::uint32_t a = facets[i][e], b = facets[i][(e + 1) % 3];
      // Needs the complete map, hence the second loop: the opposite facet may come later in the
      // list.
      if (!walks.contains(pack(b, a)))
        fail(kOp + "edge (" + id(a) + ", " + id(b) + ") of facet " + std::to_string(i) +
             " has no facet on its other side, so the envelope is not closed");
    }
}

void Envelope::check_crossings() const {
  const auto hit = find_crossing_facets(points, facets);
  if (!hit) return;
  const auto nodes = [&](std::uint32_t f) {
    return id(facets[f][0]) + ", " + id(facets[f][1]) + ", " + id(facets[f][2]);
  };
  const auto tri = [&](std::uint32_t f) {
    return Triangle{points[facets[f][0]], points[facets[f][1]], points[facets[f][2]]};
  };
  fail(kOp + "facets " + std::to_string(hit->first) + " (nodes " + nodes(hit->first) + ") and " +
       std::to_string(hit->second) + " (nodes " + nodes(hit->second) + ") of the envelope pass through each other at " +
       position(meeting_point(tri(hit->first), tri(hit->second))) + ", so the surface has no well-defined inside");
}

// Adds the signed tetrahedra from the box centre to each facet, positive where the facet's normal
// points away from the centre. For a unit cube, each of the 12 triangles adds 0.5, and 6 / 6 gives
// 1. On a closed surface the reference point cancels out; a central one keeps the terms, and so
// their rounding, small.
double Envelope::signed_volume() const {
  if (facets.empty()) return -0.0;
  const auto [lo, hi] = bounding_box(points);
  const Point3 c{(lo[0] + hi[0]) * 0.5, (lo[1] + hi[1]) * 0.5, (lo[2] + hi[2]) * 0.5};
  // Negative zero is the neutral start of a floating-point sum: adding it to any term, -0.0
  // included, leaves that term unchanged.
  double sum = -0.0;
  for (const Tri& f : facets) {
    const Point3 &p0 = points[f[0]], &p1 = points[f[1]], &p2 = points[f[2]];
    const double ax = p0[0] - c[0], ay = p0[1] - c[1], az = p0[2] - c[2];
    const double bx = p1[0] - c[0], by = p1[1] - c[1], bz = p1[2] - c[2];
    const double cx = p2[0] - c[0], cy = p2[1] - c[1], cz = p2[2] - c[2];
    sum += ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz) + az * (bx * cy - by * cx);
  }
  return sum / 6.0;
}

FaceKeySet Envelope::facet_keys() const {
  FaceKeySet keys;
  keys.reserve(facets.size());
  for (const Tri& f : facets) keys.insert(face_key(f));
  return keys;
}

double Envelope::mean_edge_length() const {
  if (facets.empty()) return 0.0;
  const auto len = [&](std::uint32_t a, std::uint32_t b) {
    const double x = points[a][0] - points[b][0], y = points[a][1] - points[b][1], z = points[a][2] - points[b][2];
    return std::sqrt(x * x + y * y + z * z);
  };
  double sum = 0.0;
  for (const Tri& f : facets) sum += len(f[2], f[0]) + len(f[1], f[2]) + len(f[0], f[1]);
  // On a closed surface each edge is measured from both its facets, which leaves the mean
  // unaffected: a tetrahedron sums 12 lengths for 6 edges.
  return sum / (3.0 * static_cast<double>(facets.size()));
}

// Works in two passes, edges and then facets, so a facet request applies only if its triangle came
// through the edge pass uncut. New points go to the end and existing indices stay valid, but the
// order of the facets may change.
void Envelope::subdivide(std::span<const SurfaceSplit> splits) {
  std::vector<EdgeKey> edges;
  std::vector<Tri> facet_requests;
  for (const SurfaceSplit& s : splits) {
    if (s.kind == SurfaceSplit::Facet)
      facet_requests.push_back(s.nodes);
    else
      edges.push_back({std::min(s.nodes[0], s.nodes[1]), std::max(s.nodes[0], s.nodes[1])});
  }
  // Sorting makes the new point numbers independent of the order of the requests, and removing
  // repeats keeps an edge from getting two midpoints.
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  if (edges.empty() && facet_requests.empty()) return;

  // An edge cut before (and restored since) gets its old midpoint back: a second point at the
  // same place would break the next tetrahedralization.
  const auto n = static_cast<std::uint32_t>(node_ids.size());
  std::unordered_map<EdgeKey, std::uint32_t, KeyHash> mids;
  mids.reserve(edges.size());
  std::unordered_map<EdgeKey, std::uint32_t, KeyHash> earlier;
  // Relies on logged edges being stored ascending, as the loop below writes them.
  for (std::uint32_t k = 0; k < added.size(); ++k)
    if (added[k].kind == SurfaceSplit::Edge) earlier.emplace(EdgeKey{added[k].nodes[0], added[k].nodes[1]}, n + k);
  for (const EdgeKey& e : edges) {
    if (const auto it = earlier.find(e); it != earlier.end()) {
      mids.emplace(e, it->second);
      continue;
    }
    const auto m = static_cast<std::uint32_t>(points.size());
    // The point and its log entry must be appended together, or every later entry would name the
    // wrong point.
    points.push_back(midpoint(points[e[0]], points[e[1]]));
    added.push_back({SurfaceSplit::Edge, {e[0], e[1], 0}});
    mids.emplace(e, m);
  }

  if (!mids.empty()) {
    const auto cut = [&](std::uint32_t a, std::uint32_t b) -> std::optional<std::uint32_t> {
      const auto it = mids.find(EdgeKey{std::min(a, b), std::max(a, b)});
      if (it == mids.end()) return std::nullopt;
      return it->second;
    };
    std::vector<Tri> next;
    // A facet with one, two or three cut edges becomes two, three or four, one more per cut; with
    // two facets on each edge, that is two more per midpoint.
    next.reserve(facets.size() + 2 * mids.size());
    for (const Tri& f : facets) {
      const std::uint32_t a = f[0], b = f[1], c = f[2];
      const auto ab = cut(a, b), bc = cut(b, c), ca = cut(c, a);
      // All pieces in these branches keep the winding of f. Neighbours still match because the
      // shared edge is cut at the same midpoint on both sides.
      if (ab && bc && ca) {
        next.insert(next.end(), {Tri{a, *ab, *ca}, Tri{*ab, b, *bc}, Tri{*ca, *bc, c}, Tri{*ab, *bc, *ca}});
      } else if (ab && bc) {
        // Cuts off the corner between the two midpoints, then splits the remaining quadrangle
        // along a diagonal. Facet (0, 1, 2) with midpoints 7 and 8 becomes (7, 1, 8), (0, 7, 8),
        // (0, 8, 2). The next two branches do the same for the other corners.
        next.insert(next.end(), {Tri{*ab, b, *bc}, Tri{a, *ab, *bc}, Tri{a, *bc, c}});
      } else if (ab && ca) {
        next.insert(next.end(), {Tri{*ca, a, *ab}, Tri{c, *ca, *ab}, Tri{c, *ab, b}});
      } else if (bc && ca) {
        next.insert(next.end(), {Tri{*bc, c, *ca}, Tri{b, *bc, *ca}, Tri{b, *ca, a}});
      } else if (ab) {
        next.insert(next.end(), {Tri{a, *ab, c}, Tri{*ab, b, c}});
      } else if (bc) {
        next.insert(next.end(), {Tri{b, *bc, a}, Tri{*bc, c, a}});
      } else if (ca) {
        next.insert(next.end(), {Tri{c, *ca, b}, Tri{*ca, a, b}});
      } else {
        next.push_back(f);
      }
    }
    facets = std::move(next);
  }

  if (!facet_requests.empty()) {
    std::unordered_map<FaceKey, std::uint32_t, KeyHash> stored;  // keyed by the stored triple
    stored.reserve(facets.size());
    for (std::uint32_t i = 0; i < facets.size(); ++i) stored.emplace(facets[i], i);
    for (const Tri& r : facet_requests) {
      // A request must name the nodes in the stored order; another rotation of the same triangle
      // is not found. Facets cut in the edge pass or by an earlier equal request are missing too,
      // and are skipped without adding a point.
      const auto it = stored.find(r);
      if (it == stored.end()) continue;
      const std::uint32_t i = it->second;
      stored.erase(it);
      const Point3 &pa = points[r[0]], &pb = points[r[1]], &pc = points[r[2]];
      const auto m = static_cast<std::uint32_t>(points.size());
      // The centroid is complete before push_back can move the storage; pa, pb and pc must not be
      // used after it.
      points.push_back({(pa[0] + pb[0] + pc[0]) / 3.0, (pa[1] + pb[1] + pc[1]) / 3.0, (pa[2] + pb[2] + pc[2]) / 3.0});
      added.push_back({SurfaceSplit::Facet, r});
      const auto last = static_cast<std::uint32_t>(facets.size() - 1);
      // Fills the gap with the last facet instead of shifting the list, and corrects that facet's
      // index. Splitting facet 3 of 10 moves facet 9 to place 3, and the three new ones bring the
      // count to 12.
      if (i != last) {
        facets[i] = facets[last];
        stored[facets[i]] = i;
      }
      facets.pop_back();
      // Each piece keeps one side of r in its direction, so the neighbours need no change.
      for (const Tri& t : {Tri{r[0], r[1], m}, Tri{r[1], r[2], m}, Tri{r[2], r[0], m}}) {
        stored.emplace(t, static_cast<std::uint32_t>(facets.size()));
        facets.push_back(t);
      }
    }
  }
  volume = signed_volume();
}

// A later point may sit on an edge or facet that an earlier one created, so undoing has to start
// at the end. With 8 input nodes and two entries the result is 9, then 8.
std::vector<std::pair<std::uint32_t, SurfaceSplit>> Envelope::added_in_reverse() const {
  std::vector<std::pair<std::uint32_t, SurfaceSplit>> out;
  out.reserve(added.size());
  const auto n = static_cast<std::uint32_t>(node_ids.size());
  // Testing before decrementing lets the unsigned counter stop at 0 and handles an empty log.
  for (std::size_t k = added.size(); k-- > 0;) out.emplace_back(n + static_cast<std::uint32_t>(k), added[k]);
  return out;
}

// Tables that view the facets are stale afterwards and need EnvelopeTables::replace with the new
// list. `fresh` must not point into facets itself, since erasing and inserting move its elements.
void Envelope::replace_facets(std::span<const Tri> old, std::span<const Tri> fresh) {
  std::vector<FaceKey> gone;
  gone.reserve(old.size());
  for (const Tri& f : old) gone.push_back(face_key(f));
  std::sort(gone.begin(), gone.end());
  // Runs before the insertion, so a fresh facet on the same nodes as an old one is kept; the
  // remaining facets stay in order.
  std::erase_if(facets, [&](const Tri& f) { return std::binary_search(gone.begin(), gone.end(), face_key(f)); });
  facets.insert(facets.end(), fresh.begin(), fresh.end());
  volume = signed_volume();
}

Error cannot_fit_error(const Envelope& envelope, const SurfaceSplit& split) {
  const bool edge = split.kind == SurfaceSplit::Edge;
  std::string positions;
  // An edge uses only its first two nodes; the third slot is no endpoint and must not be printed.
  for (std::size_t k = 0; k < (edge ? 2u : 3u); ++k) {
    if (k > 0) positions += " – ";
    positions += envelope.position(envelope.points[split.nodes[k]]);
  }
  return Error::message(kOp + "cannot fit the envelope's " + (edge ? "edge" : "facet") + " " + positions +
                        " into the mesh without adding a node on the surface. Pass allow_surface_nodes to let the "
                        "mesher subdivide the envelope there — its shape is kept, only its facets are cut finer — or "
                        "refine the surface mesh yourself around that spot.");
}

void sort_splits(std::vector<SurfaceSplit>& splits) {
  // Ignores the unused slot of an edge, so edge (2, 5) sorts ahead of facet (2, 5, 7) whatever
  // that slot holds.
  const auto third = [](const SurfaceSplit& s) { return s.kind == SurfaceSplit::Facet ? s.nodes[2] : 0u; };
  std::stable_sort(splits.begin(), splits.end(), [&](const SurfaceSplit& a, const SurfaceSplit& b) {
    if (a.nodes[0] != b.nodes[0]) return a.nodes[0] < b.nodes[0];
    if (a.nodes[1] != b.nodes[1]) return a.nodes[1] < b.nodes[1];
    return third(a) < third(b);
  });
}

void dedup_splits(std::vector<SurfaceSplit>& splits) {
  // Compares neighbours only, so equal splits standing apart both stay; sort first. Two edges that
  // differ just in the unused third slot count as equal.
  splits.erase(std::unique(splits.begin(), splits.end(),
                           [](const SurfaceSplit& a, const SurfaceSplit& b) {
                             return a.kind == b.kind && a.nodes[0] == b.nodes[0] && a.nodes[1] == b.nodes[1] &&
                                    (a.kind != SurfaceSplit::Facet || a.nodes[2] == b.nodes[2]);
                           }),
               splits.end());
}

}  // namespace pym::mesh_ops::internal::tet

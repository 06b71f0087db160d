// Boundary segment recovery: the triangles a contour segment crosses are replaced by the ear
// clipping of the two polygons on either side of it. Sides and turns are CdtMesh::turn, the
// decisions the triangulation was built by: a vertex a round-off away from the segment's line is
// on the side the walk found it, and none is on the line but the segment's ends.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "meshing/triangulate_surface/cdt_mesh.hpp"

namespace pym::mesh_ops::internal::cdt {

namespace {

[[noreturn]] void cannot_recover() {
  fail("triangulate_surface: could not recover a boundary edge (degenerate contour?)");
}
[[noreturn]] void internal_error() { fail("triangulate_surface: internal error recovering a boundary edge"); }

std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

// A map from edge keys to values that keeps the first value given for a key: a list searched in
// turn while short (a cavity is mostly two or three triangles), hashed beyond.
template <class V>
class EdgeMap {
 public:
  void emplace(std::uint64_t key, V value) {
    if (find(key)) return;
    if (hashed_.empty() && list_.size() < kShort) {
      list_.emplace_back(key, value);
      return;
    }
    if (hashed_.empty()) hashed_.insert(list_.begin(), list_.end());
    hashed_.emplace(key, value);
  }
  const V* find(std::uint64_t key) const {
    if (!hashed_.empty()) {
      const auto it = hashed_.find(key);
      return it == hashed_.end() ? nullptr : &it->second;
    }
    for (const auto& [k, v] : list_)
      if (k == key) return &v;
    return nullptr;
  }

 private:
  static constexpr std::size_t kShort = 24;
  std::vector<std::pair<std::uint64_t, V>> list_;
  std::unordered_map<std::uint64_t, V> hashed_;
};

}  // namespace

std::vector<std::array<std::uint32_t, 3>> clip_cavity_polygon(std::span<const std::uint32_t> chain,
                                                              std::span<const Point2> points,
                                                              std::span<const Point2> jittered) {
  std::vector<std::array<std::uint32_t, 3>> out;
  const std::size_t m = chain.size();
  if (m < 3) return out;
  const auto turn = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return cdt::turn(points, jittered, a, b, c);
  };
  std::vector<std::size_t> ring(m);
  for (std::size_t i = 0; i < m; ++i) ring[i] = i;
  // From the segment's start along one side to its end and back: counter-clockwise when that side
  // is the right one.
  if (turn(chain[0], chain[m - 1], chain[1]) > 0) std::reverse(ring.begin(), ring.end());
  const std::size_t limit = m * m + 16;
  std::size_t cut = 0;
  while (ring.size() > 3) {
    if (cut + 1 > limit) break;
    bool found = false;
    const std::size_t r = ring.size();
    for (std::size_t k = 0; k < r && !found; ++k) {
      const std::uint32_t p = chain[ring[(k + r - 1) % r]], c = chain[ring[k]], q = chain[ring[(k + 1) % r]];
      const double corner = turn(p, c, q);
      if (!(corner > 0) && !std::isnan(corner)) continue;
      bool blocked = false;
      for (std::size_t j = 0; j < r && !blocked; ++j) {
        if (j == k || j == (k + r - 1) % r || j == (k + 1) % r) continue;
        const std::uint32_t x = chain[ring[j]];
        const double o1 = turn(p, c, x), o2 = turn(c, q, x), o3 = turn(q, p, x);
        blocked = (o1 > 0 && o2 > 0 && o3 > 0) || (o1 < 0 && o2 < 0 && o3 < 0);
      }
      if (blocked) continue;
      out.push_back({chain[ring[(k + r - 1) % r]], chain[ring[k]], chain[ring[(k + 1) % r]]});
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(k));
      ++cut;
      found = true;
    }
    if (!found) break;
  }
  if (ring.size() == 3) out.push_back({chain[ring[0]], chain[ring[1]], chain[ring[2]]});
  return out;
}

void recover_segment(CdtMesh& mesh, std::uint32_t a, std::uint32_t b) {
  const auto side = [&](std::uint32_t w) { return mesh.turn(a, b, w); };
  // The lowest slot around a that opens towards b.
  std::vector<std::uint32_t> around;
  if (!mesh.star(a, around)) {
    around.clear();
    for (std::size_t s = 0; s < mesh.slots(); ++s)
      if (!mesh.triangles[s].removed && mesh.triangles[s].corner(a) < 3) around.push_back(static_cast<std::uint32_t>(s));
  }
  std::sort(around.begin(), around.end());
  std::int64_t start = -1;
  std::uint32_t r = 0, l = 0;
  for (std::uint32_t s : around) {
    const CdtTriangle& t = mesh.triangles[s];
    const int k = t.corner(a);
    const std::uint32_t rr = t.v[(k + 1) % 3], ll = t.v[(k + 2) % 3];
    if (side(rr) <= 0 && side(ll) >= 0) {
      start = s;
      r = rr;
      l = ll;
      break;
    }
  }
  if (start < 0) cannot_recover();

  std::vector<std::size_t> crossed{static_cast<std::size_t>(start)};
  EdgeMap<bool> in_cavity;  // by slot
  in_cavity.emplace(static_cast<std::size_t>(start), true);
  std::vector<std::uint32_t> right{a, r}, left{a, l};
  std::size_t at = static_cast<std::size_t>(start);
  for (std::size_t steps = 0;; ++steps) {
    if (steps > mesh.slots()) cannot_recover();  // a walk longer than the mesh goes round in circles
    const CdtTriangle& t = mesh.triangles[at];
    const int k = t.edge(r, l);
    if (k == 3) internal_error();
    const std::int32_t next = t.nbr[k];
    if (!mesh.live(next)) fail("triangulate_surface: boundary edge recovery ran off the mesh (degenerate contour?)");
    const CdtTriangle& u = mesh.triangles[next];
    int ci = 0;
    while (ci < 3 && (u.v[ci] == r || u.v[ci] == l)) ++ci;
    if (ci == 3) internal_error();
    const std::uint32_t c = u.v[ci];
    if (in_cavity.find(static_cast<std::size_t>(next))) cannot_recover();
    in_cavity.emplace(static_cast<std::size_t>(next), true);
    crossed.push_back(static_cast<std::size_t>(next));
    at = static_cast<std::size_t>(next);
    if (c == b) {
      right.push_back(b);
      left.push_back(b);
      break;
    }
    if (side(c) > 0) {
      left.push_back(c);
      l = c;
    } else {
      right.push_back(c);
      r = c;
    }
  }

  // The links from the cavity's rim to the triangles around it, by the rim edge as the crossed
  // triangles held it.
  EdgeMap<std::int32_t> rim;
  for (std::size_t s : crossed) {
    const CdtTriangle& t = mesh.triangles[s];
    for (int k = 0; k < 3; ++k) {
      const std::int32_t n = t.nbr[k];
      if (n >= 0 && !in_cavity.find(static_cast<std::size_t>(n)))
        rim.emplace(edge_key(t.v[k], t.v[(k + 1) % 3]), n);
    }
  }
  for (std::size_t s : crossed) mesh.remove(s);
  const auto right_triangles = clip_cavity_polygon(right, mesh.points, mesh.jittered);
  const auto left_triangles = clip_cavity_polygon(left, mesh.points, mesh.jittered);
  // A chain of m points that does not give m − 2 triangles leaves a gap.
  if (right_triangles.size() + 2 != right.size() || left_triangles.size() + 2 != left.size()) cannot_recover();
  std::vector<std::size_t> fresh;
  EdgeMap<std::size_t> inside;
  for (const auto* list : {&right_triangles, &left_triangles}) {
    for (const auto& tri : *list) {
      const std::size_t s = mesh.take_slot();
      mesh.write(s, tri, {-1, -1, -1}, {0, 0, 0});
      fresh.push_back(s);
      for (int k = 0; k < 3; ++k) inside.emplace(edge_key(tri[k], tri[(k + 1) % 3]), s);
    }
  }
  // Each cavity is linked at once, inside and to its rim, so a later segment can walk through it.
  for (std::size_t s : fresh) {
    CdtTriangle& t = mesh.triangles[s];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t p = t.v[k], q = t.v[(k + 1) % 3];
      if (const std::size_t* in = inside.find(edge_key(q, p))) {
        t.nbr[k] = static_cast<std::int32_t>(*in);
      } else if (const std::int32_t* out = rim.find(edge_key(p, q))) {
        t.nbr[k] = *out;
        mesh.relink(*out, q, p, static_cast<std::int32_t>(s));
      }
    }
  }
}

}  // namespace pym::mesh_ops::internal::cdt

/*
 * Puts a pyramid under each quadrangle of a front, and lowers the apexes that run into other
 * faces. Each facet's base, normal and first height are worked out once; each round then builds
 * the whole cap from the current heights, tests it, halves the heights of the crossing pyramids
 * and starts again. Quadrangles, heights and pyramids are linked only by their common facet order.
 * Apexes stay provisional, marked by a bit in the entry, until cap_node_id turns entries into
 * Coords ids.
 */
#include "meshing/pave_volume/pyramids.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <map>
#include <string>

#include "base/error.hpp"
#include "base/saturate.hpp"
#include "meshing/pave_volume/grow_layers.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

namespace pym::mesh_ops::internal {

using namespace plaster;

namespace {

using ApexKey = std::array<std::int64_t, 3>;

// Rounded half away from zero, saturated, NaN 0.
std::int64_t key_of(double x) { return saturating_cast<std::int64_t>(std::round(x)); }

// Takes at each base corner the triple product of its two base edges and the vector to the apex.
// Over a unit square wound counter-clockwise, an apex at height h above the centre gives h at all
// four corners. The negated comparison refuses NaN as well as zero.
bool pyramid_positive(const std::array<P3, 4>& base, const P3& apex) {
  for (std::size_t k = 0; k < 4; ++k) {
    const P3& b = base[k];
    const double t = dot(cross(sub(base[(k + 1) % 4], b), sub(base[(k + 3) % 4], b)), sub(apex, b));
    if (!(t > 0.0)) return false;
  }
  return true;
}

// A QUA4 facet of the front: its base (against the facet's order), centroid, unit normal away
// from the core (or zero) and apex height.
struct QuadFrame {
  std::array<P3, 4> base;
  P3 centre, u;
  double height;
  // Steps from the centroid against u, so towards the core. With a zero u the apex stays at the
  // centroid, where a flat base gives zero products and pyramid_positive refuses it.
  P3 apex(double h) const { return {centre[0] - h * u[0], centre[1] - h * u[1], centre[2] - h * u[2]}; }
};

// A pyramid's apex is halved at most this many times.
constexpr int kLowerings = 4;

PyramidCap build_cap(const PlasterFront& front, std::span<const QuadFrame> quads, std::span<const double> heights,
                     double tol) {
  PyramidCap cap;
  std::map<ApexKey, CapNode> apex_of;
  std::size_t q = 0;
  for (std::size_t i = 0; i < front.facets.size(); ++i) {
    const auto n = front.facets[i].nodes;
    if (front.facets[i].kind == 0) {
      cap.triangles.push_back({n[0], n[1], n[2]});
      continue;
    }
    const P3 apex = quads[q].apex(heights[q]);
    // Advances on quadrangles alone, so that quads[q], heights[q] and cap.pyramids[q] belong to
    // one facet.
    ++q;
    // Apexes whose coordinates round to the same multiples of tol share one node, placed where the
    // first of them lies.
    const ApexKey key{key_of(apex[0] / tol), key_of(apex[1] / tol), key_of(apex[2] / tol)};
    // The index is read before the coordinates are appended: with two apexes stored (six doubles)
    // a new one gets 2. A key already present keeps its entry.
    const auto [it, fresh] = apex_of.emplace(key, APEX_PENDING_BIT | (cap.apexes.size() / 3));
    if (fresh) cap.apexes.insert(cap.apexes.end(), apex.begin(), apex.end());
    const CapNode a = it->second;
    cap.pyramids.push_back({n[0], n[3], n[2], n[1], a});
    // Each side follows its base edge in the facet's own direction, which turns its normal into
    // the pyramid and away from the core.
    cap.triangles.push_back({n[3], n[0], a});
    cap.triangles.push_back({n[2], n[3], a});
    cap.triangles.push_back({n[1], n[2], a});
    cap.triangles.push_back({n[0], n[1], a});
  }
  return cap;
}

// Per apex, 1 when a triangle through it meets, away from shared nodes, a triangle of the core's
// envelope or a QUA4 of the front (split on its 0-2 diagonal).
std::vector<std::uint8_t> crossing_apexes(const PlasterFront& front, const PyramidCap& cap) {
  const std::size_t n = front.node_count();
  const std::size_t apex_count = cap.apexes.size() / 3;
  PYM_ASSERT(n + apex_count < std::numeric_limits<std::uint32_t>::max(), "pave_volume: too many nodes");
  std::vector<Point3> points(front.positions.begin(), front.positions.end());
  for (std::size_t k = 0; k < apex_count; ++k)
    points.push_back({cap.apexes[3 * k], cap.apexes[3 * k + 1], cap.apexes[3 * k + 2]});
  const auto point_of = [&](CapNode e) {
    return static_cast<std::uint32_t>(e & APEX_PENDING_BIT ? n + (e & ~APEX_PENDING_BIT) : e);
  };
  std::vector<std::array<std::uint32_t, 3>> facets;
  // A side that two pyramids share appears twice and does not bound the core, so both copies are
  // left out of the test.
  for (const CapTriangle& t : drop_paired_triangles(cap.triangles))
    facets.push_back({point_of(t[0]), point_of(t[1]), point_of(t[2])});
  // Only the quadrangles are added, since the front's triangles are already in cap.triangles.
  for (const PlasterFacet& f : front.facets)
    if (f.kind == 1) append_triangles(f.nodes, facets);
  const std::vector<std::uint8_t> meets = tet::facets_meeting_others(points, facets);
  std::vector<std::uint8_t> out(apex_count, 0);
  // Points from n on are apexes: with n = 10, vertex 12 marks apex 2. A meeting triangle without
  // an apex marks nothing.
  for (std::size_t k = 0; k < facets.size(); ++k)
    if (meets[k])
      for (const std::uint32_t v : facets[k])
        if (v >= n) out[v - n] = 1;
  return out;
}

}  // namespace

std::array<P3, 4> quad_corner_positions(std::span<const P3> positions, const PlasterFacet& facet) {
  return {node_position(positions, facet.nodes[0]), node_position(positions, facet.nodes[1]),
          node_position(positions, facet.nodes[2]), node_position(positions, facet.nodes[3])};
}

PyramidCap cap_quads_with_pyramids(const PlasterFront& front, const tet::WorkingFrame& frame) {
  // The floor keeps tol above zero on a front without length, so that build_cap does not divide 0
  // by 0.
  const double tol = std::max(mean_edge_length(front), DBL_MIN) * 1e-7;
  std::vector<QuadFrame> quads;
  for (const PlasterFacet& f : front.facets) {
    if (f.kind == 0) continue;
    const std::array<P3, 4> p = quad_corner_positions(front.positions, f);
    QuadFrame q{{p[0], p[3], p[2], p[1]}, {}, facet_normal_area(front.positions, f).normal, 0.0};
    for (const P3& x : p)
      for (int a = 0; a < 3; ++a) q.centre[a] += x[a];
    for (double& x : q.centre) x *= 0.25;
    // A quarter of the mean side: four sides of 1 give 0.25.
    q.height =
        (norm(sub(p[1], p[0])) + norm(sub(p[2], p[1])) + norm(sub(p[3], p[2])) + norm(sub(p[0], p[3]))) * 0.25 * 0.25;
    const P3 apex = q.apex(q.height);
    if (!pyramid_positive(q.base, apex)) {
      const std::array<P3, 5> corners{q.base[0], q.base[1], q.base[2], q.base[3], apex};
      fail_flat_layer_cell(corners, frame);
    }
    quads.push_back(q);
  }
  // An apex whose pyramid crosses a neighbour or the front beyond is lowered, halving its height,
  // while the lower pyramid stays positive.
  std::vector<double> heights(quads.size());
  for (std::size_t q = 0; q < quads.size(); ++q) heights[q] = quads[q].height;
  // Rounds 0 to 3 may halve heights; round 4 builds from the last heights and returns without a
  // test. A height can so fall to 1/16 of its start.
  for (int round = 0;; ++round) {
    // Built anew each round, because a moved apex can part from one it was merged with or join
    // another.
    PyramidCap cap = build_cap(front, quads, heights, tol);
    if (round == kLowerings) return cap;
    const std::vector<std::uint8_t> crossing = crossing_apexes(front, cap);
    bool lowered = false;
    for (std::size_t q = 0; q < quads.size(); ++q) {
      if (!crossing[cap.pyramids[q][4] & ~APEX_PENDING_BIT]) continue;
      const double h = heights[q] * 0.5;
      // On a warped base a lower apex can stop being positive at some corner; the height then
      // stays as it is.
      if (!pyramid_positive(quads[q].base, quads[q].apex(h))) continue;
      heights[q] = h;
      lowered = true;
    }
    if (!lowered) return cap;
  }
}

std::vector<CapTriangle> drop_paired_triangles(std::span<const CapTriangle> triangles) {
  // Sorted keys: a run of equal keys is a triangle met more than once.
  std::vector<CapTriangle> keys(triangles.begin(), triangles.end());
  // Sorting the nodes makes winding and starting node irrelevant: (5, 2, 9) and (9, 5, 2) both
  // become (2, 5, 9).
  for (CapTriangle& k : keys) std::sort(k.begin(), k.end());
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint8_t> keep(keys.size(), 1);
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
    // All copies in the run go, none is kept as a representative.
    if (j - i > 1)
      for (std::size_t k = i; k < j; ++k) keep[order[k]] = 0;
    i = j;
  }
  std::vector<CapTriangle> out;
  for (std::size_t i = 0; i < triangles.size(); ++i)
    if (keep[i]) out.push_back(triangles[i]);
  return out;
}

// With first_apex 100, the entry APEX_PENDING_BIT + 3 gives 103, while a plain 3 gives
// node_ids[3].
std::uint32_t cap_node_id(CapNode entry, std::span<const std::uint32_t> node_ids, std::uint32_t first_apex,
                          std::size_t apex_count) {
  if (entry & APEX_PENDING_BIT) {
    const CapNode k = entry & ~APEX_PENDING_BIT;
    if (k >= apex_count) panic("pave_volume: apex " + std::to_string(k) + " beyond the apex table (internal error)");
    return first_apex + static_cast<std::uint32_t>(k);
  }
  // The range is checked first, so that node_ids is not read beyond its end.
  if (entry >= node_ids.size() || node_ids[entry] == UNREGISTERED_NODE)
    panic("pave_volume: front node " + std::to_string(entry) + " has no Coords id (internal error)");
  return node_ids[entry];
}

}  // namespace pym::mesh_ops::internal

/*
 * Covers the quads of a front with pyramids, so that what remains to be meshed is bounded by
 * triangles alone. Each quad gets an apex on its core side and is replaced by the four side
 * triangles, while triangular facets pass straight through. Until apexes have mesh ids, entries
 * refer to them by a tagged index into the apex table. Separate helpers remove triangles that
 * occur more than once and turn front or tagged entries into final node ids.
 */
#include "ops/mesh/pave_volume/pyramids.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <string>
#include <map>

#include "base/error.hpp"
#include "base/saturate.hpp"
#include "ops/mesh/pave_volume/grow_layers.hpp"

namespace pym::mesh_ops {

using namespace plaster;

namespace {

using ApexKey = std::array<std::int64_t, 3>;

// Rounded half away from zero, saturated, NaN 0.
std::int64_t key_of(double x) { return saturating_cast<std::int64_t>(std::round(x)); }

// Fails unless the apex lies strictly on the inner side of every base corner.
void check_pyramid(const std::array<P3, 4>& base, const P3& apex) {
  // At each corner the two base edges and the vector to the apex must form a positive triple
  // product. Testing all four corners also covers a warped base, and the negated comparison
  // rejects NaN.
  for (std::size_t k = 0; k < 4; ++k) {
    const P3& b = base[k];
    const double t = dot(cross(sub(base[(k + 1) % 4], b), sub(base[(k + 3) % 4], b)), sub(apex, b));
    if (!(t > 0.0)) {
      const std::array<P3, 5> corners{base[0], base[1], base[2], base[3], apex};
      fail_flat_layer_cell(corners);
    }
  }
}

}  // namespace

std::array<P3, 4> quad_corner_positions(std::span<const P3> positions, const PlasterFacet& facet) {
  return {node_position(positions, facet.nodes[0]), node_position(positions, facet.nodes[1]),
          node_position(positions, facet.nodes[2]), node_position(positions, facet.nodes[3])};
}

PyramidCap cap_quads_with_pyramids(const PlasterFront& front) {
  // Apexes are matched on a grid of 1e-7 of the mean edge length. The DBL_MIN floor keeps the
  // divisions by tol below away from zero.
  const double tol = std::max(mean_edge_length(front), DBL_MIN) * 1e-7;
  PyramidCap cap;
  std::map<ApexKey, CapNode> apex_of;
  for (const PlasterFacet& f : front.facets) {
    const auto n = f.nodes;
    if (f.kind == 0) {
      cap.triangles.push_back({n[0], n[1], n[2]});
      continue;
    }
    const std::array<P3, 4> p = quad_corner_positions(front.positions, f);
    P3 centre{};
    for (const P3& q : p)
      for (int a = 0; a < 3; ++a) centre[a] += q[a];
    for (double& x : centre) x *= 0.25;
    const P3 u = facet_normal_area(front.positions, f).normal;  // unit, away from the core, or zero
    // The perimeter times 0.25 is the mean side, and the height is a quarter of that: a square of
    // side 2 gives 8 * 0.25 * 0.25 = 0.5.
    const double h =
        (norm(sub(p[1], p[0])) + norm(sub(p[2], p[1])) + norm(sub(p[3], p[2])) + norm(sub(p[0], p[3]))) * 0.25 * 0.25;
    const P3 apex{centre[0] - h * u[0], centre[1] - h * u[1], centre[2] - h * u[2]};
    // The normal points away from the core and the apex lies the other way, so the base is passed
    // in reverse to make it face the apex.
    check_pyramid({p[0], p[3], p[2], p[1]}, apex);
    const ApexKey key{key_of(apex[0] / tol), key_of(apex[1] / tol), key_of(apex[2] / tol)};
    // The candidate index is the number of apexes stored so far, three doubles each. If the key
    // already exists, emplace keeps the earlier entry and this quad shares that apex.
    const auto [it, fresh] = apex_of.emplace(key, APEX_PENDING_BIT | (cap.apexes.size() / 3));
    if (fresh) cap.apexes.insert(cap.apexes.end(), apex.begin(), apex.end());
    const CapNode a = it->second;
    cap.pyramids.push_back({n[0], n[3], n[2], n[1], a});
    // Each side triangle runs its quad edge in the quad's own direction (n3 to n0, n0 to n1 and so
    // on), so the new surface keeps the orientation of the front.
    cap.triangles.push_back({n[3], n[0], a});
    cap.triangles.push_back({n[2], n[3], a});
    cap.triangles.push_back({n[1], n[2], a});
    cap.triangles.push_back({n[0], n[1], a});
  }
  return cap;
}

// Every copy of a repeated triangle goes, not all but one, since a face shared by two pyramids is
// no longer on the surface. Sorting the nodes ignores winding: (4, 7, 2) and (7, 4, 2) both become
// (2, 4, 7).
std::vector<CapTriangle> drop_paired_triangles(std::span<const CapTriangle> triangles) {
  // Sorted keys: a run of equal keys is a triangle met more than once.
  std::vector<CapTriangle> keys(triangles.begin(), triangles.end());
  for (CapTriangle& k : keys) std::sort(k.begin(), k.end());
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices instead of triangles lets the survivors come out in input order with their own
  // winding.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint8_t> keep(keys.size(), 1);
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) ++j;
    if (j - i > 1)
      for (std::size_t k = i; k < j; ++k) keep[order[k]] = 0;
    i = j;
  }
  std::vector<CapTriangle> out;
  for (std::size_t i = 0; i < triangles.size(); ++i)
    if (keep[i]) out.push_back(triangles[i]);
  return out;
}

// Apexes must hold consecutive ids from first_apex in table order: a tagged index 3 with
// first_apex 100 gives 103.
std::uint32_t cap_node_id(CapNode entry, std::span<const std::uint32_t> node_ids, std::uint32_t first_apex,
                          std::size_t apex_count) {
  if (entry & APEX_PENDING_BIT) {
    const CapNode k = entry & ~APEX_PENDING_BIT;
    if (k >= apex_count) panic("pave_volume: apex " + std::to_string(k) + " beyond the apex table (internal error)");
    return first_apex + static_cast<std::uint32_t>(k);
  }
  // The range test comes first because it guards the lookup beside it.
  if (entry >= node_ids.size() || node_ids[entry] == UNREGISTERED_NODE)
    panic("pave_volume: front node " + std::to_string(entry) + " has no Coords id (internal error)");
  return node_ids[entry];
}

}  // namespace pym::mesh_ops

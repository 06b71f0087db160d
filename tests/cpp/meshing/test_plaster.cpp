// Boundary layers grown inside closed surfaces: front geometry, shell check, offsets, growth and
// cleanup, the layer step, smoothing and the checked driver.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/parallel.hpp"
#include "mesh_fixtures.hpp"
#include "meshing/pave_volume/grow_layers.hpp"
#include "meshing/pave_volume/pave_volume.hpp"
#include "meshing/plaster/layer.hpp"
#include "meshing/plaster/shell.hpp"
#include "meshing/plaster/smooth.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops;
using namespace pym::mesh_ops::internal;
using namespace pym::mesh_ops::internal::plaster;
using namespace pym::mesh_testing;
using pym::testing::error_of;

namespace {

struct Surface {
  Vec xyz;
  Ids quads;
  Ids tris;
};

P3 at(const Vec& xyz, std::uint32_t v) { return {xyz[3 * v], xyz[3 * v + 1], xyz[3 * v + 2]}; }

// Appends `ids` (3 or 4 nodes) to the surface, reversed when its normal does not point along `out`.
void add_facet(Surface& s, Ids ids, const P3& out) {
  PlasterFront tmp;
  for (const auto v : ids) tmp.positions.push_back(at(s.xyz, v));
  PlasterFacet f{static_cast<std::uint32_t>(ids.size() - 3), {0, 1, 2, 3}};
  if (dot(facet_normal_area(tmp.positions, f).normal, out) < 0) std::reverse(ids.begin(), ids.end());
  auto& dst = ids.size() == 4 ? s.quads : s.tris;
  dst.insert(dst.end(), ids.begin(), ids.end());
}

// The surface of the box [0, l]^3 + shift, k[a] quadrangles along axis a; `sign` -1 for inward.
void add_box(Surface& s, std::array<std::uint32_t, 3> k, P3 l, P3 shift, double sign = 1.0) {
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> id;
  const auto node = [&](std::array<std::uint32_t, 3> g) {
    const auto [it, fresh] = id.emplace(g, static_cast<std::uint32_t>(s.xyz.size() / 3));
    if (fresh)
      for (int a = 0; a < 3; ++a) s.xyz.push_back(shift[a] + l[a] * g[a] / k[a]);
    return it->second;
  };
  for (int a = 0; a < 3; ++a)
    for (std::uint32_t side = 0; side < 2; ++side) {
      const int u = (a + 1) % 3, v = (a + 2) % 3;
      P3 out{};
      out[a] = sign * (side ? 1.0 : -1.0);
      for (std::uint32_t i = 0; i < k[u]; ++i)
        for (std::uint32_t j = 0; j < k[v]; ++j) {
          Ids q;
          for (const auto& [di, dj] : {std::pair{0u, 0u}, {1u, 0u}, {1u, 1u}, {0u, 1u}}) {
            std::array<std::uint32_t, 3> g{};
            g[a] = side * k[a];
            g[u] = i + di;
            g[v] = j + dj;
            q.push_back(node(g));
          }
          add_facet(s, q, out);
        }
    }
}

// A slab with a knife edge: k x k quadrangles above (z = h) and below (z = -h) of the square
// [0, k]^2, joined at its rim (z = 0).
Surface knife_slab(std::uint32_t k, double h) {
  Surface s;
  std::map<std::array<std::uint32_t, 3>, std::uint32_t> id;
  const auto node = [&](std::uint32_t i, std::uint32_t j, std::uint32_t side) {
    const bool rim = i == 0 || j == 0 || i == k || j == k;
    const auto [it, fresh] =
        id.emplace(std::array<std::uint32_t, 3>{i, j, rim ? 0 : side}, static_cast<std::uint32_t>(s.xyz.size() / 3));
    if (fresh) s.xyz.insert(s.xyz.end(), {double(i), double(j), rim ? 0.0 : side ? h : -h});
    return it->second;
  };
  for (std::uint32_t side = 0; side < 2; ++side)
    for (std::uint32_t i = 0; i < k; ++i)
      for (std::uint32_t j = 0; j < k; ++j)
        add_facet(s, {node(i, j, side), node(i + 1, j, side), node(i + 1, j + 1, side), node(i, j + 1, side)},
                  {0, 0, side ? 1.0 : -1.0});
  return s;
}

// An icosphere of radius 1 refined `levels` times.
Surface sphere(int levels) {
  const double t = (1 + std::sqrt(5.0)) / 2;
  std::vector<P3> p{{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                    {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<std::uint32_t, 3>> f{{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                               {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                               {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                               {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  for (int l = 0; l < levels; ++l) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid;
    const auto m = [&](std::uint32_t a, std::uint32_t b) {
      const auto [it, fresh] = mid.emplace(std::pair{std::min(a, b), std::max(a, b)}, static_cast<std::uint32_t>(p.size()));
      if (fresh) p.push_back({(p[a][0] + p[b][0]) / 2, (p[a][1] + p[b][1]) / 2, (p[a][2] + p[b][2]) / 2});
      return it->second;
    };
    std::vector<std::array<std::uint32_t, 3>> g;
    for (const auto& [a, b, c] : f) {
      const auto ab = m(a, b), bc = m(b, c), ca = m(c, a);
      g.insert(g.end(), {{a, ab, ca}, {b, bc, ab}, {c, ca, bc}, {ab, bc, ca}});
    }
    f = g;
  }
  Surface s;
  for (const auto& q : p) {
    const double r = norm(q);
    s.xyz.insert(s.xyz.end(), {q[0] / r, q[1] / r, q[2] / r});
  }
  for (const auto& [a, b, c] : f) {
    const P3 pa = at(s.xyz, a), pb = at(s.xyz, b), pc = at(s.xyz, c);
    add_facet(s, {a, b, c}, {pa[0] + pb[0] + pc[0], pa[1] + pb[1] + pc[1], pa[2] + pb[2] + pc[2]});
  }
  return s;
}

Mesh mesh_from(const Surface& s) {
  const CoordsHandle c = registry(3, s.xyz);
  Mesh m;
  if (!s.quads.empty()) m.add_sub(zone(c, ElementType::QUA4, s.quads));
  if (!s.tris.empty()) m.add_sub(zone(c, ElementType::TRI3, s.tris));
  return m;
}

Surface box(std::uint32_t k, P3 l = {1, 1, 1}, P3 shift = {0, 0, 0}) {
  Surface s;
  add_box(s, {k, k, k}, l, shift);
  return s;
}

PlasterFront front_of(const Surface& s) {
  PlasterFront f;
  for (std::uint32_t v = 0; v < s.xyz.size() / 3; ++v) f.add_node(v, at(s.xyz, v), 0);
  for (std::size_t i = 0; i < s.quads.size(); i += 4)
    f.facets.push_back({1, {s.quads[i], s.quads[i + 1], s.quads[i + 2], s.quads[i + 3]}});
  for (std::size_t i = 0; i < s.tris.size(); i += 3) f.facets.push_back({0, {s.tris[i], s.tris[i + 1], s.tris[i + 2], 0}});
  return f;
}

// Six times the signed volume of a face list about `c`; a quadrangle averages its two diagonal
// splits so that a face and its reverse cancel exactly.
double face_volume6(std::span<const P3> p, const P3& c) {
  const auto d = [&](std::size_t i) { return sub(p[i], c); };
  if (p.size() == 3) return dot(d(0), cross(d(1), d(2)));
  return 0.5 * (dot(d(0), cross(d(1), d(2))) + dot(d(0), cross(d(2), d(3))) + dot(d(1), cross(d(2), d(3))) +
                dot(d(1), cross(d(3), d(0))));
}

// The outward faces of a layer cell of n = 6 or 8 nodes, as local indices.
std::vector<std::vector<std::uint32_t>> cell_faces(std::size_t n) {
  const std::uint32_t h = static_cast<std::uint32_t>(n / 2);
  std::vector<std::vector<std::uint32_t>> faces;
  std::vector<std::uint32_t> inner, outer;
  for (std::uint32_t i = 0; i < h; ++i) {
    inner.push_back(h - 1 - i);
    outer.push_back(h + i);
    faces.push_back({i, (i + 1) % h, h + (i + 1) % h, h + i});
  }
  faces.push_back(inner);
  faces.push_back(outer);
  return faces;
}

struct LayerReport {
  double cells_volume = 0, enclosed = 0, min_quality = INFINITY;
};

// Checks that the cells, the envelope and the front close up face to face, and measures them.
LayerReport check_layers(const PlasterFront& front, const PlasterFront& envelope) {
  LayerReport r;
  const P3 c = envelope.positions.empty() ? P3{} : envelope.positions[0];
  std::map<std::vector<std::uint32_t>, int> keys;
  const auto facet_volume = [&](const PlasterFront& owner, const PlasterFacet& f) {
    std::vector<P3> p;
    for (std::size_t i = 0; i < f.size(); ++i) p.push_back(owner.positions[f.nodes[i]]);
    return face_volume6(p, c) / 6;
  };
  for (const auto& f : envelope.facets) {
    r.enclosed += facet_volume(envelope, f);
    ++keys[facet_key(f)];
  }
  for (const auto& f : front.facets) {
    r.enclosed -= facet_volume(front, f);
    ++keys[facet_key(f)];
  }
  const auto cell = [&](std::span<const std::uint32_t> nodes) {
    std::vector<std::uint32_t> sorted(nodes.begin(), nodes.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a cell holds a node twice";
    std::vector<P3> p;
    for (const auto v : nodes) p.push_back(front.positions[v]);
    r.min_quality = std::min(r.min_quality, cell_quality(p));
    double v6 = 0;
    for (const auto& face : cell_faces(nodes.size())) {
      std::vector<P3> q;
      std::vector<std::uint32_t> key;
      for (const auto i : face) {
        q.push_back(p[i]);
        key.push_back(nodes[i]);
      }
      v6 += face_volume6(q, c);
      std::sort(key.begin(), key.end());
      ++keys[key];
    }
    EXPECT_GT(v6, 0);
    r.cells_volume += v6 / 6;
  };
  for (const auto& h : front.hexes) cell(h);
  for (const auto& p : front.prisms) cell(p);
  for (const auto& [key, count] : keys) EXPECT_EQ(count, 2) << "a face not matched face to face";
  return r;
}

// The surface in the front-local numbering of `grown` (its envelope nodes, which never move).
PlasterFront envelope_of(const PlasterFront& grown, const Surface& s) {
  PlasterFront env = front_of(s);
  std::map<std::uint32_t, std::uint32_t> local;
  for (std::uint32_t v = 0; v < grown.node_count(); ++v)
    if (!grown.layer_node[v]) local.emplace(grown.node_ids[v], v);
  EXPECT_EQ(local.size(), env.node_count());
  for (auto& f : env.facets)
    for (std::size_t i = 0; i < f.size(); ++i) f.nodes[i] = local.at(f.nodes[i]);
  env.positions = grown.positions;
  for (std::uint32_t v = 0; v < local.size(); ++v) EXPECT_EQ(grown.positions[local.at(v)], at(s.xyz, v));
  return env;
}

}  // namespace

TEST(PlasterFront, FacetGeometryVolumeAndEdges) {
  const std::vector<P3> flat{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}, {4, 0, 0}};
  const auto quad = facet_normal_area(flat, {1, {0, 1, 2, 3}});
  EXPECT_EQ(quad.normal, (P3{0, 0, 1}));
  EXPECT_EQ(quad.area, 2.0);
  const auto line = facet_normal_area(flat, {0, {0, 1, 4, 0}});
  EXPECT_EQ(line.normal, (P3{0, 0, 0}));
  EXPECT_EQ(line.area, 0.0);

  // The unit cube encloses 1, reversed -1, and still 1 when moved a million sizes away.
  for (const double shift : {0.0, 1e6, -3e7}) {
    PlasterFront cube = front_of(box(1, {1, 1, 1}, {shift, shift, shift}));
    EXPECT_NEAR(envelope_signed_volume(cube), 1.0, 1e-9) << shift;
    EXPECT_NEAR(mean_edge_length(cube), 1.0, 1e-9);
    for (auto& f : cube.facets) std::reverse(f.nodes.begin(), f.nodes.end());
    EXPECT_NEAR(envelope_signed_volume(cube), -1.0, 1e-9);
  }
  EXPECT_EQ(envelope_signed_volume(PlasterFront{}), 0.0);
  EXPECT_EQ(mean_edge_length(PlasterFront{}), 0.0);

  // Two triangles on one edge count it twice among six edges.
  PlasterFront two;
  for (const P3& p : {P3{0, 0, 0}, P3{1, 0, 0}, P3{0, 1, 0}, P3{1, 1, 0}}) two.add_node(0, p, 0);
  two.facets = {{0, {0, 1, 2, 0}}, {0, {1, 3, 2, 0}}};
  EXPECT_NEAR(mean_edge_length(two), (4 + 2 * std::sqrt(2.0)) / 6, 1e-15);

  const auto normals = node_normals({{3, {0, 0, 0}}, {5, {0, 3, 4}}});
  EXPECT_EQ(normals.at(3), (P3{0, 0, 0}));
  EXPECT_EQ(normals.at(5), (P3{0, 0.6, 0.8}));
  EXPECT_THROW(gather_node_positions(Ids{0, 9}, std::span<const P3>(flat)), Panic);
}

TEST(PlasterFront, NodesWhereTheFrontTouchesItself) {
  // Unit cubes whose coincident corners are made one node.
  const auto cubes = [](std::vector<P3> shifts) {
    Surface s;
    for (const P3& d : shifts) add_box(s, {1, 1, 1}, {1, 1, 1}, d);
    PlasterFront f = front_of(s);
    std::map<P3, std::uint32_t> first;
    for (auto& fa : f.facets)
      for (std::size_t i = 0; i < fa.size(); ++i) fa.nodes[i] = first.emplace(f.positions[fa.nodes[i]], fa.nodes[i]).first->second;
    return f;
  };
  struct Case {
    const char* name;
    PlasterFront front;
    std::vector<P3> touching;
  };
  const std::vector<Case> cases{
      {"one cube", cubes({{0, 0, 0}}), {}},
      {"two cubes corner to corner", cubes({{0, 0, 0}, {1, 1, 1}}), {{1, 1, 1}}},
      {"two cubes edge to edge", cubes({{0, 0, 0}, {1, 1, 0}}), {{1, 1, 0}, {1, 1, 1}}},
  };
  for (const auto& c : cases) {
    const auto touching = touching_nodes(c.front);
    ASSERT_EQ(touching.size(), c.front.node_count()) << c.name;
    std::vector<P3> at;
    for (std::uint32_t v = 0; v < touching.size(); ++v)
      if (touching[v]) at.push_back(c.front.positions[v]);
    std::sort(at.begin(), at.end());
    EXPECT_EQ(at, c.touching) << c.name;
  }
}

TEST(PlasterShell, ClosureAndOrientation) {
  const Surface cube = box(1);
  const PlasterFront closed = front_of(cube);
  // Coords ids 100 + index show that messages name Coords ids.
  Ids ids;
  for (std::uint32_t v = 0; v < closed.node_count(); ++v) ids.push_back(100 + v);
  EXPECT_EQ(error_of([&] { check_closed_shell("pave_volume", ids, closed.facets); }), "");

  struct Case {
    const char* name;
    std::function<void(std::vector<PlasterFacet>&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"missing facet", [](auto& f) { f.pop_back(); }, "belongs to 1 facet(s), not 2"},
      {"fin", [](auto& f) { f.push_back({0, {f[0].nodes[0], f[0].nodes[1], f[1].nodes[2], 0}}); },
       "belongs to 3 facet(s), not 2"},
      {"reversed facet", [](auto& f) { std::reverse(f[2].nodes.begin(), f[2].nodes.end()); },
       "pave_volume: the envelope's facets disagree on orientation across the edge between nodes "},
      {"repeated node", [](auto& f) { f[0].nodes[1] = f[0].nodes[0]; }, "pave_volume: the envelope is not closed \u2014 "},
  };
  for (const auto& c : cases) {
    auto facets = closed.facets;
    c.change(facets);
    const std::string e = error_of([&] { check_closed_shell("pave_volume", ids, facets); });
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.name << ": " << e;
    EXPECT_NE(e.find("nodes 1"), std::string::npos) << c.name << ": " << e;
  }
  // A self-edge is named with the same id twice.
  std::vector<PlasterFacet> self{{0, {0, 0, 1, 0}}};
  const std::string e = error_of([&] { check_closed_shell("pave_volume", ids, self); });
  EXPECT_NE(e.find("nodes 100 and 100 belongs to"), std::string::npos) << e;

  // Two cubes touching at one corner pass: only edges are looked at.
  Surface touching = box(1);
  add_box(touching, {1, 1, 1}, {1, 1, 1}, {1, 1, 1});
  PlasterFront t = front_of(touching);
  for (auto& f : t.facets)
    for (auto& v : f.nodes)
      if (v >= 8 && at(touching.xyz, v) == (P3{1, 1, 1})) v = 7;
  EXPECT_EQ(error_of([&] { check_closed_shell("pave_volume", t.node_ids, t.facets); }), "");
}

TEST(PlasterOffsets, DirectionsOfFacetFans) {
  const double s = std::sqrt(0.5);
  const auto fan = [](std::vector<FacetGeometry> table) {
    Incidence inc{{7, {}}};
    for (std::uint64_t i = 0; i < table.size(); ++i) inc[7].push_back(i);
    return offset_directions(Ids{7, 8}, inc, table);
  };
  struct Case {
    std::vector<FacetGeometry> table;
    P3 expected;
    double tol;
  };
  const double half = 85.0 * M_PI / 180.0;  // normals 170 degrees apart
  const std::vector<Case> cases{
      {{{{0, 0, 1}, 2.0}, {{0, 0, 1}, 0.5}}, {0, 0, -1}, 1e-12},
      {{{{1, 0, 0}, 1.0}, {{0, 0, 1}, 1.0}}, {-1, 0, -1}, 1e-11},
      {{{{1, 0, 0}, 1.0}, {{0, 1, 0}, 1.0}, {{0, 0, 1}, 1.0}}, {-1, -1, -1}, 1e-11},
      {{{{0, 0, 1}, 1.0}, {{0, 0, -1}, 1.0}}, {0, 0, 0}, 0},
      {{{{0, 0, 0}, 0.0}}, {0, 0, 0}, 0},
      // A flat patch off the axes gives -n (a cofactor solve loses it); the 1e-12 shift leaves
      // a condition number of 1e12 across the normal, hence the looser bound.
      {{{{s, s, 0}, 1.0}, {{s, s, 0}, 3.0}}, {-s, -s, 0}, 1e-4},
      // 170 degrees: 1/cos(85°) > 6, capped at 6 along -(n + m).
      {{{{std::sin(half), 0, std::cos(half)}, 1.0}, {{-std::sin(half), 0, std::cos(half)}, 1.0}}, {0, 0, -6}, 1e-9},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto d = fan(cases[i].table);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(d[0][a], cases[i].expected[a], cases[i].tol) << "case " << i;
    EXPECT_EQ(d[1], (P3{0, 0, 0})) << "a node without facets";
  }
}

namespace {

std::vector<FacetGeometry> table_of(const PlasterFront& f) {
  std::vector<FacetGeometry> table;
  for (const auto& facet : f.facets) table.push_back(facet_normal_area(f.positions, facet));
  return table;
}

std::vector<P3> directions_of(const PlasterFront& f, std::span<const std::uint32_t> nodes, const Incidence& inc) {
  return offset_directions(nodes, inc, table_of(f));
}

}  // namespace

TEST(PlasterOffsets, SmoothedDirectionsShareAConvexEdgesSidewaysMove) {
  // A cube of 6 x 6 quadrangles a face: every facet plane still moves by one unit, the rows
  // beside an edge move sideways with it (towards their face's middle), the middle stays put.
  const PlasterFront cube = front_of(box(6));
  const auto nodes = front_node_list(cube);
  const Incidence inc = facet_incidence(cube);
  const auto table = table_of(cube);
  auto d = offset_directions(nodes, inc, table);
  smooth_directions(nodes, cube, inc, table, std::vector<std::uint8_t>(nodes.size(), 0), d, 10);
  for (std::size_t row = 0; row < nodes.size(); ++row) {
    for (const auto fi : inc.at(nodes[row])) EXPECT_NEAR(dot(table[fi].normal, d[row]), -1.0, 1e-9) << "node " << nodes[row];
    const P3& p = cube.positions[nodes[row]];
    const auto is = [&](double x, double v) { return std::abs(x - v) < 1e-12; };
    // on the face z = 1, beside its edge x = 1, halfway along it
    if (is(p[2], 1.0) && is(p[0], 5.0 / 6.0) && is(p[1], 0.5)) {
      EXPECT_LT(d[row][0], -0.2);
      EXPECT_GT(d[row][0], -1.0);
      EXPECT_NEAR(d[row][1], 0.0, 1e-12);
    }
    if (is(p[2], 1.0) && is(p[0], 0.5) && is(p[1], 0.5)) {
      for (int a = 0; a < 2; ++a) EXPECT_NEAR(d[row][a], 0.0, 1e-12) << "the face's middle";
    }
  }
}

TEST(PlasterOffsets, DistancesGridAndProximityLimits) {
  PlasterFront f;
  for (const P3& p : {P3{0, 0, 0}, P3{1, 0, 0}, P3{1, 1, 0}, P3{0, 1, 0}, P3{2, 2, 2}}) f.add_node(0, p, 0);
  const PlasterFacet quad{1, {0, 1, 2, 3}}, line{0, {0, 1, 1, 0}};
  EXPECT_DOUBLE_EQ(point_facet_distance(f, {0.5, 0.5, 1}, quad), 1.0);
  EXPECT_DOUBLE_EQ(point_facet_distance(f, {2, 2, 0}, quad), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(point_facet_distance(f, {0.25, 0.75, -2}, quad), 2.0);
  EXPECT_DOUBLE_EQ(point_facet_distance(f, {0, 3, 4}, line), 5.0);  // collinear: its first node

  // The unit cube: each corner steps along its diagonal towards three opposite faces 1 away,
  // which step towards it: limits 0.45. A lone facet gets an infinite limit.
  const PlasterFront cube = front_of(box(1));
  const FacetGrid grid = FacetGrid::build(cube);
  for (std::size_t a = 0; a < 3; ++a) EXPECT_LE(grid.cells.axis(a).count, 8u);
  const auto nodes = front_node_list(cube);
  const auto cube_dirs = directions_of(cube, nodes, facet_incidence(cube));
  for (const double l : proximity_limits(nodes, cube, facet_incidence(cube), grid, cube_dirs))
    EXPECT_NEAR(l, 0.45, 1e-9);
  // Without incidence every node has its own facets at distance 0.
  for (const double l : proximity_limits(nodes, cube, {}, grid, cube_dirs)) EXPECT_EQ(l, 0.0);
  f.facets = {quad};
  const FacetGrid one = FacetGrid::build(f);
  for (std::size_t a = 0; a < 3; ++a) EXPECT_LE(one.cells.axis(a).count, 3u);
  EXPECT_EQ(proximity_limits(Ids{0}, f, facet_incidence(f), one, std::vector<P3>{{0, 0, -1}})[0], INFINITY);
  // Only facets the node and they close on limit it. The centre of the top face of a 4 x 4 x 4
  // box of unit quadrangles: its coplanar neighbours, 1 away, step beside it; the side walls, 2
  // away, step towards it whichever way it goes but do not face it (0.6 x 2); with no direction
  // every facet it does not hold counts (0.45 x 1).
  const PlasterFront big = front_of(box(4, {4, 4, 4}));
  const FacetGrid bg = FacetGrid::build(big);
  const auto bn = front_node_list(big);
  const auto binc = facet_incidence(big);
  std::uint32_t centre = 0;
  while (big.positions[centre] != P3{2, 2, 4}) ++centre;
  const std::vector<std::pair<P3, double>> aims{{{0, 0, -1}, 1.2}, {{0, 0, 1}, 1.2}, {{0, 0, 0}, 0.45}};
  for (const auto& [aim, limit] : aims) {
    std::vector<P3> dirs = directions_of(big, bn, binc);
    dirs[std::find(bn.begin(), bn.end(), centre) - bn.begin()] = aim;
    const auto l = proximity_limits(bn, big, binc, bg, dirs);
    EXPECT_NEAR(l[std::find(bn.begin(), bn.end(), centre) - bn.begin()], limit, 1e-9) << aim[2];
  }
  // The unit sphere curves away from each node: no facet limits a node below a fifth of the
  // radius, where the distances alone (a facet away, about 0.3) would.
  const PlasterFront ball = front_of(sphere(2));
  const auto sn = front_node_list(ball);
  const auto sinc = facet_incidence(ball);
  for (const double l : proximity_limits(sn, ball, sinc, FacetGrid::build(ball), directions_of(ball, sn, sinc)))
    EXPECT_GT(l, 0.2);
  // A query far outside the grid still reads the clamped border cells.
  EXPECT_EQ(one.candidates({1e300, -1e300, NAN}, 1.0), (std::vector<std::uint64_t>{0}));
  // The pruned search finds exactly the minimum over every candidate of the searched cube, on
  // an uneven front (a grown sphere, its nodes shaken, and a box far from it).
  Surface mixed = sphere(2);
  add_box(mixed, {3, 3, 3}, {0.5, 0.5, 0.5}, {2.5, 0, 0});
  PlasterFront uneven = front_of(mixed);
  advance_layer(uneven, 0.05, 1);
  for (std::uint32_t v = 0; v < uneven.node_count(); ++v)
    for (int a = 0; a < 3; ++a) uneven.positions[v][a] += 0.01 * std::sin(3.0 * v + a);
  const auto un = front_node_list(uneven);
  const auto inc = facet_incidence(uneven);
  const FacetGrid ug = FacetGrid::build(uneven);
  const auto dirs = directions_of(uneven, un, inc);
  const auto limits = proximity_limits(un, uneven, inc, ug, dirs);
  std::size_t finite = 0;
  for (std::size_t row = 0; row < un.size(); ++row) {
    const P3& p = uneven.positions[un[row]];
    double m = INFINITY;
    for (const auto fi : ug.candidates(p, ug.query_radius)) {
      const auto& own = inc.at(un[row]);
      if (std::find(own.begin(), own.end(), fi) != own.end()) continue;
      const auto& facet = uneven.facets[fi];
      std::array<P3, 4> fd{};
      for (std::size_t i = 0; i < facet.size(); ++i)
        fd[i] = dirs[std::lower_bound(un.begin(), un.end(), facet.nodes[i]) - un.begin()];
      m = std::min(m, facet_limit(uneven, p, dirs[row], facet, fd));
    }
    EXPECT_EQ(limits[row], m) << row;
    finite += std::isfinite(m);
  }
  EXPECT_GT(finite, un.size() / 4);
  // A big front keeps every axis at most m + 2 cells.
  const PlasterFront fine = front_of(box(6, {1, 1, 1e-3}));
  const FacetGrid g = FacetGrid::build(fine);
  for (std::size_t a = 0; a < 3; ++a) EXPECT_LE(g.cells.axis(a).count, fine.facets.size() + 2);
}

TEST(PlasterGrowth, CellsWallsAndCleanup) {
  const PlasterFront start = front_of(box(1));
  const auto nodes = front_node_list(start);
  RowMap rows;
  std::vector<P3> offsets;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    rows.emplace(nodes[i], i);
    P3 p = start.positions[nodes[i]];
    for (auto& x : p) x = 0.2 + 0.6 * x;
    offsets.push_back(p);
  }
  for (std::size_t held = 0; held <= 6; ++held) {  // 6: every facet grows
    PlasterFront f = start;
    std::vector<std::uint8_t> mask(6, 1);
    if (held < 6) mask[held] = 0;
    grow_layer(f, rows, offsets, mask);
    EXPECT_EQ(f.node_count(), 16u);
    EXPECT_EQ(f.hexes.size(), held < 6 ? 5u : 6u);
    EXPECT_EQ(f.facets.size(), held < 6 ? 10u : 6u);
    if (held < 6) {
      EXPECT_EQ(f.facets[held], start.facets[held]);
    }
    const LayerReport r = check_layers(f, start);
    EXPECT_NEAR(r.cells_volume, r.enclosed, 1e-12);
    EXPECT_GT(r.min_quality, 0.0);
    for (std::size_t k = 0; k < 6; ++k) {
      if (k == held) continue;
      for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(f.facets[k].nodes[i], 8u);
    }
  }
  // A TRI3 facet grows a PENTA6 whose first three nodes are its copies, in order.
  PlasterFront tri;
  for (const P3& p : {P3{0, 0, 0}, P3{1, 0, 0}, P3{0, 1, 0}}) tri.add_node(0, p, 0);
  tri.facets = {{0, {2, 0, 1, 0}}};
  grow_layer(tri, {{0, 0}, {1, 1}, {2, 2}}, std::vector<P3>{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, std::vector<std::uint8_t>{1});
  EXPECT_EQ(tri.prisms.at(0), (std::array<std::uint32_t, 6>{5, 3, 4, 2, 0, 1}));
  EXPECT_THROW(grow_layer(tri, {}, {}, std::vector<std::uint8_t>{1}), Panic);

  // Chains resolve, cycles stop after nine steps.
  const MergeMap chain{{1, 2}, {2, 3}, {7, 8}, {8, 7}};
  EXPECT_EQ(resolve_merged_nodes(std::array<std::uint32_t, 3>{1, 2, 7}, chain), (std::array<std::uint32_t, 3>{3, 3, 8}));

  PlasterFront c;
  c.positions.resize(6);
  c.facets = {{1, {0, 1, 2, 2}}, {0, {0, 1, 2, 0}}, {0, {2, 1, 0, 0}}, {1, {0, 1, 2, 3}}, {0, {3, 4, 5, 0}}};
  drop_degenerate_facets(c);
  ASSERT_EQ(c.facets.size(), 4u);
  drop_paired_facets(c, count_facet_keys(c));
  EXPECT_EQ(c.facets, (std::vector<PlasterFacet>{{1, {0, 1, 2, 3}}, {0, {3, 4, 5, 0}}}));
}

TEST(PlasterLayer, OffsetFacetTest) {
  const std::vector<P3> before{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const auto moved = [&](double dz, double x2) {
    auto after = before;
    for (auto& p : after) p[2] += dz;
    after[2][0] = x2;
    return after;
  };
  // The facet's normal is +z, so a copy below (-z) keeps the cell positive.
  EXPECT_TRUE(offset_facet_is_valid(before, moved(-0.2, 1)));
  EXPECT_FALSE(offset_facet_is_valid(before, moved(0.2, 1)));
  EXPECT_FALSE(offset_facet_is_valid(before, moved(0.0, 1)));      // every product 0
  EXPECT_FALSE(offset_facet_is_valid(before, moved(-0.2, -3)));    // a folded copy
  EXPECT_TRUE(offset_facet_is_valid(before, moved(-0.2, NAN)));    // NaN products pass
  // A corner copied up past the facet's plane: every copy corner passes, the cell is inverted at
  // an old corner, so the cell test fails it.
  auto folded = moved(-0.1, 1);
  folded[1] = {1, -1, 0.05};
  EXPECT_TRUE(offset_facet_is_valid(before, folded));
  EXPECT_FALSE(offset_cell_is_valid(before, folded));
  EXPECT_TRUE(offset_cell_is_valid(before, moved(-0.2, 1)));
  EXPECT_FALSE(offset_cell_is_valid(before, moved(0.2, 1)));
  EXPECT_TRUE(offset_cell_is_valid(before, moved(-0.2, NAN)));
}

TEST(PlasterLayer, PrismLosingItsShapeToItsDepthFails) {
  // A wall facet 1 long and 0.1 high (outward -x) whose rim nodes step diagonally, round the edges
  // with the faces z = 0 and z = 0.1: the deeper the step, the flatter its copy between the rims.
  // Its shallow cell is 0.07 (the facet's 0.0995 times cos 45 degrees); a step of 0.3 of the wall's
  // height keeps 0.03, a twentieth 0.063. On a facet whose right prism is fair (0.71) a cell is
  // judged only where its rungs allow less than 0.1: not right at any depth, nor with rungs of
  // uneven length, which tilt its copy as it deepens, at 0.41 as at 0.18; but rungs nearly along
  // the facet, closing on x = 1/3 (0.053 shallow), keep 0.053 half as deep as they meet, 0.029 at
  // 0.8 of it.
  const double h = 0.1;
  const std::vector<P3> wall{{0, 0, h}, {0, 1, h}, {0, 0, 0}};
  const std::vector<P3> broad{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};  // outward -z
  const auto stepped = [](const std::vector<P3>& base, const std::vector<P3>& rungs, double s) {
    auto out = base;
    for (std::size_t i = 0; i < out.size(); ++i)
      for (int a = 0; a < 3; ++a) out[i][a] += s * rungs[i][a];
    return out;
  };
  const std::vector<P3> rims{{1, 0, -1}, {1, 0, -1}, {1, 0, 1}}, up{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
      uneven{{0, 0, 1}, {0, 0, 1}, {0, 0, 3}}, closing{{1.0 / 3, 0, 0.05}, {1.0 / 3, 0, 0.05}, {-2.0 / 3, 0, 0.05}};
  struct Case {
    const char* name;
    const std::vector<P3>& base;
    const std::vector<P3>& rungs;
    double step;
    bool keeps;
  };
  const Case cases[] = {{"wall, a twentieth of its height", wall, rims, 0.05 * h, true},
                        {"wall, 0.3 of its height", wall, rims, 0.3 * h, false},
                        {"wall, 0.45 of its height", wall, rims, 0.45 * h, false},
                        {"right prism, deep", broad, up, 5.0, true},
                        {"uneven rungs, 0.41", broad, uneven, 0.5, true},
                        {"uneven rungs, 0.18", broad, uneven, 1.0, true},
                        {"closing rungs, half way", broad, closing, 0.5, true},
                        {"closing rungs, 0.8 of the way", broad, closing, 0.8, false}};
  for (const Case& c : cases) {
    const auto after = stepped(c.base, c.rungs, c.step);
    EXPECT_TRUE(offset_cell_is_valid(c.base, after)) << c.name;
    EXPECT_EQ(offset_cell_keeps_shape(c.base, after), c.keeps) << c.name;
  }
}

TEST(PlasterLayer, MergesFacingNodesOnly) {
  // Two unit triangles facing each other d apart; their normals from the table.
  struct Case {
    const char* name;
    double d;
    bool turned;              // the upper triangle stands at 90 degrees
    std::array<std::uint8_t, 2> layer;  // lower, upper triangle nodes made by a layer
    std::size_t merges;
    bool upper_replaced;
  };
  const std::vector<Case> cases{
      {"0.3 apart", 0.3, false, {1, 1}, 3, true},
      {"0.35 apart", 0.35, false, {1, 1}, 0, false},
      {"at 90 degrees", 0.3, true, {1, 1}, 0, false},
      {"envelope below", 0.3, false, {0, 1}, 3, true},
      {"envelope above", 0.3, false, {1, 0}, 3, false},
      {"two envelopes", 0.3, false, {0, 0}, 0, false},
  };
  for (const auto& c : cases) {
    PlasterFront f;
    for (const P3& p : {P3{0, 0, 0}, P3{1, 0, 0}, P3{0, 1, 0}}) f.add_node(0, p, c.layer[0]);
    for (const P3& p : {P3{0, 0, 0}, P3{1, 0, 0}, P3{0, 1, 0}})
      f.add_node(0, c.turned ? P3{p[0], 0.3 + p[2], p[1]} : P3{p[0], p[1], c.d}, c.layer[1]);
    f.facets = {{0, {0, 2, 1, 0}}, {0, {3, 4, 5, 0}}};
    const auto nodes = front_node_list(f);
    const double r = 0.35;
    CoFacets co;
    NodeVectors sums;
    for (const auto& fa : f.facets)
      for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j)
          if (i != j) co[fa.nodes[i]].push_back(fa.nodes[j]);
        sums[fa.nodes[i]] = facet_normal_area(f.positions, fa).normal;
      }
    const auto m = merge_colliding_nodes(f, nodes, node_grid(nodes, f.positions, r), r, co, node_normals(sums),
                                         layer_cells_of(f, nodes));
    EXPECT_EQ(m.size(), c.merges) << c.name;
    for (const auto& [from, to] : m) {
      EXPECT_EQ(from >= 3, c.upper_replaced) << c.name;
      EXPECT_EQ(to % 3, from % 3) << c.name;
    }
  }
}

TEST(PlasterLayer, ListsTheMergesOfFrontsThatDidNotMeetInTheLayer) {
  // A layer triangle (nodes 6-8) 0.3 above an older one (0-2), each of its nodes grown down from
  // the node three before it (3-5); every pair merged. Fronts nearer than half the step of their
  // layer node met in this layer; the merges of fronts still farther apart (two faces of a plate
  // a layer before they meet) are listed.
  struct Case {
    const char* name;
    std::array<double, 3> steps;  // how far nodes 6, 7, 8 moved
    std::size_t first;            // the first node of the layer
    std::size_t kept;
  };
  const std::vector<Case> cases{
      {"moved past the gap", {1.0, 1.0, 1.0}, 6, 3},
      {"moved twice the gap", {0.7, 0.7, 0.7}, 6, 3},
      {"moved less than twice the gap", {0.5, 0.5, 0.5}, 6, 0},
      {"one node moved far", {1.0, 0.5, 0.5}, 6, 1},
      {"older nodes", {0.5, 0.5, 0.5}, 9, 3},
  };
  for (const auto& c : cases) {
    PlasterFront f;
    const std::array<P3, 3> corners{P3{0, 0, 0}, P3{1, 0, 0}, P3{0, 1, 0}};
    for (const P3& p : corners) f.add_node(0, p, 1);
    for (std::size_t i = 0; i < 3; ++i) f.add_node(0, P3{corners[i][0], corners[i][1], 0.3 + c.steps[i]}, 1);
    for (const P3& p : corners) f.add_node(0, P3{p[0], p[1], 0.3}, 1);
    f.facets = {{0, {0, 2, 1, 0}}, {0, {6, 7, 8, 0}}};
    f.prisms = {{6, 7, 8, 3, 4, 5}};
    const auto apart = merges_not_met_in_layer(f, c.first, MergeMap{{6, 0}, {7, 1}, {8, 2}});
    EXPECT_EQ(apart.size(), 3 - c.kept) << c.name;
    if (c.kept == 1) {
      EXPECT_EQ(apart, (std::vector<std::uint32_t>{7, 8})) << c.name;
    }
  }
}

TEST(PlasterLayer, UnitCubeLayerAndHeldBackFacet) {
  const PlasterFront start = front_of(box(1));
  PlasterFront f = start;
  advance_layer(f, 0.2, 1);
  ASSERT_EQ(f.node_count(), 16u);
  EXPECT_EQ(f.hexes.size(), 6u);
  for (std::uint32_t v = 8; v < 16; ++v)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(std::min(f.positions[v][a], 1 - f.positions[v][a]), 0.2, 1e-11);
  const LayerReport r = check_layers(f, start);
  EXPECT_NEAR(r.cells_volume, 1 - 0.6 * 0.6 * 0.6, 1e-11);
  EXPECT_NEAR(r.cells_volume, r.enclosed, 1e-12);

  // A front whose only facet would turn inside out anywhere: every attempt fails.
  PlasterFront lone;
  for (const P3& p : {P3{0, 0, 0}, P3{1, 0, 0}, P3{0, 1, 0}}) lone.add_node(0, p, 0);
  lone.facets = {{0, {0, 1, 2, 0}}, {0, {0, 2, 1, 0}}};
  const auto before = lone;
  EXPECT_EQ(error_of([&] { advance_layer(lone, 0.1, 3); }),
            "pave_volume: layer 3 has nowhere to go \u2014 every step, down to a fraction of the one asked for, would "
            "turn a cell inside out. Ask for fewer layers, a thinner one, or refine the envelope.");
  EXPECT_EQ(lone.node_count(), before.node_count());
  EXPECT_EQ(lone.facets, before.facets);
}

TEST(PlasterLayer, HeldBackFacetKeepsItsNodesAndGetsWalls) {
  // A flat sheet of 3 x 3 quadrangles (normals +z) whose middle one is a dart: its reflex corner
  // fails the offset test at every step, so its nodes are damped six times and it stays put.
  Surface sheet;
  for (std::uint32_t j = 0; j < 4; ++j)
    for (std::uint32_t i = 0; i < 4; ++i) sheet.xyz.insert(sheet.xyz.end(), {double(i), double(j), 0.0});
  const std::uint32_t reflex = 2 * 4 + 2;
  sheet.xyz[3 * reflex] = sheet.xyz[3 * reflex + 1] = 1.3;
  for (std::uint32_t j = 0; j < 3; ++j)
    for (std::uint32_t i = 0; i < 3; ++i)
      add_facet(sheet, {j * 4 + i, j * 4 + i + 1, (j + 1) * 4 + i + 1, (j + 1) * 4 + i}, {0, 0, 1});
  const PlasterFront start = front_of(sheet);
  PlasterFront f = start;
  advance_layer(f, 0.1, 1);
  ASSERT_EQ(f.node_count(), 32u);
  EXPECT_EQ(f.hexes.size(), 8u);
  ASSERT_EQ(f.facets.size(), 9u + 4u);  // one wall per edge of the held-back facet
  EXPECT_EQ(f.facets[4], start.facets[4]);
  const auto& dart = start.facets[4].nodes;
  const double damped = 0.1 * 0.6 * 0.6 * 0.6 * 0.6 * 0.6 * 0.6;
  for (std::uint32_t v = 0; v < 16; ++v) {
    const P3& copy = f.positions[16 + v];  // copies follow their originals' order
    const bool of_dart = std::find(dart.begin(), dart.end(), v) != dart.end();
    EXPECT_NEAR(copy[2], of_dart ? -damped : -0.1, 1e-12) << v;
    EXPECT_NEAR(copy[0], start.positions[v][0], 1e-12);
    EXPECT_NEAR(copy[1], start.positions[v][1], 1e-12);
  }
  for (std::size_t k = 9; k < 13; ++k) {
    const auto& w = f.facets[k].nodes;
    EXPECT_EQ(f.facets[k].kind, 1u);
    EXPECT_EQ(w[2], w[1] + 16);  // (a, b, b', a')
    EXPECT_EQ(w[3], w[0] + 16);
    EXPECT_NE(std::find(dart.begin(), dart.end(), w[0]), dart.end());
  }
  for (const auto& h : f.hexes) {
    std::vector<P3> p;
    for (const auto v : h) p.push_back(f.positions[v]);
    EXPECT_GT(cell_quality(p), 0.0);
  }
}

namespace {

// The layer node over the middle of the top face of a front grown from box(2) (26 envelope
// nodes), 0 when there is none.
std::uint32_t top_middle(const PlasterFront& plate) {
  for (std::uint32_t v = 26; v < plate.node_count(); ++v)
    if (std::abs(plate.positions[v][0] - 0.5) < 1e-9 && std::abs(plate.positions[v][1] - 0.5) < 1e-9 &&
        plate.positions[v][2] > 0.5)
      return v;
  return 0;
}

}  // namespace

TEST(PlasterSmoothing, MovesOnlyLayerNodesThatImprove) {
  // One exact cube cell: nothing to gain.
  PlasterFront flat;
  flat.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  flat.layer_node = {1, 1, 1, 1, 0, 0, 0, 0};
  flat.hexes = {{0, 1, 2, 3, 4, 5, 6, 7}};
  const auto graph = smoothing_graph(flat.hexes, flat.prisms, 8);
  EXPECT_EQ(graph.neighbours[0], (Ids{1, 3, 4}));
  EXPECT_EQ(graph.node_cells[5], (Ids{0}));
  EXPECT_EQ(node_quality(flat.hexes, flat.prisms, graph.node_cells, flat.positions, 0, flat.positions[0]), 1.0);
  EXPECT_EQ(smooth_layer_nodes(flat.positions, flat.hexes, flat.prisms, flat.layer_node, graph, 12), 0u);

  // A layer of 2 x 2 cells per face with its middle inner node pushed sideways moves back towards the
  // middle; envelope nodes stay; at most max_passes passes run.
  PlasterFront plate = front_of(box(2));
  advance_layer(plate, 0.1, 1);
  const auto g = smoothing_graph(plate.hexes, plate.prisms, plate.node_count());
  const auto envelope = std::vector<P3>(plate.positions.begin(), plate.positions.begin() + 26);
  const std::uint32_t middle = top_middle(plate);
  ASSERT_NE(middle, 0u);
  const auto q0 = node_quality(plate.hexes, plate.prisms, g.node_cells, plate.positions, middle, plate.positions[middle]);
  plate.positions[middle][0] += 0.15;
  const auto q1 = node_quality(plate.hexes, plate.prisms, g.node_cells, plate.positions, middle, plate.positions[middle]);
  EXPECT_LT(q1, q0);
  auto one_pass = plate.positions;
  EXPECT_GE(smooth_layer_nodes(one_pass, plate.hexes, plate.prisms, plate.layer_node, g, 1), 1u);
  EXPECT_GT(smooth_layer_nodes(plate.positions, plate.hexes, plate.prisms, plate.layer_node, g, 12), 0u);
  EXPECT_LT(std::abs(plate.positions[middle][0] - 0.5), 0.15);
  EXPECT_GT(node_quality(plate.hexes, plate.prisms, g.node_cells, plate.positions, middle, plate.positions[middle]), q1);
  EXPECT_TRUE(std::equal(envelope.begin(), envelope.end(), plate.positions.begin()));

  // Nodes are looked at again only once a node of their cells moved; that changes nothing: one
  // call of 12 passes gives what 12 single passes give.
  PlasterFront ball = front_of(sphere(2));
  advance_layer(ball, 0.05, 1);
  advance_layer(ball, 0.05, 2);
  for (std::uint32_t v = 0; v < ball.node_count(); ++v)
    if (ball.layer_node[v])
      for (int a = 0; a < 3; ++a) ball.positions[v][a] += 0.004 * std::sin(7.0 * v + a);
  const auto bg = smoothing_graph(ball.hexes, ball.prisms, ball.node_count());
  auto whole = ball.positions, single = ball.positions;
  const std::size_t moves = smooth_layer_nodes(whole, ball.hexes, ball.prisms, ball.layer_node, bg, 12);
  std::size_t single_moves = 0;
  for (int pass = 0; pass < 12; ++pass) {
    const std::size_t m = smooth_layer_nodes(single, ball.hexes, ball.prisms, ball.layer_node, bg, 1);
    single_moves += m;
    if (m == 0) break;
  }
  EXPECT_GT(moves, ball.node_count() / 2);
  EXPECT_EQ(moves, single_moves);
  EXPECT_EQ(whole, single);

  // A zero-length edge gives quality 0.
  auto pinched = flat.positions;
  pinched[0] = pinched[1];
  EXPECT_EQ(node_quality(flat.hexes, flat.prisms, graph.node_cells, pinched, 0, pinched[0]), 0.0);
}

namespace {

double worst_corner(const PlasterFront& f) {
  double worst = INFINITY;
  for (const auto& h : f.hexes) {
    std::vector<P3> p;
    for (const auto v : h) p.push_back(f.positions[v]);
    worst = std::fmin(worst, cell_quality(p));
  }
  for (const auto& c : f.prisms) {
    std::vector<P3> p;
    for (const auto v : c) p.push_back(f.positions[v]);
    worst = std::fmin(worst, cell_quality(p));
  }
  return worst;
}

std::vector<double> hex_depths(const PlasterFront& f) {
  std::vector<double> out;
  for (const auto& h : f.hexes) {
    std::vector<P3> p;
    for (const auto v : h) p.push_back(f.positions[v]);
    out.push_back(cell_depth(p));
  }
  return out;
}

}  // namespace

TEST(PlasterSmoothing, AFairCellIsNotTradedForASlenderOne) {
  // A layer node v copying the rim node (0, 0, 0) holds a prism on the face z = 0 and one on a
  // wall facet 0.1 high and 1 long (a right prism on it reaches 0.0995). Stepped diagonally the
  // face prism is 0.67 and the wall prism 0.05 (0.15 over its facet's quality). Tilted towards
  // the wall the worst judged cell rises, but at 0.01 the face prism falls to 0.15: the score
  // refuses that, and takes 0.02, where the face prism keeps 0.34.
  const double h = 0.1;
  PlasterFront f;
  f.positions = {{0.05, 0, 0.05}, {0, 1, 0.05}, {1, 0, 0.05}, {0, 0, 0},   {0, 1, 0},
                 {1, 0, 0},       {0.05, 0, h}, {0.05, 1, 0}, {0, 0, h}};
  f.prisms = {{0, 1, 2, 3, 4, 5}, {0, 6, 7, 3, 8, 4}};
  const auto g = smoothing_graph(f.hexes, f.prisms, f.node_count());
  const auto quality = [&](const P3& q) { return node_quality(f.hexes, f.prisms, g.node_cells, f.positions, 0, q); };
  const P3 diagonal{0.05, 0, 0.05}, tilted{0.05, 0, 0.02}, flat{0.05, 0, 0.01};
  const double floor = broad_floor(node_measures(f.hexes, f.prisms, g.node_cells, f.positions, 0, diagonal));
  EXPECT_EQ(floor, kFairCell);
  const auto score = [&](const P3& q) {
    return node_score(node_measures(f.hexes, f.prisms, g.node_cells, f.positions, 0, q), floor);
  };
  EXPECT_NEAR(quality(diagonal), 0.150, 1e-3);
  EXPECT_GT(quality(flat), quality(diagonal));
  EXPECT_LT(score(flat), score(diagonal));
  EXPECT_GT(quality(tilted), quality(diagonal));
  EXPECT_GT(score(tilted), score(diagonal));
}

TEST(PlasterSmoothing, OptimisingRaisesTheWorstCornerKeepingDepths) {
  // A sound layer is left alone.
  PlasterFront plate = front_of(box(2));
  advance_layer(plate, 0.1, 1);
  const auto g = smoothing_graph(plate.hexes, plate.prisms, plate.node_count());
  auto sound = plate.positions;
  EXPECT_EQ(optimise_layer_nodes(sound, plate.hexes, plate.prisms, plate.layer_node, g, 8, 0.1), 0u);
  EXPECT_EQ(sound, plate.positions);

  // The middle inner node of a face pushed sideways, its cells skewed below the poor mark: it
  // climbs back part of the way, the worst corner rises, and every cell keeps between 0.92 and
  // 1.05 of the layer's depth; envelope nodes stay.
  const std::uint32_t middle = top_middle(plate);
  ASSERT_NE(middle, 0u);
  plate.positions[middle][0] += 0.25;
  const double before = worst_corner(plate);
  ASSERT_LT(before, 0.45);
  const auto depths = hex_depths(plate);
  const auto envelope = std::vector<P3>(plate.positions.begin(), plate.positions.begin() + 26);
  const P3 pushed = plate.positions[middle];
  EXPECT_GT(optimise_layer_nodes(plate.positions, plate.hexes, plate.prisms, plate.layer_node, g, 8, 0.1), 0u);
  EXPECT_GT(worst_corner(plate), before + 0.02);
  EXPECT_LT(plate.positions[middle][0], pushed[0]);
  EXPECT_GT(plate.positions[middle][0], 0.5);
  const auto after = hex_depths(plate);
  for (std::size_t k = 0; k < depths.size(); ++k) {
    ASSERT_NEAR(depths[k], 0.1, 1e-9) << k;
    EXPECT_GE(after[k], 0.092 - 1e-12) << k;
    EXPECT_LE(after[k], 0.105 + 1e-12) << k;
  }
  EXPECT_TRUE(std::equal(envelope.begin(), envelope.end(), plate.positions.begin()));
}

TEST(PlasterLayers, GrowInsideClosedSurfaces) {
  struct Case {
    const char* name;
    Surface surface;
    std::vector<double> thickness;  // 0: the mean edge length
  };
  Surface cavity;
  add_box(cavity, {4, 4, 4}, {4, 4, 4}, {0, 0, 0});
  add_box(cavity, {2, 2, 2}, {1, 1, 1}, {1.5, 1.5, 1.5}, -1.0);
  const std::vector<Case> cases{
      {"6-quad cube", box(1), {0.2, 0.0}},
      {"3x3 cube", box(3), {0.1, 0.2}},
      {"5x5 cube far away", box(5, {1, 1, 1}, {1e6, -1e6, 1e6}), {0.05}},
      {"sphere", sphere(2), {0.05, 0.0}},
      {"box with a cavity", cavity, {0.15}},
      // At its corners the upper and lower quadrangles share three nodes: the offset test alone
      // lets inverted cells grow there.
      {"knife-edged slab", knife_slab(6, 0.125), {1.0, 0.02}},
  };
  for (const auto& c : cases)
    for (const double t : c.thickness)
      for (const std::uint64_t layers : {1u, 2u, 3u}) {
        const std::string what = std::string(c.name) + " t=" + std::to_string(t) + " layers=" + std::to_string(layers);
        const Mesh m = mesh_from(c.surface);
        PlasterFront f;
        const std::string e = error_of([&] {
          f = grow_plaster_layers(m, layers, t > 0 ? std::optional<double>(t) : std::nullopt, {});
        });
        ASSERT_EQ(e, "") << what;
        EXPECT_FALSE(f.hexes.empty() && f.prisms.empty()) << what;
        EXPECT_EQ(f.hexes.empty(), c.surface.quads.empty()) << what;
        const PlasterFront env = envelope_of(f, c.surface);
        const LayerReport r = check_layers(f, env);
        EXPECT_GT(r.min_quality, 0.0) << what;
        EXPECT_NEAR(r.cells_volume, r.enclosed, 1e-9 * std::abs(r.enclosed)) << what;
        const std::size_t n = c.surface.xyz.size() / 3;
        for (std::uint32_t v = 0; v < f.node_count(); ++v) {
          EXPECT_EQ(f.layer_node[v], v >= n ? 1 : 0);
          EXPECT_EQ(f.node_ids[v] == UNREGISTERED_NODE, v >= n);
        }
      }
}

TEST(PlasterLayers, ThicknessAsAskedOrLimitedByProximity) {
  // 6-quad cube at 0.2: every layer node 0.2 in from each face.
  PlasterFront f = grow_plaster_layers(mesh_from(box(1)), 1, 0.2, {});
  EXPECT_EQ(f.hexes.size(), 6u);
  for (std::uint32_t v = 8; v < 16; ++v)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(std::min(f.positions[v][a], 1 - f.positions[v][a]), 0.2, 1e-12);
  // 4 x 4 per face: neither the coplanar neighbours nor the side walls limit the step, since the
  // rows beside an edge move sideways with it: every node goes in by 0.2 (once those rows stepped
  // straight in and the edges closed on them, limited to 0.45 x 0.25).
  f = front_of(box(4));
  advance_layer(f, 0.2, 1);
  std::vector<double> depths;
  for (std::uint32_t v = 98; v < f.node_count(); ++v) {
    double depth = 1;
    for (int a = 0; a < 3; ++a) depth = std::min({depth, f.positions[v][a], 1 - f.positions[v][a]});
    depths.push_back(depth);
  }
  ASSERT_EQ(depths.size(), 98u);
  for (const double d : depths) EXPECT_NEAR(d, 0.2, 1e-12);
}

TEST(PlasterLayers, SmoothingHoldsWhereTheFrontTouchesItself) {
  // A box of side 3 around a unit cavity, two layers 0.3 thick: the box's corners and the
  // cavity's run tip to tip in the second layer and merge, so the front touches itself at 8 nodes
  // with a thin void between the sheets. Smoothing those nodes bent both sheets into the
  // void (the front's quadrangles went from 0.05 to 0.18 of their side out of plane) and the core
  // could not fill it.
  Surface s;
  add_box(s, {3, 3, 3}, {3, 3, 3}, {0, 0, 0});
  add_box(s, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, -1.0);
  const PlasterEnvelope env = read_plaster_envelope(mesh_from(s), "pave_volume");
  PlasterFront layered;
  layered.node_ids = env.node_ids;
  layered.positions = env.positions;
  layered.layer_node.assign(env.positions.size(), 0);
  layered.facets = env.facets;
  for (unsigned layer = 1; layer <= 2; ++layer) advance_layer(layered, 0.3, layer);
  const auto touching = touching_nodes(layered);
  ASSERT_EQ(std::count(touching.begin(), touching.end(), 1), 8);

  // Distance between the diagonals of a quadrangle over its mean side.
  const auto warp = [](const PlasterFront& f) {
    double worst = 0;
    for (const auto& fa : f.facets) {
      if (fa.kind == 0) continue;
      const auto p = [&](int i) { return f.positions[fa.nodes[i]]; };
      const P3 n = cross(sub(p(2), p(0)), sub(p(3), p(1)));
      const double side =
          (norm(sub(p(1), p(0))) + norm(sub(p(2), p(1))) + norm(sub(p(3), p(2))) + norm(sub(p(0), p(3)))) / 4;
      worst = std::max(worst, std::abs(dot(sub(p(1), p(0)), n)) / norm(n) / side);
    }
    return worst;
  };
  // The layers are smoothed between them too, so the touching nodes are where the smoothed first
  // layer sent them: still on the box's diagonals, to the little that smoothing node after node
  // breaks the symmetry.
  const PlasterFront smoothed = grow_plaster_layers(mesh_from(s), 2, 0.3, {});
  const auto touched = touching_nodes(smoothed);
  ASSERT_GE(std::count(touched.begin(), touched.end(), 1), 4);
  for (std::uint32_t v = 0; v < touched.size(); ++v) {
    if (!touched[v]) continue;
    const P3& p = smoothed.positions[v];  // on a diagonal of the box
    EXPECT_NEAR(std::abs(p[0] - 1.5), std::abs(p[1] - 1.5), 1e-6);
    EXPECT_NEAR(std::abs(p[0] - 1.5), std::abs(p[2] - 1.5), 1e-6);
  }
  EXPECT_LE(warp(smoothed), warp(layered));

  // The core fills the void: the cells make up the box less its cavity.
  Mesh r;
  ASSERT_EQ(error_of([&] { r = pave_volume(mesh_from(s), {.layers = 2, .thickness = 0.3}, {}); }), "");
  const std::map<ElementType, std::vector<std::vector<std::uint32_t>>> faces{
      {ElementType::HEX8, cell_faces(8)},
      {ElementType::PYRA5, {{0, 3, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}}},
      {ElementType::TET4, {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}}}};
  ASSERT_EQ(r.subs().size(), 3u);
  double volume = 0;
  for (const auto& sub_mesh : r.subs()) {
    const ElementType type = type_of(sub_mesh);
    ASSERT_TRUE(faces.count(type));
    const std::size_t n = type == ElementType::HEX8 ? 8 : type == ElementType::PYRA5 ? 5 : 4;
    const Ids conn = conn_of(sub_mesh);
    for (std::size_t i = 0; i < conn.size(); i += n) {
      std::vector<P3> p;
      for (std::size_t j = 0; j < n; ++j) {
        const Vec q = position(r.coords(), conn[i + j]);
        p.push_back({q[0], q[1], q[2]});
      }
      double v6 = 0;
      for (const auto& face : faces.at(type)) {
        std::vector<P3> q;
        for (const auto k : face) q.push_back(p[k]);
        v6 += face_volume6(q, p[0]);
      }
      EXPECT_GT(v6, 0) << element_type_name(type);
      volume += v6 / 6;
    }
  }
  EXPECT_EQ(type_of(r.subs()[0]), ElementType::HEX8);
  EXPECT_EQ(type_of(r.subs()[1]), ElementType::PYRA5);
  EXPECT_NEAR(volume, 26.0, 1e-9);
}

TEST(PlasterLayers, ThinRegionsClose) {
  // Thin shells, every facet facing one of the other sheet: the layers meet, every node merges
  // with its partner, every facet pairs off and no front is left; the driver grows no more.
  Surface box_shell;
  add_box(box_shell, {4, 4, 4}, {1, 1, 1}, {0, 0, 0});
  add_box(box_shell, {4, 4, 4}, {0.8, 0.8, 0.8}, {0.1, 0.1, 0.1}, -1.0);
  Surface sphere_shell = sphere(2);
  const Surface inner = sphere(2);
  const auto n = static_cast<std::uint32_t>(sphere_shell.xyz.size() / 3);
  for (const double x : inner.xyz) sphere_shell.xyz.push_back(0.92 * x);
  for (std::size_t i = 0; i < inner.tris.size(); i += 3)
    sphere_shell.tris.insert(sphere_shell.tris.end(), {inner.tris[i + 2] + n, inner.tris[i + 1] + n, inner.tris[i] + n});
  // Box slabs: the broad faces close inside the rim, whose side strip has no facing partner. With
  // one cell across the thickness the rim nodes above and below share the side facets and never
  // merge; with two they could, but the merge would fold a side cell, so it is skipped.
  Surface slab1, slab2;
  add_box(slab1, {6, 6, 1}, {6, 6, 0.25}, {0, 0, 0});
  add_box(slab2, {6, 6, 2}, {6, 6, 0.25}, {0, 0, 0});
  struct Case {
    const char* name;
    Surface surface;
    std::size_t facets_left, cells_after_one;
  };
  const std::vector<Case> cases{
      {"box shell", box_shell, 0, 192},
      {"sphere shell", sphere_shell, 0, 640},
      {"slab one cell thick", slab1, 20 + 20 + 24, 96},
      {"slab two cells thick", slab2, 20 + 20 + 48, 120},
  };
  for (const auto& c : cases)
    for (const std::uint64_t layers : {1u, 3u}) {
      const std::string what = std::string(c.name) + " layers=" + std::to_string(layers);
      PlasterFront f;
      const std::string e = error_of([&] { f = grow_plaster_layers(mesh_from(c.surface), layers, 1.0, {}); });
      ASSERT_EQ(e, "") << what;
      EXPECT_EQ(f.facets.size(), c.facets_left) << what;
      if (layers == 1 || c.facets_left == 0) {
        EXPECT_EQ(f.hexes.size() + f.prisms.size(), c.cells_after_one) << what;
      }
      const LayerReport r = check_layers(f, envelope_of(f, c.surface));
      EXPECT_GT(r.min_quality, 0.0) << what;
      EXPECT_NEAR(r.cells_volume, r.enclosed, 1e-12) << what;
    }
}

// Facets of the front made of nodes from `first` on (a quadrangle split on its 0-2 diagonal) that
// meet another such facet they share no node with.
std::size_t facets_meeting(const PlasterFront& f, std::size_t first = 0) {
  std::vector<std::array<std::uint32_t, 3>> t;
  for (const auto& fa : f.facets)
    if (std::all_of(fa.nodes.begin(), fa.nodes.begin() + static_cast<std::ptrdiff_t>(fa.size()),
                    [&](std::uint32_t v) { return v >= first; }))
      append_triangles(std::span<const std::uint32_t>(fa.nodes.data(), fa.size()), t);
  const auto m = tet::facets_meeting_others(f.positions, t);
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), 1));
}

TEST(PlasterLayers, FacingFrontsNeverPassThrough) {
  // The box's front and its cavity's grow toward each other with layers thicker than the gap
  // between them. At the edges and corners a node moves farther than its step, so steps limited
  // by proximity alone let the two sheets pass through each other (in the first or second layer).
  struct Case {
    const char* name;
    P3 cavity_at;
    double cavity_size;
  };
  const std::vector<Case> cases{
      {"centred cavity, gap 1", {1, 1, 1}, 1.0},
      {"cavity off centre, gaps 0.5 and 1.5", {0.5, 0.5, 0.5}, 1.0},
      {"large cavity, gap 0.5", {0.5, 0.5, 0.5}, 2.0},
  };
  for (const auto& c : cases)
    for (const double t : {0.0, 1.5}) {
      Surface s;
      add_box(s, {3, 3, 3}, {3, 3, 3}, {0, 0, 0});
      add_box(s, {2, 2, 2}, {c.cavity_size, c.cavity_size, c.cavity_size}, c.cavity_at, -1.0);
      PlasterFront f = front_of(s);
      const double step = t > 0 ? t : mean_edge_length(f);
      ASSERT_EQ(facets_meeting(f), 0u);
      for (unsigned layer = 1; layer <= 3 && !f.facets.empty(); ++layer) {
        const std::string what = std::string(c.name) + " t=" + std::to_string(step) + " layer " + std::to_string(layer);
        const std::size_t cells = f.hexes.size(), first = f.node_count();
        advance_layer(f, step, layer);
        EXPECT_GT(f.hexes.size(), cells) << what;
        // The sheets the layer grew (held-back facets and their walls aside).
        EXPECT_EQ(facets_meeting(f, first), 0u) << what;
      }
      const LayerReport r = check_layers(f, envelope_of(f, s));
      EXPECT_GT(r.min_quality, 0.0) << c.name;
      EXPECT_NEAR(r.cells_volume, r.enclosed, 1e-9 * std::abs(r.enclosed)) << c.name;
    }
}

TEST(PlasterLayers, RefusalsInOrder) {
  Surface inward = box(1);
  for (std::size_t i = 0; i < inward.quads.size(); i += 4) std::reverse(inward.quads.begin() + i, inward.quads.begin() + i + 4);
  Surface crossing = box(2);
  add_box(crossing, {1, 1, 1}, {1, 1, 1}, {0.5, 0.5, 0.5});
  Surface nan_node = box(1);
  nan_node.xyz[7] = NAN;
  Surface tri_line;
  tri_line.xyz = {0, 0, 0, 1, 0, 0};
  Surface far_node = box(1);
  far_node.xyz[8] = 1e308;
  struct Case {
    const char* name;
    Mesh mesh;
    std::uint64_t layers;
    std::optional<double> thickness;
    std::string expected;
  };
  const std::string tk = "pave_volume: thickness must be > 0, got ";
  const std::vector<Case> cases{
      {"layers 0 on an empty mesh", Mesh{}, 0, -1.0,
       "pave_volume: layers must be at least 1; for an all-tetrahedron mesh use triangulate_volume"},
      {"thickness 0", Mesh{}, 1, 0.0, tk + "0"},
      {"thickness -1", Mesh{}, 1, -1.0, tk + "-1"},
      {"thickness NaN", Mesh{}, 1, NAN, tk + "NaN"},
      {"thickness inf", Mesh{}, 1, INFINITY, "pave_volume: thickness must be finite, got inf"},
      {"no submesh", Mesh{}, 1, std::nullopt, "coords: mesh has no submeshes"},
      {"a SEG2 submesh", mesh_of({zone(registry(3, tri_line.xyz), ElementType::SEG2, {0, 1})}), 1, std::nullopt,
       "pave_volume: the envelope must be made of TRI3 and QUA4 facets, got SEG2"},
      {"a 2-D Coords", mesh_of({zone(registry(2, {0, 0, 1, 0, 0, 1}), ElementType::TRI3, {0, 1, 2})}), 1, std::nullopt,
       "pave_volume: the envelope must live in a 3-D Coords"},
      {"no cell", mesh_of({zone(registry(3, tri_line.xyz), ElementType::TRI3, {})}), 1, std::nullopt,
       "pave_volume: the envelope is empty"},
      {"a NaN node", mesh_from(nan_node), 1, std::nullopt,
       "pave_volume: node 2 of the envelope has a non-finite coordinate"},
      {"crossing boxes", mesh_from(crossing), 1, std::nullopt, "pave_volume: facets "},
      {"inward cube", mesh_from(inward), 1, std::nullopt,
       "pave_volume: the envelope encloses a signed volume of -1.000e0, so its normals point into the material "
       "rather than out of it. Run `invert` on it."},
      {"a node far beyond the others", mesh_from(far_node), 1, std::nullopt,
       "pave_volume: node 2 of the envelope has the coordinate 1e308, out of the range the mesher works in"},
      // Six facets: 2^31 layers would make 12884901888 cells.
      {"2^31 layers", mesh_from(box(1)), std::uint64_t{1} << 31, 0.2,
       "pave_volume: the estimated cell count 12884901888 is beyond the 2^31 working ids; ask for fewer layers"},
      {"2^62 layers", mesh_from(box(1)), std::uint64_t{1} << 62, 0.2, "pave_volume: the estimated cell count "},
      // Half the cube is 2.5 layers of 0.2 deep: 2 full ones and thinned ones after them.
      {"layers that cannot fit", mesh_from(box(1)), 67, 0.2,
       "pave_volume: 67 layers cannot fit in this envelope (at most 66 at this thickness); ask for fewer or thinner "
       "layers"},
  };
  for (const auto& c : cases) {
    const std::string e = error_of([&] { grow_plaster_layers(c.mesh, c.layers, c.thickness, {}); });
    EXPECT_EQ(e.substr(0, c.expected.size()), c.expected) << c.name << ": " << e;
  }
  // Coincident nodes of two sheets are refused too.
  Surface twin = box(1);
  add_box(twin, {1, 1, 1}, {1, 1, 1}, {1, 0, 0});
  const std::string e = error_of([&] { grow_plaster_layers(mesh_from(twin), 1, std::nullopt, {}); });
  EXPECT_NE(e.find("pave_volume: nodes "), std::string::npos) << e;
  EXPECT_NE(e.find("same place"), std::string::npos) << e;
}

TEST(PlasterLayers, CancelBeforeALayerStopsAndThreadsAgree) {
  const Mesh m = mesh_from(box(3));
  const auto nodes_before = capacity(m.coords());
  struct Counter {
    int calls = 0, fail_at = 0;
  };
  for (const int fail_at : {1, 2, 3}) {
    Counter c{0, fail_at};
    const CancelCheck check(
        [](void* p) {
          auto* k = static_cast<Counter*>(p);
          if (++k->calls == k->fail_at) throw Error::interrupted();
        },
        &c);
    try {
      grow_plaster_layers(m, 3, 0.05, check);
      ADD_FAILURE() << "no interruption at call " << fail_at;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Interrupted);
    }
    EXPECT_EQ(c.calls, fail_at);
  }
  EXPECT_EQ(capacity(m.coords()), nodes_before);
  // The same front whatever the pool size (the proximity limits and the crossing search run on it).
  const auto grown = [&](std::size_t threads) {
    par::ThreadLimit limit(threads);
    return grow_plaster_layers(m, 2, 0.05, {});
  };
  const PlasterFront a = grown(1), b = grown(8);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.hexes, b.hexes);
  EXPECT_EQ(a.facets, b.facets);
}

// Boundary layers over a tetrahedral core: pyramid junctions, the core's triangle envelope, node
// registration and its release on failure; the layer triangulate_volume's lining takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <map>
#include <set>
#include <stdexcept>

#include "mesh_fixtures.hpp"
#include "meshing/pave_volume/grow_lining.hpp"
#include "meshing/pave_volume/pave_volume.hpp"
#include "meshing/pave_volume/pyramids.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops;
using namespace pym::mesh_ops::internal;
using namespace pym::mesh_ops::internal::plaster;
using namespace pym::mesh_testing;
using pym::testing::error_of;

namespace {

constexpr CapNode A = APEX_PENDING_BIT;

PlasterFront front_of(std::vector<P3> positions, std::vector<PlasterFacet> facets) {
  PlasterFront f;
  for (std::uint32_t v = 0; v < positions.size(); ++v) f.add_node(v, positions[v], 0);
  f.facets = std::move(facets);
  return f;
}

P3 apex(const PyramidCap& cap, std::size_t k) { return {cap.apexes[3 * k], cap.apexes[3 * k + 1], cap.apexes[3 * k + 2]}; }

const std::vector<P3> kSquare{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// The unit cube as six outward QUA4 facets.
Mesh unit_cube() {
  Vec xyz;
  for (std::uint32_t i = 0; i < 8; ++i)
    for (std::uint32_t a = 0; a < 3; ++a) xyz.push_back(double((i >> a) & 1));
  return mesh_of({zone(registry(3, xyz), ElementType::QUA4,
                       {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5})});
}

// The unit cube with its z faces as two TRI3 each, the other four QUA4.
Mesh cube_with_triangle_caps() {
  const CoordsHandle c = registry(3, {0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1});
  return mesh_of({zone(c, ElementType::QUA4, {3, 2, 1, 0, 4, 5, 6, 7, 4, 7, 3, 0, 1, 2, 6, 5}),
                  zone(c, ElementType::TRI3, {1, 5, 4, 1, 4, 0, 3, 7, 6, 3, 6, 2})});
}

double tet_volume6(const std::array<P3, 4>& p) {
  return dot(sub(p[1], p[0]), cross(sub(p[2], p[0]), sub(p[3], p[0])));
}

// Cancels at the n-th call.
struct CancelAt {
  int n = 0, calls = 0;
  CancelCheck check() {
    return CancelCheck(
        [](void* p) {
          auto* c = static_cast<CancelAt*>(p);
          if (++c->calls == c->n) throw Error::interrupted();
        },
        this);
  }
};

}  // namespace

TEST(PaveVolumePyramids, SquareTrianglesAndDegenerateQuads) {
  // The square's normal is +z (out of the material): the apex goes a quarter side below.
  const PlasterFront square = front_of(kSquare, {{1, {0, 1, 2, 3}}});
  const PyramidCap cap = cap_quads_with_pyramids(square);
  ASSERT_EQ(cap.apexes.size(), 3u);
  EXPECT_EQ(apex(cap, 0), (P3{0.5, 0.5, -0.25}));
  EXPECT_EQ(cap.pyramids, (std::vector<CapPyramid>{{0, 3, 2, 1, A}}));
  EXPECT_EQ(cap.triangles, (std::vector<CapTriangle>{{3, 0, A}, {2, 3, A}, {1, 2, A}, {0, 1, A}}));

  // Triangles pass through in facet order; no pyramid, no apex.
  const PlasterFront tris = front_of({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, {0, 2, 1, 0}}, {0, {0, 1, 3, 0}}});
  const PyramidCap t = cap_quads_with_pyramids(tris);
  EXPECT_TRUE(t.pyramids.empty() && t.apexes.empty());
  EXPECT_EQ(t.triangles, (std::vector<CapTriangle>{{0, 2, 1}, {0, 1, 3}}));

  // A quadrangle whose corners coincide puts its apex on the base, and a concave one puts it
  // outside a corner: both would be flat or inverted pyramids and are refused.
  const std::string flat = "pave_volume: the layers left a flat or inverted cell near (";
  struct Case {
    const char* name;
    std::vector<P3> corners;
    std::string near;
  };
  for (const auto& c : std::vector<Case>{{"coincident corners", {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, "1.0, 2.0, 3.0)"},
                                         {"concave", {{0, 0, 0}, {2, 0, 0}, {0.3, 0.3, 0}, {0, 2, 0}}, ""}}) {
    const std::string e = error_of([&] { cap_quads_with_pyramids(front_of(c.corners, {{1, {0, 1, 2, 3}}})); });
    EXPECT_EQ(e.substr(0, flat.size()), flat) << c.name << ": " << e;
    EXPECT_NE(e.find(c.near + " \u2014 ask for fewer or thinner layers"), std::string::npos) << c.name << ": " << e;
  }
}

TEST(PaveVolumePyramids, ApexesSharedOnlyWithinTolerance) {
  // Two copies of the square on other nodes, the second moved by 1e-10 (tol is 1e-7 here), and a
  // third moved by 1e-5: the first two share one apex, the third has its own.
  std::vector<P3> p = kSquare;
  for (const double d : {1e-10, 1e-5})
    for (const P3& q : kSquare) p.push_back({q[0] + d, q[1], q[2]});
  const PyramidCap cap =
      cap_quads_with_pyramids(front_of(p, {{1, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}, {1, {8, 9, 10, 11}}}));
  ASSERT_EQ(cap.apexes.size(), 6u);
  EXPECT_EQ(cap.pyramids[0][4], A | 0);
  EXPECT_EQ(cap.pyramids[1][4], A | 0);
  EXPECT_EQ(cap.pyramids[2][4], A | 1);
  EXPECT_DOUBLE_EQ(apex(cap, 1)[0], 0.5 + 1e-5);
}

TEST(PaveVolumePyramids, ApexesLoweredAtAnAcuteInwardFold) {
  // A prism over the triangle (0,0), (2,0), 2(cos a, sin a), one high: its two long sides fold
  // inward at the angle a. At a sharp fold a quarter of the mean side (0.375) puts each of their
  // apexes inside the other's pyramid; both are halved until the pyramids clear, the third keeps
  // its height.
  struct Case {
    double degrees;
    int halvings;
  };
  for (const Case c : {Case{60, 0}, Case{30, 1}, Case{20, 2}, Case{8, 3}}) {
    const double a = c.degrees * std::acos(-1.0) / 180;
    const double x = 2 * std::cos(a), y = 2 * std::sin(a);
    const PlasterFront front = front_of({{0, 0, 0}, {2, 0, 0}, {x, y, 0}, {0, 0, 1}, {2, 0, 1}, {x, y, 1}},
                                        {{1, {0, 1, 4, 3}}, {1, {1, 2, 5, 4}}, {1, {2, 0, 3, 5}}, {0, {0, 2, 1, 0}},
                                         {0, {3, 4, 5, 0}}});
    const PyramidCap cap = cap_quads_with_pyramids(front);
    ASSERT_EQ(cap.apexes.size(), 9u) << c.degrees;
    const double h = 0.375 / (1 << c.halvings);
    EXPECT_NEAR(norm(sub(apex(cap, 0), P3{1, h, 0.5})), 0.0, 1e-14) << c.degrees;
    EXPECT_NEAR(norm(sub(apex(cap, 2), P3{x / 2 + h * std::sin(a), y / 2 - h * std::cos(a), 0.5})), 0.0, 1e-14)
        << c.degrees;
    const double side = norm(sub(front.positions[2], front.positions[1]));
    const P3 mid{(2 + x) / 2, y / 2, 0.5};
    EXPECT_NEAR(norm(sub(mid, apex(cap, 1))), (side + 1) / 8, 1e-14) << c.degrees;  // full height
    // The core's envelope has no crossing left.
    std::vector<P3> points = front.positions;
    for (std::size_t k = 0; k < 3; ++k) points.push_back(apex(cap, k));
    std::vector<std::array<std::uint32_t, 3>> tris;
    for (const CapTriangle& t : drop_paired_triangles(cap.triangles)) {
      std::array<std::uint32_t, 3> f{};
      for (std::size_t i = 0; i < 3; ++i) f[i] = static_cast<std::uint32_t>(t[i] & A ? 6 + (t[i] & ~A) : t[i]);
      tris.push_back(f);
    }
    EXPECT_FALSE(tet::find_crossing_facets(points, tris).has_value()) << c.degrees;
  }
}

TEST(PaveVolumePyramids, DropPairedTriangles) {
  struct Case {
    const char* name;
    std::vector<CapTriangle> in, kept;
  };
  const std::vector<Case> cases{
      {"two copies in any order", {{1, 2, 3}, {4, 5, 6}, {3, 1, 2}}, {{4, 5, 6}}},
      {"back to back", {{1, 2, 3}, {3, 2, 1}, {7, 8, 9}}, {{7, 8, 9}}},
      {"three copies", {{1, 2, 3}, {2, 3, 1}, {3, 2, 1}, {1, 2, 4}}, {{1, 2, 4}}},
      // An apex is never one of the front's nodes, whatever its index.
      {"an apex beside a node of the same number", {{1, 2, 3}, {1, 2, A | 3}, {2, 1, A | 3}}, {{1, 2, 3}}},
      {"nothing paired", {{0, 1, A}, {1, 2, A}}, {{0, 1, A}, {1, 2, A}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(drop_paired_triangles(c.in), c.kept) << c.name;
}

TEST(PaveVolumePyramids, IdsAboveTwoToTheThirtyOneNameTheRightNodes) {
  // Two squares side by side; the front's nodes carry Coords ids at and above 2^31, some with
  // low bits equal to apex indices.
  std::vector<P3> p = kSquare;
  p.push_back({2, 0, 0});
  p.push_back({2, 1, 0});
  PlasterFront front = front_of(p, {{1, {0, 1, 2, 3}}, {1, {1, 4, 5, 2}}, {0, {0, 3, 4, 0}}});
  const std::vector<std::uint32_t> ids{0x80000000u, 0x80000001u, 0xfffffff0u, 0x80000003u, 0x90000000u, 0x80000002u};
  front.node_ids = ids;
  const PyramidCap cap = cap_quads_with_pyramids(front);
  const std::vector<CapTriangle> tris = drop_paired_triangles(cap.triangles);
  const std::uint32_t first = 0xfffffff8u;  // the apexes' ids, above every node id too
  const auto pyr = cap_connectivity<5>(cap.pyramids, front.node_ids, first, cap.apexes.size() / 3);
  EXPECT_EQ(pyr, (std::vector<std::uint32_t>{ids[0], ids[3], ids[2], ids[1], first, ids[1], ids[2], ids[5], ids[4],
                                             first + 1}));
  const auto conn = cap_connectivity<3>(tris, front.node_ids, first, cap.apexes.size() / 3);
  ASSERT_EQ(conn.size(), 3 * 9u);
  EXPECT_EQ(std::vector<std::uint32_t>(conn.begin(), conn.begin() + 6),
            (std::vector<std::uint32_t>{ids[3], ids[0], first, ids[2], ids[3], first}));
  EXPECT_EQ(std::vector<std::uint32_t>(conn.end() - 3, conn.end()), (std::vector<std::uint32_t>{ids[0], ids[3], ids[4]}));
  // An entry that has no id yet, or an apex beyond the table, is an internal error.
  front.node_ids[5] = UNREGISTERED_NODE;
  EXPECT_THROW(cap_connectivity<5>(cap.pyramids, front.node_ids, first, 2), Panic);
  EXPECT_THROW(cap_node_id(A | 2, front.node_ids, first, 2), Panic);
}

TEST(PaveVolume, UnitCubeLayersPyramidsAndCore) {
  const Mesh env = unit_cube();
  const CoordsHandle c = env.coords();
  const Ids before = conn_of(env.subs()[0]);
  const Mesh r = pave_volume(env, {.layers = 1, .thickness = 0.2}, {});
  ASSERT_EQ(r.subs().size(), 3u);
  EXPECT_EQ(type_of(r.subs()[0]), ElementType::HEX8);
  EXPECT_EQ(type_of(r.subs()[1]), ElementType::PYRA5);
  EXPECT_EQ(type_of(r.subs()[2]), ElementType::TET4);
  EXPECT_EQ(conn_of(r.subs()[0]).size(), 6 * 8u);
  EXPECT_EQ(conn_of(r.subs()[1]).size(), 6 * 5u);
  EXPECT_EQ(capacity(c), 8u + 8u + 6u);  // 8 inner corners, then 6 apexes
  EXPECT_EQ(conn_of(env.subs()[0]), before);

  // Apexes 0.15 inside the inner cube's faces, in facet order.
  const Ids pyr = conn_of(r.subs()[1]);
  const std::vector<Vec> apexes{{0.5, 0.5, 0.35}, {0.5, 0.5, 0.65}, {0.5, 0.35, 0.5},
                                {0.5, 0.65, 0.5}, {0.35, 0.5, 0.5}, {0.65, 0.5, 0.5}};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(pyr[5 * k + 4], 16 + k);
    const Vec p = position(c, pyr[5 * k + 4]);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p[a], apexes[k][a], 1e-9) << k;
  }
  // Every created node is held by its cells alone; the tetrahedra fill the rest of the cube.
  std::map<std::uint32_t, std::uint32_t> uses;
  for (const auto& s : r.subs())
    for (const auto v : conn_of(s)) ++uses[v];
  for (std::uint32_t v = 8; v < capacity(c); ++v) EXPECT_EQ(refs(c, v), uses[v]) << v;
  const Ids tets = conn_of(r.subs()[2]);
  double v6 = 0;
  for (std::size_t i = 0; i < tets.size(); i += 4) {
    std::array<P3, 4> p{};
    for (int j = 0; j < 4; ++j) {
      const Vec q = position(c, tets[i + j]);
      p[j] = {q[0], q[1], q[2]};
    }
    EXPECT_GT(tet_volume6(p), 0);
    v6 += tet_volume6(p);
  }
  EXPECT_NEAR(v6 / 6, 0.6 * 0.6 * 0.6 - 6 * (0.36 * 0.15 / 3), 1e-9);
}

TEST(PaveVolume, RefusalsBeforeReading) {
  const std::string layers0 = "pave_volume: layers must be at least 1; for an all-tetrahedron mesh use triangulate_volume";
  struct Case {
    const char* name;
    std::uint64_t layers;
    std::optional<double> thickness, size;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"layers 0 first", 0, -1.0, NAN, layers0},
      {"then the thickness", 1, 0.0, NAN, "pave_volume: thickness must be > 0, got 0"},
      {"then a NaN size", 1, std::nullopt, NAN, "pave_volume: size must be finite, got NaN"},
      {"an infinite size", 1, 0.5, INFINITY, "pave_volume: size must be finite, got inf"},
      {"-inf", 1, 0.5, -INFINITY, "pave_volume: size must be finite, got -inf"},
      {"a negative size", 1, 0.5, -1.0, "pave_volume: size must be > 0, got -1"},
      {"a zero size", 1, std::nullopt, 0.0, "pave_volume: size must be > 0, got 0"},
      {"then the envelope", 1, 0.5, 1.0, "coords: mesh has no submeshes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { pave_volume(Mesh{}, {.layers = c.layers, .thickness = c.thickness, .size = c.size}, {}); }), c.expected) << c.name;

  // A size not > 0 is refused before any layer: nothing is registered.
  const Mesh env = unit_cube();
  const CoordsHandle c = env.coords();
  const std::uint32_t held = refs(c, 0);
  EXPECT_EQ(error_of([&] { pave_volume(env, {.layers = 1, .thickness = 0.2, .size = -1.0}, {}); }),
            "pave_volume: size must be > 0, got -1");
  EXPECT_EQ(capacity(c), 8u);
  for (std::uint32_t v = 0; v < 8; ++v) EXPECT_EQ(refs(c, v), held);
}

// The nodes from `start` on, made by a call that failed, are collected.
void expect_collected(const CoordsHandle& c, std::uint32_t start, std::size_t live) {
  EXPECT_EQ(c.read()->node_count(), live);
  for (std::uint32_t v = start; v < capacity(c); ++v) EXPECT_FALSE(c.read()->is_alive(v)) << v;
}

TEST(PaveVolume, InterruptsBeforeALayerAndInsideTheCore) {
  const Mesh env = unit_cube();
  const CoordsHandle c = env.coords();
  // The first call comes before the first layer: nothing is registered. Later calls come from the
  // core: registered nodes released. Either way the interruption passes unchanged.
  const std::size_t live = c.read()->node_count();
  for (const int n : {1, 2, 3, 5}) {
    const std::uint32_t start = capacity(c);
    CancelAt stop{n};
    try {
      pave_volume(env, {.layers = 1, .thickness = 0.2}, stop.check());
      ADD_FAILURE() << "no interruption at call " << n;
    } catch (const Error& e) {
      EXPECT_EQ(stop.calls, n);
      EXPECT_EQ(e.kind(), Error::Kind::Interrupted) << e.display();
      EXPECT_EQ(capacity(c), n == 1 ? start : start + 14);
      expect_collected(c, start, live);
    }
  }
  // Some other failure inside the core (not an Error) passes unchanged, with the same release.
  const std::uint32_t start = capacity(c);
  int calls = 0;
  const CancelCheck later(
      [](void* p) {
        if (++*static_cast<int*>(p) == 2) throw std::runtime_error("handler");
      },
      &calls);
  EXPECT_THROW(pave_volume(env, {.layers = 1, .thickness = 0.2}, later), std::runtime_error);
  EXPECT_EQ(capacity(c), start + 14);
  expect_collected(c, start, live);
}

TEST(PaveVolume, CoreCutsAllTakenOutAgainAndInterruptsOnTheWay) {
  // Two layers of 0.1 leave a box pinched by four pyramids whose cap diagonals the core fits only
  // by cutting them; every cut node comes out again. An interrupt in the refused attempt or in the
  // one with cuts ends the call with the interruption itself, registered nodes released.
  const Mesh env = cube_with_triangle_caps();
  const CoordsHandle c = env.coords();
  CancelAt count;  // never cancels
  const Mesh r = pave_volume(env, {.layers = 2, .thickness = 0.1}, count.check());
  ASSERT_EQ(r.subs().size(), 4u);
  EXPECT_EQ(type_of(r.subs()[3]), ElementType::TET4);
  for (const auto& s : r.subs()) EXPECT_NE(type_of(s), ElementType::POI1);
  ASSERT_GT(count.calls, 100);
  const std::size_t live = c.read()->node_count();
  for (int n = 3; n <= count.calls; n += 41) {
    const std::uint32_t start = capacity(c);
    CancelAt stop{n};
    const std::string e = error_of([&] { pave_volume(env, {.layers = 2, .thickness = 0.1}, stop.check()); });
    EXPECT_EQ(e, "computation interrupted") << n;
    EXPECT_GT(capacity(c), start);
    expect_collected(c, start, live);
  }
}

TEST(PaveVolume, LiningLayerOfATriangleCubeAndNoneWithQuads) {
  // The layer triangulate_volume's lining takes: on the unit cube of twelve outward TRI3 facets,
  // one prism per facet standing on it, grown strictly inside, whose inner faces bound the void.
  Vec xyz;
  for (std::uint32_t i = 0; i < 8; ++i)
    for (std::uint32_t a = 0; a < 3; ++a) xyz.push_back(double((i >> a) & 1));
  const CoordsHandle c = registry(3, xyz);
  const auto sorted_triple = [](std::uint32_t a, std::uint32_t b, std::uint32_t d) {
    std::array<std::uint32_t, 3> s{a, b, d};
    std::sort(s.begin(), s.end());
    return s;
  };
  std::vector<std::uint32_t> tris;
  for (const auto& q : std::vector<std::array<std::uint32_t, 4>>{
           {0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}})
    tris.insert(tris.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
  const Mesh env = mesh_of({zone(c, ElementType::TRI3, tris)});
  const std::optional<tet::LiningLayer> layer = grow_lining_layer(env, 0.25, CancelCheck{});
  ASSERT_TRUE(layer);
  std::set<std::array<std::uint32_t, 3>> facets, inner, bounding;
  for (std::size_t k = 0; k < tris.size(); k += 3) facets.insert(sorted_triple(tris[k], tris[k + 1], tris[k + 2]));
  ASSERT_EQ(layer->prisms.size(), 12u);
  for (const auto& p : layer->prisms) {
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_TRUE(layer->grown[p[k]]);
      EXPECT_FALSE(layer->grown[p[k + 3]]);
      for (const double x : layer->positions[p[k]]) {
        EXPECT_GT(x / layer->scale, 0.0);
        EXPECT_LT(x / layer->scale, 1.0);
      }
    }
    EXPECT_TRUE(facets.contains(
        sorted_triple(layer->node_ids[p[3]], layer->node_ids[p[4]], layer->node_ids[p[5]])));
    inner.insert(sorted_triple(p[0], p[1], p[2]));
  }
  for (const auto& t : layer->void_triangles) bounding.insert(sorted_triple(t[0], t[1], t[2]));
  EXPECT_EQ(bounding, inner);
  // QUA4 facets would grow hexahedra or need pyramids: no lining layer.
  EXPECT_FALSE(grow_lining_layer(unit_cube(), 0.25, CancelCheck{}));
  EXPECT_FALSE(grow_lining_layer(cube_with_triangle_caps(), 0.25, CancelCheck{}));
}

// The volume mesher's envelope: reading and its refusals, volume, subdivision and its log.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "mesh_fixtures.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using namespace pym::mesh_testing;
using pym::testing::error_of;

namespace {

struct Surface {
  Vec xyz;
  Ids tri;
};

const Surface kTetra{{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}};

// Corners i = x + 2y + 4z of [0, s]^3 from node `first`, two triangles per face, outward.
void add_cube(Surface& s, double size, double shift, bool inward) {
  const auto first = static_cast<std::uint32_t>(s.xyz.size() / 3);
  for (int i = 0; i < 8; ++i)
    for (int a = 0; a < 3; ++a) s.xyz.push_back(shift + size * ((i >> a) & 1));
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    const Ids t1{q[0], q[1], q[2]}, t2{q[0], q[2], q[3]};
    for (const Ids* t : {&t1, &t2}) {
      Ids f = *t;
      if (inward) std::swap(f[1], f[2]);
      for (const auto v : f) s.tri.push_back(first + v);
    }
  }
}

Surface cube(double size = 1.0) {
  Surface s;
  add_cube(s, size, 0.0, false);
  return s;
}

Surface box_with_cavity() {
  Surface s;
  add_cube(s, 3.0, 0.0, false);
  add_cube(s, 1.0, 1.0, true);
  return s;
}

// A closed torus of nu × nv quadrangles cut in two, radii 1 and 0.3, outward.
Surface torus(int nu, int nv) {
  Surface s;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      const double u = 2 * M_PI * i / nu, v = 2 * M_PI * j / nv;
      s.xyz.insert(s.xyz.end(), {(1 + 0.3 * std::cos(v)) * std::cos(u), (1 + 0.3 * std::cos(v)) * std::sin(u), 0.3 * std::sin(v)});
    }
  const auto at = [&](int i, int j) { return static_cast<std::uint32_t>((i % nu) * nv + (j % nv)); };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j)
      s.tri.insert(s.tri.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
  return s;
}

Mesh mesh(const Surface& s, std::uint8_t dim = 3, ElementType type = ElementType::TRI3) {
  const CoordsHandle c = registry(dim, s.xyz);
  return mesh_of({zone(c, type, s.tri)});
}

Envelope read(const Surface& s) { return Envelope::read(mesh(s), CancelCheck{}); }

// The unit cube's volume in an envelope's working coordinates.
double cube_volume(const Envelope& e) { return e.frame.scale * e.frame.scale * e.frame.scale; }

// Σ p0 · (p1 × p2) / 6 about the origin.
double volume_about_origin(const Envelope& e) {
  double v = 0.0;
  for (const Tri& f : e.facets) {
    const Point3 &a = e.points[f[0]], &b = e.points[f[1]], &c = e.points[f[2]];
    v += a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
  }
  return v / 6.0;
}

const std::string kOp = "triangulate_volume: ";

}  // namespace

TEST(Envelope, ReadsClosedSurfaces) {
  struct Case {
    const char* name;
    Surface s;
    double volume;
  };
  Surface slab = cube();
  for (std::size_t k = 2; k < slab.xyz.size(); k += 3) slab.xyz[k] *= 0.01;
  for (std::size_t k = 0; k < slab.xyz.size(); k += 3) slab.xyz[k] *= 10.0;
  const Case cases[] = {
      {"tetrahedron", kTetra, 1.0 / 6.0},
      {"cube", cube(), 1.0},
      {"box with an inward cavity", box_with_cavity(), 26.0},
      {"thin slab", slab, 0.1},
      {"torus", torus(24, 12), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(error_of([&] { (void)read(c.s); }), "");
    const Envelope e = read(c.s);
    EXPECT_EQ(e.points.size(), c.s.xyz.size() / 3);
    EXPECT_EQ(e.facets.size(), c.s.tri.size() / 3);
    EXPECT_TRUE(e.added.empty());
    EXPECT_NEAR(e.volume, volume_about_origin(e), 1e-12 * std::fabs(e.volume));
    if (c.volume > 0) {
      // Points and volume are in the working coordinates, scaled by a power of two.
      const double v = e.volume / (e.frame.scale * e.frame.scale * e.frame.scale);
      EXPECT_NEAR(v, c.volume, 1e-12 * c.volume);
    }
    EXPECT_GT(e.volume, 0.0);
  }
  // Points are numbered in order of first appearance; node_ids give them back.
  Surface shuffled = kTetra;
  shuffled.tri = {3, 1, 2, 0, 3, 2, 0, 1, 3, 0, 2, 1};
  const Envelope e = read(shuffled);
  EXPECT_EQ(e.node_ids, (Ids{3, 1, 2, 0}));
  EXPECT_EQ(e.facets[0], (Tri{0, 1, 2}));
  EXPECT_EQ(e.original(e.points[0]), (Point3{0, 0, 1}));
}

TEST(Envelope, RefusalsInOrder) {
  struct Case {
    const char* name;
    Mesh (*build)();
    std::string message;
  };
  const std::string walk = " in the same direction, so they disagree on which side is out — orient the surface "
                           "consistently (see orient()) or remove the overlap";
  const Case cases[] = {
      {"no submesh", [] { return Mesh{}; }, kOp + "the envelope is empty"},
      {"2-D", [] { return mesh(Surface{{0, 0, 1, 0, 0, 1}, {0, 1, 2}}, 2); }, kOp + "the envelope must be 3-D, got dim=2"},
      {"quadrangles", [] { return mesh(Surface{{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 3}}, 3, ElementType::QUA4); },
       kOp + "the envelope must be made of TRI3 facets, got QUA4. A quadrangle has no single plane to respect, so it is "
             "refused rather than silently split; mesh the surface in TRI3 first."},
      {"not a number", [] { Surface s = kTetra; s.xyz[10] = NAN; return mesh(s); },
       kOp + "node 3 of the envelope has a non-finite coordinate"},
      {"infinite", [] { Surface s = kTetra; s.xyz[0] = -INFINITY; return mesh(s); },
       kOp + "node 0 of the envelope has a non-finite coordinate"},
      {"a coordinate whose differences overflow", [] { Surface s = kTetra; s.xyz[10] = 1e308; return mesh(s); },
       kOp + "node 3 of the envelope has the coordinate 1e308, out of the range the mesher works in (magnitudes below "
             "8.98846567431158e307, where differences of coordinates stay finite) — scale the model down"},
      {"the first such magnitude", [] { Surface s = kTetra; s.xyz[0] = -0x1p1023; return mesh(s); },
       kOp + "node 0 of the envelope has the coordinate -8.98846567431158e307, out of the range the mesher works in "
             "(magnitudes below 8.98846567431158e307, where differences of coordinates stay finite) — scale the model "
             "down"},
      {"an extent whose volumes underflow", [] { Surface s = kTetra; for (double& x : s.xyz) x *= 1e-140; return mesh(s); },
       kOp + "the envelope's extent 1e-140 is below 1e-90, where cell volumes underflow; scale the envelope up"},
      {"an extent whose volumes overflow", [] { Surface s = kTetra; for (double& x : s.xyz) x *= 1e160; return mesh(s); },
       kOp + "the envelope's extent 1e160 is beyond 1e100, where cell volumes overflow; scale the envelope down"},
      {"three facets", [] { Surface s = kTetra; s.tri.resize(9); return mesh(s); },
       kOp + "a closed surface needs at least 4 nodes and 4 facets, got 4 and 3"},
      {"three nodes", [] { return mesh(Surface{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2, 0, 2, 1, 0, 1, 2, 0, 2, 1}}); },
       kOp + "a closed surface needs at least 4 nodes and 4 facets, got 3 and 4"},
      {"nodes 1e-13 apart", [] { Surface s = kTetra; s.xyz.insert(s.xyz.end(), {1e-13, 0, 1}); s.tri[11] = 4; return mesh(s); },
       kOp + "nodes 3 and 4 of the envelope are at the same place [1e-13, 0.0, 1.0] — weld them with merge_nodes() first"},
      {"a node twice", [] { Surface s = kTetra; s.tri[5] = 1; return mesh(s); },
       kOp + "facet 1 of the envelope uses node 1 twice"},
      {"a node twice and collinear", [] { Surface s = kTetra; s.tri[3] = 1; return mesh(s); },
       kOp + "facet 1 of the envelope uses node 1 twice"},
      {"flat", [] { Surface s = kTetra; s.xyz.insert(s.xyz.end(), {0.5, 0, 0}); s.tri[5] = 4; return mesh(s); },
       kOp + "facet 1 of the envelope is flat — its nodes 0, 1 and 4 are collinear, so it has no normal"},
      {"a facet twice", [] { Surface s = kTetra; s.tri.insert(s.tri.end(), {3, 0, 1}); return mesh(s); },
       kOp + "facets 1 and 4 of the envelope share the same three nodes 0, 1, 3"},
      {"a facet flipped", [] { Surface s = cube(); std::swap(s.tri[4], s.tri[5]); return mesh(s); },
       kOp + "facets 0 and 1 of the envelope both walk the edge (3, 0)" + walk},
      {"a facet missing", [] { Surface s = cube(); s.tri.erase(s.tri.begin(), s.tri.begin() + 3); return mesh(s); },
       kOp + "edge (0, 3) of facet 0 has no facet on its other side, so the envelope is not closed"},
      {"two solids through each other", [] {
         Surface s = cube();
         add_cube(s, 1.0, 0.5, false);
         return mesh(s); },
       kOp + "facets 2 (nodes 4, 5, 7) and 16 (nodes 8, 9, 13) of the envelope pass through each other at "
             "(1.000000, 0.500000, 1.000000), so the surface has no well-defined inside"},
      {"wound inward", [] { Surface s = kTetra; for (std::size_t k = 0; k < 12; k += 3) std::swap(s.tri[k + 1], s.tri[k + 2]); return mesh(s); },
       kOp + "the envelope encloses a signed volume of -1.666667e-1, so its normals point into the material instead of "
             "out of it — use invert() on the surface. An internal cavity, on the other hand, is meant to have inward "
             "normals: only the total must be positive."},
  };
  for (const Case& c : cases) {
    const Mesh m = c.build();
    EXPECT_EQ(error_of([&] { (void)Envelope::read(m, CancelCheck{}); }), c.message) << c.name;
  }
  // Any scale in the range reads, wherever the model sits: the working points are the input less
  // a centre in its box, exactly, times a power of two, largest in [1, 2), alike at every offset.
  for (const double k : {1e-85, 1e-30, 1.0, 1e30, 1e99}) {
    std::vector<Point3> at_origin;
    for (const double offset : {0.0, 1e3, -1e7, 1e8}) {
      Surface s = kTetra;
      for (double& x : s.xyz) x = (x - 0.5) * k + offset * k;
      const Envelope e = read(s);
      EXPECT_GT(e.volume, 0.0) << k;
      EXPECT_EQ(e.frame.scale, std::exp2(std::round(std::log2(e.frame.scale)))) << k;
      if (offset == 0) at_origin = e.points;
      for (std::size_t p = 0; p < e.points.size(); ++p)
        for (std::size_t a = 0; a < 3; ++a) {
          EXPECT_EQ(e.original(e.points[p])[a], s.xyz[3 * e.node_ids[p] + a]) << k << " " << offset;
          EXPECT_NEAR(e.points[p][a], at_origin[p][a], 1e-7) << k << " " << offset;
        }
    }
  }
  // 1e-11 apart on a unit surface is two places: the read goes on to the edge checks.
  Surface apart = kTetra;
  apart.xyz.insert(apart.xyz.end(), {1e-11, 0, 1});
  apart.tri[11] = 4;
  EXPECT_EQ(error_of([&] { (void)read(apart); }).find("same place"), std::string::npos);
}

TEST(Envelope, EveryCheckStopsAtAnInterrupt) {
  const Mesh m = mesh(box_with_cavity());
  for (int n = 1; n <= 5; ++n) {
    int calls = 0;
    struct Ctx {
      int* calls;
      int n;
    } ctx{&calls, n};
    const CancelCheck stop([](void* p) {
      auto* c = static_cast<Ctx*>(p);
      if (++*c->calls == c->n) throw Error::interrupted();
    }, &ctx);
    try {
      (void)Envelope::read(m, stop);
      FAIL() << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Interrupted);
    }
    EXPECT_EQ(calls, n);
  }
}

TEST(Envelope, SubdivisionKeepsTheSurfaceClosedAndTheVolume) {
  // One shared edge (points 0 and 3 are nodes 0 and 1): one point, two facets become four.
  Envelope e = read(cube());
  ASSERT_EQ(e.node_ids[3], 1u);
  const std::size_t n = e.points.size();
  e.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Edge, {3, 0, 0}}, {SurfaceSplit::Edge, {0, 3, 0}}});
  EXPECT_EQ(e.points.size(), n + 1);
  EXPECT_EQ(e.original(e.points.back()), (Point3{0.5, 0, 0}));
  EXPECT_EQ(e.facets.size(), 14u);
  ASSERT_EQ(e.added.size(), 1u);
  EXPECT_EQ(e.added[0], (SurfaceSplit{SurfaceSplit::Edge, {0, 3, 0}}));
  EXPECT_NEAR(e.volume, cube_volume(e), 1e-15 * cube_volume(e));
  EXPECT_EQ(error_of([&] { e.check_edges(); e.check_facets(); e.check_crossings(); }), "");

  // Random batches of edge and facet requests on a torus: closed, same volume, each edge cut once.
  std::mt19937 rng(111);
  Envelope t = read(torus(16, 8));
  const double v0 = t.volume;
  for (int round = 0; round < 6; ++round) {
    std::vector<SurfaceSplit> splits;
    std::uniform_int_distribution<std::size_t> pick(0, t.facets.size() - 1);
    for (int k = 0; k < 12; ++k) {
      const Tri f = t.facets[pick(rng)];
      const int e = k % 3;
      if (k % 4 == 3)
        splits.push_back({SurfaceSplit::Facet, f});
      else
        splits.push_back({SurfaceSplit::Edge, {f[e], f[(e + 1) % 3], 0}});
    }
    const std::size_t before = t.points.size();
    t.subdivide(splits);
    EXPECT_EQ(t.points.size() - before, t.added.size() - (before - t.node_ids.size()));
    EXPECT_EQ(error_of([&] { t.check_edges(); t.check_facets(); }), "") << round;
    EXPECT_NEAR(t.volume, v0, 1e-12 * v0);
  }
  const auto reverse = t.added_in_reverse();
  ASSERT_EQ(reverse.size(), t.added.size());
  EXPECT_EQ(reverse.front().first, t.points.size() - 1);
  EXPECT_EQ(reverse.front().second, t.added.back());
  EXPECT_EQ(reverse.back().first, t.node_ids.size());
}

TEST(Envelope, FacetRequestsAndRestoredEdges) {
  // A facet cut by an edge request of the same call gets no centroid.
  Envelope e = read(cube());
  const Tri first = e.facets[0];
  e.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Facet, first}, {SurfaceSplit::Edge, {first[0], first[1], 0}}});
  EXPECT_EQ(e.added.size(), 1u);
  // A facet request adds its centroid: the last facet moves into its slot, three appended.
  Envelope f = read(cube());
  const Tri last = f.facets.back(), target = f.facets[2];
  f.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Facet, target}, {SurfaceSplit::Facet, {target[1], target[2], target[0]}}});
  ASSERT_EQ(f.added.size(), 1u);  // the rotated request names no stored facet
  EXPECT_EQ(f.facets.size(), 14u);
  EXPECT_EQ(f.facets[2], last);
  const auto m = static_cast<std::uint32_t>(f.points.size() - 1);
  EXPECT_EQ(f.facets[13], (Tri{target[2], target[0], m}));
  EXPECT_NEAR(f.volume, cube_volume(f), 1e-15 * cube_volume(f));

  // An edge cut, restored by replace_facets, then cut again reuses its point and logs nothing.
  Envelope g = read(cube());
  const std::vector<Tri> original(g.facets.begin(), g.facets.end());
  g.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Edge, {0, 3, 0}}});
  const std::uint32_t mid = 8;
  std::vector<Tri> pieces, whole;
  for (const Tri& t : g.facets)
    if (t[0] == mid || t[1] == mid || t[2] == mid) pieces.push_back(t);
  for (const Tri& t : original)
    if ((t[0] == 0 || t[1] == 0 || t[2] == 0) && (t[0] == 3 || t[1] == 3 || t[2] == 3)) whole.push_back(t);
  ASSERT_EQ(pieces.size(), 4u);
  g.replace_facets(pieces, whole);
  EXPECT_EQ(g.facets.size(), 12u);
  EXPECT_NEAR(g.volume, cube_volume(g), 1e-15 * cube_volume(g));
  g.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Edge, {3, 0, 0}}});
  EXPECT_EQ(g.points.size(), 9u);
  EXPECT_EQ(g.added.size(), 1u);
  EXPECT_EQ(g.facets.size(), 14u);
  EXPECT_EQ(error_of([&] { g.check_edges(); }), "");
}

TEST(Envelope, TablesLengthsAndSplitLists) {
  const Envelope e = read(kTetra);
  const EnvelopeTables t(e.facets);
  EXPECT_EQ(t.facet_keys.size(), 4u);
  EXPECT_EQ(t.facet_keys, e.facet_keys());
  EXPECT_EQ(t.edge_facets.size(), 6u);
  for (const auto& [edge, list] : t.edge_facets) EXPECT_EQ(list.size(), 2u);
  for (const auto& [node, list] : t.node_facets) EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(t.edge_facets.at(EdgeKey{0, 1}), (std::vector<Tri>{e.facets[0], e.facets[2]}));

  const Envelope unit = read(cube());
  EXPECT_DOUBLE_EQ(unit.mean_edge_length() / unit.frame.scale, (2.0 + std::sqrt(2.0)) / 3.0);
  Envelope none = e;
  none.facets.clear();
  EXPECT_EQ(none.mean_edge_length(), 0.0);
  EXPECT_TRUE(std::signbit(none.signed_volume()));

  Envelope c = read(cube(2.0));
  const auto point = [&](std::uint32_t node) {
    return static_cast<std::uint32_t>(std::find(c.node_ids.begin(), c.node_ids.end(), node) - c.node_ids.begin());
  };
  EXPECT_EQ(cannot_fit_error(c, {SurfaceSplit::Edge, {point(0), point(7), point(5)}}).display(),
            kOp + "cannot fit the envelope's edge (0.000000, 0.000000, 0.000000) – (2.000000, 2.000000, 2.000000) into "
                  "the mesh without adding a node on the surface. Pass allow_surface_nodes to let the mesher subdivide "
                  "the envelope there — its shape is kept, only its facets are cut finer — or refine the surface mesh "
                  "yourself around that spot.");
  EXPECT_NE(cannot_fit_error(c, {SurfaceSplit::Facet, {point(0), point(1), point(2)}}).display().find(
                "facet (0.000000, 0.000000, 0.000000) – (2.000000, 0.000000, 0.000000) – (0.000000, 2.000000, 0.000000) into"),
            std::string::npos);

  using S = SurfaceSplit;
  std::vector<S> splits{{S::Facet, {2, 1, 9}}, {S::Edge, {2, 1, 7}}, {S::Facet, {2, 1, 0}}, {S::Edge, {1, 5, 3}},
                        {S::Facet, {2, 1, 9}}, {S::Edge, {2, 1, 4}}, {S::Facet, {1, 5, 3}}};
  sort_splits(splits);
  // The third node counts for a Facet only; equal keys keep their order.
  EXPECT_EQ(splits, (std::vector<S>{{S::Edge, {1, 5, 3}}, {S::Facet, {1, 5, 3}}, {S::Edge, {2, 1, 7}}, {S::Facet, {2, 1, 0}},
                                    {S::Edge, {2, 1, 4}}, {S::Facet, {2, 1, 9}}, {S::Facet, {2, 1, 9}}}));
  dedup_splits(splits);
  EXPECT_EQ(splits.size(), 6u);
  std::vector<S> edges{{S::Edge, {2, 1, 7}}, {S::Edge, {2, 1, 4}}, {S::Facet, {2, 1, 4}}};
  dedup_splits(edges);  // equal Edges whatever their third node
  EXPECT_EQ(edges, (std::vector<S>{{S::Edge, {2, 1, 7}}, {S::Facet, {2, 1, 4}}}));
}

// The flat key set against std::set under random inserts and erases over few keys, so that
// probe runs collide, wrap past the end of the table and get holes shifted back into; the key
// of all-ones ids (the free-slot mark) and a key above every id inserted are looked up too.
TEST(FaceKeySet, AgreesWithAnOrderedSet) {
  std::mt19937 rng(7);
  std::vector<FaceKey> universe{{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, {1, 2, 0xFFFFFFFEu}};
  for (std::uint32_t a = 0; a < 6; ++a)
    for (std::uint32_t b = a + 1; b < 7; ++b)
      for (std::uint32_t c = b + 1; c < 8; ++c) universe.push_back({a, b, c});
  FaceKeySet set;
  std::set<FaceKey> expected;
  for (int round = 0; round < 4000; ++round) {
    const FaceKey& k = universe[rng() % (round < 2000 ? universe.size() : 12)];
    if (rng() % 2 == 0) {
      EXPECT_EQ(set.insert(k), expected.insert(k).second);
    } else {
      EXPECT_EQ(set.erase(k), expected.erase(k));
    }
    ASSERT_EQ(set.size(), expected.size());
    for (const FaceKey& q : universe) ASSERT_EQ(set.contains(q), expected.contains(q)) << round;
  }
  const FaceKeySet copy(expected.begin(), expected.end());
  EXPECT_TRUE(copy == set);
  EXPECT_FALSE(FaceKeySet{} == set);
}

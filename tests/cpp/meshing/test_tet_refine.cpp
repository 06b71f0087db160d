// Refinement of the inside cells by circumcentre insertion, and the refine-then-improve sequence of
// triangulate_volume on a recovered sphere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/refine.hpp"
#include "meshing/tetrahedralization/smooth.hpp"
#include "meshing/triangulate_volume.hpp"
#include "test_support.hpp"
#include "tet_checks.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using namespace pym::mesh_ops::internal::tet::testing;
using pym::testing::StopAt;

namespace {

std::vector<std::uint8_t> all_live(const TetMesh& m) {
  std::vector<std::uint8_t> in(m.cells.size());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = !m.cells[i].dead;
  return in;
}

std::size_t live_count(const TetMesh& m) {
  return static_cast<std::size_t>(std::count_if(m.cells.begin(), m.cells.end(), [](const TetCell& c) { return !c.dead; }));
}

FaceKeySet protect(const std::set<FaceKey>& keys) { return FaceKeySet(keys.begin(), keys.end()); }

// A regular tetrahedron of edge 2 centred at the origin.
TetMesh regular() {
  const double s = std::sqrt(2.0) / 2;
  return TetMesh::bowyer_watson(std::vector<Point3>{{1, 0, -s}, {-1, 0, -s}, {0, 1, s}, {0, -1, s}}, CancelCheck{});
}

// The surface of a UV sphere of radius 1 with `rings` × `sectors` facets around the poles' axis.
Envelope uv_sphere(int rings, int sectors) {
  Envelope e;
  e.points.push_back({0, 0, 1});
  for (int r = 1; r < rings; ++r) {
    const double th = M_PI * r / rings;
    for (int k = 0; k < sectors; ++k)
      e.points.push_back({std::sin(th) * std::cos(2 * M_PI * k / sectors), std::sin(th) * std::sin(2 * M_PI * k / sectors),
                          std::cos(th)});
  }
  e.points.push_back({0, 0, -1});
  const auto at = [&](int r, int k) { return static_cast<std::uint32_t>(1 + (r - 1) * sectors + k % sectors); };
  const auto last = static_cast<std::uint32_t>(e.points.size() - 1);
  for (int k = 0; k < sectors; ++k) e.facets.push_back({0, at(1, k), at(1, k + 1)});
  for (int r = 1; r < rings - 1; ++r)
    for (int k = 0; k < sectors; ++k) {
      e.facets.push_back({at(r, k), at(r + 1, k), at(r + 1, k + 1)});
      e.facets.push_back({at(r, k), at(r + 1, k + 1), at(r, k + 1)});
    }
  for (int k = 0; k < sectors; ++k) e.facets.push_back({last, at(rings - 1, k + 1), at(rings - 1, k)});
  for (std::uint32_t i = 0; i < e.points.size(); ++i) e.node_ids.push_back(i);
  e.volume = e.signed_volume();
  return e;
}

// The sphere recovered and classified, as the driver has it before refinement.
struct Recovered {
  Envelope env;
  TetMesh mesh;
  FaceKeySet keys;
  std::vector<std::uint8_t> inside;
};

Recovered recovered_sphere(int rings, int sectors) {
  Recovered r{uv_sphere(rings, sectors), {}, {}, {}};
  r.mesh = TetMesh::bowyer_watson(r.env.points, CancelCheck{});
  EXPECT_TRUE(recover_boundary(r.mesh, r.env, RecoveryEffort{}, CancelCheck{}).empty());
  r.keys = r.env.facet_keys();
  r.inside = classify_cells(r.mesh, r.env, r.keys, CancelCheck{});
  return r;
}

double inside_volume(const TetMesh& m, std::span<const std::uint8_t> inside) {
  double v = 0;
  for (std::uint32_t c = 0; c < m.cells.size() && c < inside.size(); ++c)
    if (m.live(c) && inside[c]) v += m.cell_orient(m.cells[c].vertices) / 6.0;
  return v;
}

}  // namespace

TEST(Refine, CircumcentreShortestEdgeAndDiametralSphere) {
  const std::vector<Point3> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1e200, 0, 0}, {0, 1e200, 0},
                                 {0, 0, 1e200}, {0, 0, 3}};
  EXPECT_EQ(tet_circumcenter(p, {0, 1, 2, 3}), (Point3{0.5, 0.5, 0.5}));
  EXPECT_EQ(tet_circumcenter(p, {0, 1, 2, 4}), std::nullopt);  // flat
  EXPECT_EQ(tet_circumcenter(p, {0, 5, 6, 7}), std::nullopt);  // the determinant overflows
  EXPECT_EQ(shortest_edge(p, {0, 1, 2, 8}), 1.0);
  EXPECT_EQ(shortest_edge(p, {0, 4, 2, 8}), 1.0);

  struct Case {
    const char* name;
    Point3 x, a, b, c;
    bool outside;
  };
  const double r = std::sqrt(2.0);
  const Case cases[] = {
      {"the circumcentre", {1, 1, 0}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, false},
      {"above it, inside", {1, 1, 1.4}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, false},
      {"on the sphere", {1, 1, r}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, true},
      {"beyond it", {1, 1, 1.5}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, true},
      {"a corner", {0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {0, 2, 0}, true},
      {"a degenerate triangle", {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(outside_diametral_sphere(c.x, c.a, c.b, c.c), c.outside) << c.name;
}

TEST(Refine, RegularTetrahedronBySize) {
  // Edge L = 2, circumradius √6/4·L: kept at size 2L; at L/2 its centre is inserted, unless its
  // faces are envelope facets, whose diametral spheres hold the centre.
  const std::set<FaceKey> faces = hull_keys(regular());
  struct Case {
    double size;
    bool faces_protected;
    std::size_t inserted;
  };
  for (const Case& c : {Case{4.0, false, 0}, Case{1.0, false, 1}, Case{1.0, true, 0}}) {
    TetMesh m = regular();
    std::vector<std::uint8_t> inside = all_live(m);
    const std::size_t n = refine_cells(m, inside, c.faces_protected ? protect(faces) : FaceKeySet{}, c.size, {});
    EXPECT_EQ(n, c.inserted) << c.size << c.faces_protected;
    m.validate();
    EXPECT_EQ(m.points.size(), 4 + c.inserted);
    EXPECT_EQ(live_count(m), c.inserted ? 4u : 1u);
    EXPECT_EQ(hull_keys(m), faces);
    if (c.inserted) {
      for (double x : m.points[4]) EXPECT_NEAR(x, 0.0, 1e-15);
      ASSERT_GE(inside.size(), m.cells.size());
      for (std::uint32_t id = 0; id < m.cells.size(); ++id)
        EXPECT_TRUE(!m.live(id) || inside[id] == 1) << id;
    }
  }
}

TEST(Refine, CellsThatAreNotRefined) {
  // A cap: its base is a facet and its apex sits just above the base's centre, so its circumcentre
  // lies far below the base.
  const std::vector<Point3> cap = {{0, 0, 0}, {1, 0, 0}, {0.5, 0.8660254037844386, 0}, {0.5, 0.2886751345948129, 0.05}};
  struct Case {
    const char* name;
    TetMesh mesh;
    bool inside;
    bool faces_protected;
    double size;
  };
  Case cases[] = {
      {"no inside cell", random_cube(10, 1), false, true, 0.01},
      {"a centre beyond an envelope facet", TetMesh::bowyer_watson(cap, {}), true, true, 0.0},
      {"a centre beyond the hull", TetMesh::bowyer_watson(cap, {}), true, false, 0.0},
      {"a circumradius below 0.2 size", TetMesh::bowyer_watson(cap, {}), true, false, 100.0},
  };
  for (Case& c : cases) {
    const std::vector<Point3> points = c.mesh.points;
    const std::size_t cells = live_count(c.mesh);
    std::vector<std::uint8_t> inside = c.inside ? all_live(c.mesh) : std::vector<std::uint8_t>(c.mesh.cells.size());
    StopAt count;
    const auto keys = c.faces_protected ? protect(hull_keys(c.mesh)) : FaceKeySet{};
    EXPECT_EQ(refine_cells(c.mesh, inside, keys, c.size, count.check()), 0u) << c.name;
    EXPECT_EQ(c.mesh.points, points) << c.name;
    EXPECT_EQ(live_count(c.mesh), cells) << c.name;
    EXPECT_EQ(count.calls, c.inside ? 1 : 0) << c.name;  // one check per queued cell, none when nothing is queued
  }
}

TEST(Refine, Budget) {
  // 12 per live cell at the start, or 12 per cell of edge `size` that the inside holds (a regular
  // tetrahedron of edge 1 has volume 1/(6√2)), capped at 2^22.
  const double regular = 1.0 / (6.0 * std::sqrt(2.0));
  struct Case {
    std::size_t live;
    double volume, size;
    std::size_t budget;
  };
  const Case cases[] = {
      {0, 0.0, 1.0, 12},           {5, 1.0, 0.0, 60},
      {5, 1.0, 1.0, 101},          {5, 1000 * regular, 1.0, 12000},
      {5, 1000 * regular, 2.0, 1500},  {5, 1.0, 1e-9, 4194304},
      {1000000, 1.0, 1e-9, 12000000},  {5, std::nan(""), 1.0, 60},
      {5, 1.0, std::nan(""), 60},  {5, -1.0, 1.0, 60},
  };
  for (const Case& c : cases)  // a volume ratio may round one below
    EXPECT_NEAR(double(refinement_budget(c.live, c.volume, c.size)), double(c.budget), 1.0)
        << c.live << " " << c.volume << " " << c.size;
  TetMesh empty;
  std::vector<std::uint8_t> none;
  EXPECT_EQ(refine_cells(empty, none, {}, 1e-3, {}), 0u);
}

TEST(Refine, RandomCubesKeepTheirHullAndVolume) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    TetMesh m = random_cube(30, seed);
    const auto hull = hull_keys(m);
    std::vector<std::uint8_t> inside = all_live(m);
    const std::size_t before = m.points.size();
    const std::size_t n = refine_cells(m, inside, protect(hull), 0.2, {});
    EXPECT_GT(n, 0u) << seed;
    EXPECT_EQ(m.points.size(), before + n) << seed;
    m.validate();
    EXPECT_EQ(hull_keys(m), hull) << seed;
    EXPECT_NEAR(volume6(m) / 6, 1.0, 1e-12) << seed;
    ASSERT_GE(inside.size(), m.cells.size());
    for (std::uint32_t id = 0; id < m.cells.size(); ++id)
      EXPECT_TRUE(!m.live(id) || inside[id] == 1) << seed << " " << id;
  }
}

TEST(Refine, AnInterruptKeepsThePointsInserted) {
  for (const long at : {1L, 2L, 40L}) {
    TetMesh m = random_cube(30, 7);
    const auto hull = hull_keys(m);
    std::vector<std::uint8_t> inside = all_live(m);
    const std::size_t before = m.points.size();
    StopAt stop{at};
    try {
      (void)refine_cells(m, inside, protect(hull), 0.05, stop.check());
      FAIL() << at;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Interrupted);
    }
    m.validate();
    EXPECT_NEAR(volume6(m) / 6, 1.0, 1e-12);
    EXPECT_LE(m.points.size(), before + static_cast<std::size_t>(at - 1)) << at;
    EXPECT_TRUE(at < 40 || m.points.size() > before);
  }
}

TEST(Refine, SphereRefinedThenImproved) {
  // All the sphere's points lie on one sphere: every cell of four of them has its centre at the
  // origin up to rounding, and no two points may end up a rounding apart there.
  Recovered r = recovered_sphere(12, 24);
  const std::size_t n = r.env.points.size();
  const double h = r.env.mean_edge_length();
  EXPECT_GT(refine_cells(r.mesh, r.inside, r.keys, h, {}), 0u);
  r.mesh.validate();
  r.inside = classify_cells(r.mesh, r.env, r.keys, {});
  EXPECT_NEAR(inside_volume(r.mesh, r.inside), r.env.volume, 1e-9 * r.env.volume);
  double closest = std::numeric_limits<double>::infinity();
  for (std::size_t a = n; a < r.mesh.points.size(); ++a)
    for (std::size_t b = 0; b < a; ++b) {
      const Point3 &p = r.mesh.points[a], &q = r.mesh.points[b];
      closest = std::min(closest, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
    }
  EXPECT_GT(closest, 0.2 * h * 0.5);

  // Improvement: the envelope points stay, every facet and edge of the envelope stays a face and
  // an edge, and the worst inside angle does not drop.
  const std::vector<Point3> fixed(r.mesh.points.begin(), r.mesh.points.begin() + static_cast<std::ptrdiff_t>(n));
  const double before = worst_inside(r.mesh, r.inside);
  std::vector<std::uint8_t> free(r.mesh.points.size(), 1);
  std::fill(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(n), 0);
  const EnvelopeTables tables(r.env.facets);
  const std::vector<Point3> moved_before = r.mesh.points;
  (void)improve_quality(r.mesh, r.inside, free, r.keys, tables, {});
  r.mesh.validate();
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), r.mesh.points.begin()));
  EXPECT_NE(r.mesh.points, moved_before);
  r.inside = classify_cells(r.mesh, r.env, r.keys, {});
  EXPECT_GE(worst_inside(r.mesh, r.inside), before);
  EXPECT_NEAR(inside_volume(r.mesh, r.inside), r.env.volume, 1e-9 * r.env.volume);
  std::set<FaceKey> faces;
  for (std::uint32_t c = 0; c < r.mesh.cells.size(); ++c)
    if (r.mesh.live(c))
      for (int i = 0; i < 4; ++i) faces.insert(face_key(r.mesh.face_vertices(c, i)));
  for (const Tri& f : r.env.facets) {
    EXPECT_TRUE(faces.contains(face_key(f)));
    for (int e = 0; e < 3; ++e) EXPECT_TRUE(r.mesh.has_edge(f[e], f[(e + 1) % 3]));
  }
}

TEST(Refine, TriangulateVolumeInterruptedAnywhereWritesNothing) {
  // The sphere at half its mean edge: most checks are those of refinement (one per queued cell)
  // and improvement (one per cell of each removal pass). Stopped at any of them, the call adds no
  // node to the Coords and leaves every count as it was.
  const Envelope e = uv_sphere(8, 16);
  std::vector<double> xyz;
  for (const Point3& p : e.points) xyz.insert(xyz.end(), p.begin(), p.end());
  const CoordsHandle c = CoordsHandle::make(Coords::create(3));
  (void)c.write()->add_nodes(xyz);
  std::vector<std::uint32_t> conn;
  for (const Tri& f : e.facets) conn.insert(conn.end(), f.begin(), f.end());
  Mesh envelope;
  envelope.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, std::move(conn))));
  const double size = 0.5 * e.mean_edge_length();
  StopAt count{-1};
  mesh_ops::StageTimes times;
  const std::size_t cells = mesh_ops::triangulate_volume(envelope, {.size = size}, count.check(), &times).cell_count();
  EXPECT_GT(cells, 1000u);
  EXPECT_GT(times.refine, 0.0);
  const std::size_t nodes = c.read()->node_count();
  const std::vector<std::uint32_t> refs = c.read()->refcounts();
  for (const long at : {count.calls / 4, count.calls / 2, 3 * count.calls / 4, count.calls - 1}) {
    StopAt stop{at};
    try {
      (void)mesh_ops::triangulate_volume(envelope, {.size = size}, stop.check());
      FAIL() << at;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), Error::Kind::Interrupted) << at;
    }
    EXPECT_EQ(c.read()->node_count(), nodes) << at;
    EXPECT_EQ(c.read()->refcounts(), refs) << at;
  }
}

// The output stage of triangulate_volume: its checks, the flat-cell search and the result mesh;
// the driver's round messages with stages forced.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "mesh_fixtures.hpp"
#include "meshing/pave_volume/grow_lining.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/triangulate_volume.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using namespace pym::mesh_testing;
using pym::testing::error_of;
using pym::testing::StopAt;

namespace {

// Two cells (a, b, c, d) and (b, c, d, e) and the envelope of their union.
struct Fixture {
  TetMesh mesh;
  Envelope envelope;
};

Fixture two_cells() {
  Fixture f;
  f.mesh = TetMesh::bowyer_watson(std::vector<Point3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.2, 1.2, 1.2}},
                                  CancelCheck{});
  std::vector<std::uint32_t> live;
  for (std::uint32_t i = 0; i < f.mesh.cells.size(); ++i)
    if (!f.mesh.cells[i].dead) live.push_back(i);
  f.envelope.points = f.mesh.points;
  f.envelope.node_ids = {10, 11, 12, 13, 14};
  f.envelope.facets = f.mesh.region_boundary_faces(live);
  f.envelope.volume = f.envelope.signed_volume();
  return f;
}

std::vector<std::uint8_t> all_inside(const TetMesh& m) {
  std::vector<std::uint8_t> in(m.cells.size());
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = !m.cells[i].dead;
  return in;
}

}  // namespace

TEST(TriangulateVolumeOutput, ChecksBeforeAnyWrite) {
  Fixture f = two_cells();
  const auto inside = all_inside(f.mesh);
  EXPECT_EQ(collect_output_cells(f.mesh, f.envelope, inside).size(), 2u);

  EXPECT_EQ(error_of([&] { (void)collect_output_cells(f.mesh, f.envelope, std::vector<std::uint8_t>(f.mesh.cells.size())); }),
            "triangulate_volume: produced no cell");
  // One cell only: the volume falls short.
  std::vector<std::uint8_t> one = inside;
  for (std::size_t i = 0; i < one.size(); ++i)
    if (one[i]) {
      one[i] = 0;
      break;
    }
  EXPECT_EQ(error_of([&] { (void)collect_output_cells(f.mesh, f.envelope, one); }),
            "triangulate_volume: the mesh fills 4.333333333333e-1 but the envelope encloses 6.000000000000e-1 (internal "
            "error)");
  // A NaN envelope volume fails the check too.
  Envelope nan = f.envelope;
  nan.volume = std::nan("");
  EXPECT_NE(error_of([&] { (void)collect_output_cells(f.mesh, nan, inside); }).find("the mesh fills"), std::string::npos);
  // A facet that is not on the boundary, then boundary faces that are no facets.
  Envelope moved = f.envelope;
  moved.facets.push_back({0, 1, 4});
  EXPECT_EQ(error_of([&] { (void)collect_output_cells(f.mesh, moved, inside); }),
            "triangulate_volume: an envelope facet at [0.0, 0.0, 0.0] is not on the boundary of the mesh (internal error)");
  Envelope fewer = f.envelope;
  fewer.facets.pop_back();
  EXPECT_EQ(error_of([&] { (void)collect_output_cells(f.mesh, fewer, inside); }),
            "triangulate_volume: the mesh has 1 boundary face(s) that are not envelope facets (internal error)");
  // A broken mesh is reported as internal.
  TetMesh broken = f.mesh;
  for (auto& c : broken.cells)
    if (!c.dead) {
      std::swap(c.vertices[0], c.vertices[1]);
      break;
    }
  EXPECT_NE(error_of([&] { (void)collect_output_cells(broken, f.envelope, inside); }).find("is inverted or flat (internal error)"),
            std::string::npos);
}

TEST(TriangulateVolumeOutput, FlatCellsAreInsideCellsOfEnvelopePointsOnly) {
  TetMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-6}, {0.3, 0.3, 1}};
  const auto flat = m.alloc_cell({0, 1, 2, 3});
  const auto good = m.alloc_cell({0, 1, 2, 4});
  (void)good;
  std::vector<std::uint8_t> inside{1, 1};
  auto flats = find_flat_cells(m.cells, m.points, inside, 5, 1e-4);
  ASSERT_EQ(flats.size(), 1u);
  EXPECT_EQ(flats[0].vertices, m.cells[flat].vertices);
  EXPECT_LT(flats[0].quality, 1e-4);
  EXPECT_TRUE(find_flat_cells(m.cells, m.points, inside, 3, 1e-4).empty());  // point 3 was added
  EXPECT_TRUE(find_flat_cells(m.cells, m.points, std::vector<std::uint8_t>{0, 1}, 5, 1e-4).empty());
  EXPECT_TRUE(find_flat_cells(m.cells, m.points, std::vector<std::uint8_t>{}, 5, 1e-4).empty());
}

TEST(TriangulateVolumeOutput, ResultMeshAddsUsedNodesOnceAndMarksSurfaceNodes) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  const Mesh env = mesh_of({zone(c, ElementType::TRI3, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3})});
  const std::vector<Point3> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0, 0}, {9, 9, 9}, {0.2, 0.2, 0.2}};
  // Points 4 and 5 were added on the surface (5 unused), 6 inside.
  const std::vector<Quad> cells{{0, 4, 2, 3}, {4, 1, 2, 3}};
  const std::uint32_t before = capacity(c);
  const Mesh r = build_result_mesh(env, std::vector<std::uint32_t>{0, 1, 2, 3}, points, cells, std::vector<std::uint32_t>{4});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(type_of(r.sub(0)), ElementType::TET4);
  EXPECT_EQ(type_of(r.sub(1)), ElementType::POI1);
  EXPECT_EQ(capacity(c), before + 1);  // only point 4 became a node
  EXPECT_EQ(conn_of(r.sub(0)), (Ids{0, before, 2, 3, before, 1, 2, 3}));
  EXPECT_EQ(refs(c, before), 3u);  // two cells and the marker
  EXPECT_EQ(position(c, before), (Vec{0.5, 0, 0}));
  EXPECT_EQ(report_added_surface_nodes(6, 4, cells), (std::vector<std::uint32_t>{4}));
}

namespace {

// One tetrahedron's four facets on a fresh Coords: recovered as it is in the first round.
Mesh tetrahedron_envelope() {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  return mesh_of({zone(c, ElementType::TRI3, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3})});
}

// Sets the stage hooks for one test and clears them again.
struct Forced {
  // The forced stages are those of the rounds: no cone from an inner point and no lining layer
  // stands in for them.
  Forced(decltype(force_missing) m, decltype(force_flats) f) {
    force_missing = std::move(m);
    force_flats = std::move(f);
    skip_kernel_fill = true;
    skip_layer_fill = true;
  }
  ~Forced() {
    force_missing = nullptr;
    force_flats = nullptr;
    skip_kernel_fill = false;
    skip_layer_fill = false;
  }
};

// The Schönhardt prism: a twisted triangular prism that no tetrahedra of its own nodes fill.
struct Surface {
  Vec xyz;
  Ids conn;
};

Surface schoenhardt_prism() {
  Surface s;
  for (int z = 0; z < 2; ++z)
    for (int k = 0; k < 3; ++k) {
      const double a = 2 * M_PI * k / 3 + 0.5 * z;
      s.xyz.insert(s.xyz.end(), {std::cos(a), std::sin(a), double(z)});
    }
  s.conn = {0, 2, 1, 3, 4, 5, 0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4, 2, 0, 3, 2, 3, 5};
  return s;
}

// A box (0.2 … 0.8)³ with its x and y sides pushed in as pyramids, corners off by about 1e-12:
// the void two thin layers leave in a cube with triangle caps. Its cap diagonal does not fit
// without a node on it, which the un-cut pass takes out again.
Surface pinched_box() {
  return {{0.1999999999994, 0.1999999999994, 0.8000000000006, 0.19999999999950002, 0.8000000000004999,
           0.80000000000095, 0.19999999999940002, 0.8000000000006, 0.1999999999994, 0.19999999999950002,
           0.19999999999950002, 0.19999999999905, 0.8000000000006, 0.1999999999994, 0.1999999999994,
           0.8000000000005, 0.8000000000005, 0.19999999999905, 0.8000000000006, 0.8000000000006,
           0.8000000000006, 0.8000000000004999, 0.19999999999950002, 0.80000000000095,
           0.34999999999978126, 0.5, 0.5, 0.6500000000002188, 0.5, 0.5,
           0.5, 0.34999999999978126, 0.5, 0.5, 0.6500000000002186, 0.49999999999999994},
          {7, 4, 9, 10, 4, 7, 8, 0, 1, 10, 7, 0, 3, 2, 4, 8, 2, 3, 4, 5, 9, 5, 2, 11, 4, 2, 5, 7, 6, 0,
           2, 1, 11, 8, 1, 2, 5, 11, 6, 5, 6, 9, 6, 7, 9, 3, 4, 10, 1, 0, 6, 1, 6, 11, 8, 3, 0, 10, 0, 3}};
}

const std::string kTwelve =
    "triangulate_volume: the envelope still would not fit after 12 rounds of subdividing it — recovering its edges "
    "and facets adds no inner node, and some of them (where facets are coplanar or nearly so, or thin) cannot be "
    "fitted without one";

}  // namespace

TEST(TriangulateVolumeRounds, MessagesWithStagesForced) {
  // A missing edge in every round: twelve cuts, then the 12-round message; flat cells found in
  // one round: their message wins over it, whatever the rounds after that did.
  int rounds = 0;
  struct Case {
    const char* name;
    int flat_round;  // the round whose flat cells are forced, 0 for none
    bool allow;
    std::string message;
  };
  const std::string flat =
      "triangulate_volume: the mesh has 1 flat cell(s) that cannot be improved — the worst, around (0.250000, "
      "0.250000, 0.250000), has a shape of 3.50e-5 where 1 is a regular tetrahedron.";
  const Case cases[] = {
      {"missing in every round", 0, true, kTwelve},
      {"flat cells in round 1, then missing", 1, true, flat},
      {"flat cells without surface nodes", 1, false, flat},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    rounds = 0;
    const Forced forced(
        [&](const Envelope& e, std::vector<SurfaceSplit>& out) {
          // Every round but the flat one leaves the first facet's first edge missing.
          if (++rounds == k.flat_round) return;
          const Tri& f = e.facets.front();
          out = {{SurfaceSplit::Edge, {std::min(f[0], f[1]), std::max(f[0], f[1]), 0}}};
        },
        [&](std::span<const TetCell>, std::span<const std::uint8_t>, std::vector<FlatCell>& out) {
          // The four envelope points as one flat cell: its faces are the envelope's facets,
          // whatever refinement made of the cells.
          if (rounds == k.flat_round) out = {{Quad{0, 1, 2, 3}, 3.5e-5}};
        });
    const Mesh env = tetrahedron_envelope();
    const CoordsHandle c = env.coords();
    const std::uint32_t before = capacity(c);
    const std::string text = error_of([&] { (void)mesh_ops::triangulate_volume(env, {.surface_nodes = k.allow ? mesh_ops::SurfaceNodes::keep : mesh_ops::SurfaceNodes::refuse}, CancelCheck{}); });
    EXPECT_EQ(text.substr(0, k.message.size()), k.message) << text;
    EXPECT_EQ(capacity(c), before);
    if (k.flat_round == 0 || k.allow) {
      EXPECT_EQ(rounds, 12);  // the twelfth round's cut ends the call
    } else {
      // Without surface nodes the flat cells end the first attempt; the rounds with cuts moved
      // inside give up when a cut leaves as much missing as before (the second), go on again
      // through three such cuts (four rounds), and the first refusal stands.
      EXPECT_EQ(rounds, 7);
    }
  }
}

TEST(TriangulateVolumeRounds, AnInterruptAtAnyCheckLeavesTheCoordsAsItWas) {
  // A box with a box-shaped cavity; the Schönhardt prism, which needs surface nodes and so
  // runs several rounds, cuts and the un-cut pass: every check of the call is tried in turn.
  const auto box = [](std::vector<double>& xyz, std::vector<std::uint32_t>& conn, const double* lo, const double* hi,
                      bool inward) {
    const auto n = static_cast<std::uint32_t>(xyz.size() / 3);
    for (int i = 0; i < 8; ++i)
      for (int a = 0; a < 3; ++a) xyz.push_back((i >> a) & 1 ? hi[a] : lo[a]);
    const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads)
      for (const std::array<int, 3> t : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}})
        for (const int k : inward ? std::array<int, 3>{t[0], t[2], t[1]} : t) conn.push_back(n + q[k]);
  };
  std::vector<double> hollow;
  std::vector<std::uint32_t> hollow_conn;
  const double o0[3] = {0, 0, 0}, o1[3] = {3, 3, 3}, i0[3] = {1.0, 1.1, 0.9}, i1[3] = {2.0, 1.9, 2.1};
  box(hollow, hollow_conn, o0, o1, false);
  box(hollow, hollow_conn, i0, i1, true);
  const Surface prism = schoenhardt_prism(), pinched = pinched_box();
  using mesh_ops::SurfaceNodes;
  struct Case {
    const char* name;
    const std::vector<double>& xyz;
    const std::vector<std::uint32_t>& conn;
    SurfaceNodes surface_nodes;
    long stride;  // every stride-th check is tried
  };
  // The pinched box without surface nodes: a refused round, then cuts that are all undone. Its
  // refused round spends long on recovery, so only some of its 600 checks are tried.
  for (const Case& k : {Case{"box with a cavity", hollow, hollow_conn, SurfaceNodes::refuse, 1},
                        Case{"Schönhardt prism", prism.xyz, prism.conn, SurfaceNodes::keep, 1},
                        Case{"pinched box", pinched.xyz, pinched.conn, SurfaceNodes::refuse, 17}}) {
    SCOPED_TRACE(k.name);
    const CoordsHandle c = registry(3, k.xyz);
    const Mesh env = mesh_of({zone(c, ElementType::TRI3, k.conn)});
    StopAt count;
    const Mesh done = mesh_ops::triangulate_volume(env, {.surface_nodes = k.surface_nodes}, count.check());
    ASSERT_GT(count.calls, 3);
    const std::uint32_t before = capacity(c);
    std::vector<std::uint32_t> held;
    for (std::uint32_t i = 0; i < before; ++i) held.push_back(refs(c, i));
    for (long n = 1; n <= count.calls; n += k.stride) {
      StopAt stop{n};
      try {
        (void)mesh_ops::triangulate_volume(env, {.surface_nodes = k.surface_nodes}, stop.check());
        ADD_FAILURE() << "not interrupted at check " << n;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::Interrupted) << n;
      }
      ASSERT_EQ(capacity(c), before) << n;
      for (std::uint32_t i = 0; i < before; ++i) ASSERT_EQ(refs(c, i), held[i]) << n;
    }
  }
}

TEST(TriangulateVolumeRounds, CutNodesComeOutOrMoveInside) {
  // Both surfaces need cuts. Keeping them, the pinched box's added node comes out again and the
  // prism's stays on the surface. Without surface nodes every cut node comes out or moves strictly
  // inside: the surface as given bounds the mesh, nothing is printed, and the pinched box gets the
  // keep mode's cells.
  using mesh_ops::SurfaceNodes;
  const Surface prism = schoenhardt_prism(), pinched = pinched_box();
  struct Case {
    const char* name;
    const Surface& surface;
    bool node_stays;
  };
  for (const Case& k : {Case{"pinched box", pinched, false}, Case{"Schönhardt prism", prism, true}}) {
    SCOPED_TRACE(k.name);
    const CoordsHandle c = registry(3, k.surface.xyz);
    const std::uint32_t n = capacity(c);
    const Mesh env = mesh_of({zone(c, ElementType::TRI3, k.surface.conn)});
    const auto run = [&](SurfaceNodes mode) { return mesh_ops::triangulate_volume(env, {.surface_nodes = mode}, CancelCheck{}); };
    ::testing::internal::CaptureStderr();
    const Mesh kept = run(SurfaceNodes::keep);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().empty(), !k.node_stays);
    ASSERT_EQ(kept.size(), k.node_stays ? 2u : 1u);  // a POI1 submesh marks the node that stays
    const std::uint32_t before = capacity(c);
    ::testing::internal::CaptureStderr();
    const Mesh r = run(SurfaceNodes::refuse);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(type_of(r.sub(0)), ElementType::TET4);
    Ids same = conn_of(r.sub(0));
    if (k.node_stays) {
      // The prism's node went inside: every cell has a positive volume and its boundary is
      // the envelope (both checked by the output), and the new node is used.
      EXPECT_GT(capacity(c), before);
      EXPECT_NE(std::find_if(same.begin(), same.end(), [&](std::uint32_t v) { return v >= before; }), same.end());
      continue;
    }
    // The same cells as the keep mode's, new inner nodes renumbered (the two paths may list them
    // in another order).
    for (auto& v : same)
      if (v >= before) v -= before - n;
    const auto cell_set = [](const Ids& conn) {
      std::vector<std::array<std::uint32_t, 4>> cells;
      for (std::size_t k = 0; k + 4 <= conn.size(); k += 4) cells.push_back({conn[k], conn[k + 1], conn[k + 2], conn[k + 3]});
      std::sort(cells.begin(), cells.end());
      return cells;
    };
    EXPECT_EQ(cell_set(same), cell_set(conn_of(kept.sub(0))));
  }
}

TEST(TriangulateVolumeRounds, TheFirstRefusalStandsWhenCutsDoNotHelp) {
  // A facet missing in every round, or flat cells in every round with cuts: the rounds with cuts
  // give up or run out, and the refusal of the first round is the answer.
  using mesh_ops::SurfaceNodes;
  struct Case {
    const char* name;
    SurfaceSplit::Kind missing;
    bool flat_after_round_1;
  };
  for (const Case& k : {Case{"a facet missing in every round", SurfaceSplit::Facet, false},
                        Case{"an edge missing, then flat cells", SurfaceSplit::Edge, true}}) {
    SCOPED_TRACE(k.name);
    int rounds = 0;
    const Forced forced(
        [&](const Envelope& e, std::vector<SurfaceSplit>& out) {
          const Tri& f = e.facets.front();
          if (++rounds > 1 && k.flat_after_round_1) return;
          out = {k.missing == SurfaceSplit::Facet ? SurfaceSplit{SurfaceSplit::Facet, f}
                                                  : SurfaceSplit{SurfaceSplit::Edge, {std::min(f[0], f[1]), std::max(f[0], f[1]), 0}}};
        },
        [&](std::span<const TetCell>, std::span<const std::uint8_t>, std::vector<FlatCell>& out) {
          if (k.flat_after_round_1) out = {{Quad{0, 1, 2, 3}, 3.5e-5}};
        });
    const Mesh env = tetrahedron_envelope();
    const CoordsHandle c = env.coords();
    const std::uint32_t before = capacity(c);
    const std::string text =
        error_of([&] { (void)mesh_ops::triangulate_volume(env, {.surface_nodes = SurfaceNodes::refuse}, CancelCheck{}); });
    const std::string refusal =
        std::string("triangulate_volume: cannot fit the envelope's ") + (k.missing == SurfaceSplit::Edge ? "edge" : "facet");
    EXPECT_EQ(text.rfind(refusal, 0), 0u) << text;
    if (k.flat_after_round_1) {
      EXPECT_GT(rounds, 2);  // the refused round, then rounds with cuts until they give up, twice
      EXPECT_LE(rounds, 25);
    } else {
      // The refused round, then a cut (what the refused round left out is not fitted again) and one
      // that leaves as much missing, then three rounds that go on through three such cuts.
      EXPECT_EQ(rounds, 5);
    }
    EXPECT_EQ(capacity(c), before);
  }
}

namespace {

// While it lives, every round on the unit cube's own nodes leaves an edge missing and no cone from
// an inner point is tried: only a lining fills it.
struct OnTheCube {
  OnTheCube() {
    force_missing = [](const Envelope& e, std::vector<SurfaceSplit>& out) {
      // The cube's faces lie at ±1 in its working frame; its void's nodes strictly inside.
      const bool outer = std::any_of(e.points.begin(), e.points.end(), [](const Point3& p) {
        return p[0] == -1.0 || p[1] == -1.0 || p[2] == -1.0;
      });
      const Tri& f = e.facets.front();
      if (outer) out = {{SurfaceSplit::Edge, {std::min(f[0], f[1]), std::max(f[0], f[1]), 0}}};
    };
    skip_kernel_fill = true;
  }
  ~OnTheCube() {
    force_missing = nullptr;
    skip_kernel_fill = false;
  }
};

// The unit cube of twelve outward TRI3 facets on a fresh Coords.
Mesh triangle_cube() {
  Vec xyz;
  for (int i = 0; i < 8; ++i)
    for (int a = 0; a < 3; ++a) xyz.push_back((i >> a) & 1 ? 1.0 : 0.0);
  Ids conn;
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads)
    for (const int k : {0, 1, 2, 0, 2, 3}) conn.push_back(q[k]);
  return mesh_of({zone(registry(3, xyz), ElementType::TRI3, conn)});
}

}  // namespace

TEST(TriangulateVolumeRounds, ALiningLayerFillsWhatNoOtherAttemptFits) {
  // A unit cube whose every round on its own nodes leaves an edge missing and which no cone from
  // an inner point may fill: it is lined with a layer, whose void (nodes strictly inside) fits.
  // The result is TET4 alone over the cube's facets, its new nodes strictly inside, nothing
  // printed; an interrupt at any check leaves the Coords as it was.
  const OnTheCube forced;
  const Mesh env = triangle_cube();
  const CoordsHandle c = env.coords();
  const std::uint32_t before = capacity(c);
  StopAt count;
  ::testing::internal::CaptureStderr();
  const mesh_ops::TriangulateVolumeOptions lined{.size = 0.5, .lining_layer = mesh_ops::internal::grow_lining_layer};
  Mesh r;
  try {
    r = mesh_ops::triangulate_volume(env, lined, count.check());
  } catch (const Error& e) {
    FAIL() << e.display();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(type_of(r.sub(0)), ElementType::TET4);
  const Ids cells = conn_of(r.sub(0));
  double volume = 0.0;
  for (std::size_t k = 0; k < cells.size(); k += 4) {
    std::array<Vec, 4> p;
    for (int j = 0; j < 4; ++j) p[static_cast<std::size_t>(j)] = position(c, cells[k + static_cast<std::size_t>(j)]);
    const auto d = [&](int j, int a) { return p[static_cast<std::size_t>(j)][static_cast<std::size_t>(a)] - p[0][static_cast<std::size_t>(a)]; };
    const double det = d(1, 0) * (d(2, 1) * d(3, 2) - d(2, 2) * d(3, 1)) - d(1, 1) * (d(2, 0) * d(3, 2) - d(2, 2) * d(3, 0)) +
                       d(1, 2) * (d(2, 0) * d(3, 1) - d(2, 1) * d(3, 0));
    EXPECT_GT(det, 0.0);
    volume += det / 6.0;
  }
  EXPECT_NEAR(volume, 1.0, 1e-12);
  ASSERT_GT(capacity(c), before);
  for (std::uint32_t v = before; v < capacity(c); ++v)
    for (const double x : position(c, v)) {
      EXPECT_GT(x, 0.0);
      EXPECT_LT(x, 1.0);
    }
  const std::uint32_t after = capacity(c);
  std::vector<std::uint32_t> held;
  for (std::uint32_t i = 0; i < after; ++i) held.push_back(refs(c, i));
  ASSERT_GT(count.calls, 3);
  for (long n = 1; n <= count.calls; n += 7) {
    StopAt stop{n};
    try {
      (void)mesh_ops::triangulate_volume(env, lined, stop.check());
      ADD_FAILURE() << "not interrupted at check " << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Interrupted) << n;
    }
    ASSERT_EQ(capacity(c), after) << n;
    for (std::uint32_t i = 0; i < after; ++i) ASSERT_EQ(refs(c, i), held[i]) << n;
  }
}

TEST(TriangulateVolumeRounds, TheLiningTakesTheLayerItsCallerHandsIn) {
  // The cube only a lining fills, refused as the first round refuses it when no layer is handed in
  // or the one handed in gives none; the growth is asked for the caller's envelope, a quarter of
  // the mean edge deep, then, while it fails, half and an eighth.
  struct Case {
    const char* name;
    bool given;
    bool throws;
    std::vector<double> factors;
  };
  const Case cases[] = {
      {"no growth", false, false, {}},
      {"a growth that gives none", true, false, {0.25}},
      {"a growth that fails", true, true, {0.25, 0.5, 0.125}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const OnTheCube forced;
    const Mesh env = triangle_cube();
    std::vector<double> factors;
    mesh_ops::TriangulateVolumeOptions options{.size = 0.5};
    if (k.given)
      options.lining_layer = [&](const Mesh& e, double factor, const CancelCheck&) -> std::optional<LiningLayer> {
        EXPECT_EQ(&e, &env);
        factors.push_back(factor);
        if (k.throws) fail("no layer");
        return std::nullopt;
      };
    const std::string text = error_of([&] { (void)mesh_ops::triangulate_volume(env, options, CancelCheck{}); });
    EXPECT_EQ(text.substr(0, 87),
              "triangulate_volume: cannot fit the envelope's edge (0.000000, 0.000000, 0.000000) – (")
        << text;
    EXPECT_EQ(factors, k.factors);
  }
}

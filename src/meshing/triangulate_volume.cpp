#include "meshing/triangulate_volume.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/warning.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/lining_fill.hpp"
#include "meshing/tetrahedralization/poor_cells.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/refine.hpp"
#include "meshing/tetrahedralization/remove_vertex.hpp"
#include "meshing/tetrahedralization/smooth.hpp"
#include "meshing/tetrahedralization/thin_solid.hpp"

namespace pym::mesh_ops {
namespace internal::tet {

std::vector<FlatCell> find_flat_cells(std::span<const TetCell> cells, std::span<const Point3> points,
                                      std::span<const std::uint8_t> inside, std::size_t n, double threshold) {
  std::vector<FlatCell> out;
  for (std::size_t i = 0; i < cells.size() && i < inside.size(); ++i) {
    poll_cancel();
    const TetCell& c = cells[i];
    if (c.dead || !inside[i]) continue;
    if (std::any_of(c.vertices.begin(), c.vertices.end(), [&](std::uint32_t v) { return v >= n; })) continue;
    const double q = mean_ratio_quality(points, c.vertices);
    if (q < threshold) out.push_back({c.vertices, q});
  }
#ifdef PYM_TEST_HOOKS
  if (force_flats) force_flats(cells, inside, out);
#endif
  return out;
}

std::vector<Quad> collect_output_cells(const TetMesh& mesh, const Envelope& envelope,
                                       std::span<const std::uint8_t> inside) {
  try {
    mesh.validate();
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;
    fail("triangulate_volume: " + e.text() + " (internal error)");
  }
  std::vector<Quad> cells;
  for (std::size_t i = 0; i < mesh.cells.size() && i < inside.size(); ++i)
    if (!mesh.cells[i].dead && inside[i]) cells.push_back(mesh.cells[i].vertices);
  if (cells.empty()) fail("triangulate_volume: produced no cell");
  double v = -0.0;
  for (const Quad& q : cells) {
    poll_cancel();
    v += mesh.cell_orient(q);
  }
  v /= 6.0;
  const double e = envelope.volume;
  // A NaN difference fails too.
  if (!(std::fabs(v - e) <= 1e-9 * e))
    fail("triangulate_volume: the mesh fills " + format_exponent(v, 12) + " but the envelope encloses " +
         format_exponent(e, 12) + " (internal error)");
  FaceKeySet open;
  for (const Quad& q : cells) {
    poll_cancel();
    for (const auto& l : FACE_VERTICES) {
      const FaceKey k = face_key(q[l[0]], q[l[1]], q[l[2]]);
      if (!open.erase(k)) open.insert(k);
    }
  }
  for (const Tri& f : envelope.facets)
    if (!open.erase(face_key(f))) {
      const Point3 p = envelope.original(envelope.points[f[0]]);
      fail("triangulate_volume: an envelope facet at [" + format_repr(p[0]) + ", " + format_repr(p[1]) + ", " +
           format_repr(p[2]) + "] is not on the boundary of the mesh (internal error)");
    }
  if (!open.empty())
    fail("triangulate_volume: the mesh has " + std::to_string(open.size()) +
         " boundary face(s) that are not envelope facets (internal error)");
  return cells;
}

std::vector<std::uint32_t> added_surface_nodes(std::size_t p, std::size_t n, std::span<const Quad> cells) {
  std::vector<std::uint32_t> added;
  for (const Quad& q : cells)
    for (const std::uint32_t v : q)
      if (v >= n && v < p) added.push_back(v);
  std::sort(added.begin(), added.end());
  added.erase(std::unique(added.begin(), added.end()), added.end());
  return added;
}

std::vector<std::uint32_t> report_added_surface_nodes(std::size_t p, std::size_t n, std::span<const Quad> cells,
                                                      const CancelCheck& cancel) {
  std::vector<std::uint32_t> added = added_surface_nodes(p, n, cells);
  if (!added.empty()) {
    const std::string count = std::to_string(added.size());
    const std::string text =
        "triangulate_volume: warning — the envelope would not fit as given, so " + count +
        " node(s) were added on it. Its shape is unchanged (each new node lies on the edge or facet it divides), but "
        "the skin of the result no longer matches the surface mesh passed in. The result therefore carries a SECOND "
        "SUBMESH, of POI1, naming those " + count +
        " node(s): its element types are [TET4, POI1] rather than [TET4] alone, so anything that walks the submeshes "
        "or counts cells must take the TET4 one and leave the markers out.\n";
    write_warning(text, cancel);
  }
  return added;
}

Mesh build_result_mesh(const Mesh& envelope, std::span<const std::uint32_t> node_ids, std::span<const Point3> points,
                       std::span<const Quad> cells, std::span<const std::uint32_t> added,
                       const WorkingFrame& frame) {
  const CoordsHandle c = envelope.coords();
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> map(points.size(), kNone);
  std::copy(node_ids.begin(), node_ids.end(), map.begin());
  std::vector<double> xyz;
  std::vector<std::uint32_t> fresh_points;
  // Ctrl-C is looked for up to the cells' connectivity: no poll while the Coords is locked.
  for (const Quad& q : cells) {
    poll_cancel();
    for (const std::uint32_t v : q)
      if (v >= node_ids.size() && map[v] == kNone) {
        map[v] = static_cast<std::uint32_t>(fresh_points.size());
        fresh_points.push_back(v);
        for (const double x : frame.model(points[v])) xyz.push_back(x);
      }
  }
  Mesh result;
  NewNodes nodes(c, xyz);
  for (std::size_t j = 0; j < fresh_points.size(); ++j)
    map[fresh_points[j]] = nodes.first() + static_cast<std::uint32_t>(j);
  {
    std::vector<std::uint32_t> conn;
    conn.reserve(4 * cells.size());
    for (const Quad& q : cells) {
      poll_cancel();  // no lock held: a stop gives the new nodes back
      for (const std::uint32_t v : q) conn.push_back(map[v]);
    }
    result.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TET4, std::move(conn))));
    if (!added.empty()) {
      std::vector<std::uint32_t> ids;
      for (const std::uint32_t v : added) ids.push_back(map[v]);
      result.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, std::move(ids))));
    }
  }
  // The new nodes give up their creation reference: their cells hold them.
  nodes.release();
  return result;
}

}  // namespace internal::tet

namespace {

namespace tet = internal::tet;

constexpr int kRounds = 12;
const std::string kTwelveRounds =
    "triangulate_volume: the envelope still would not fit after 12 rounds of subdividing it — recovering its edges "
    "and facets adds no inner node, and some of them (where facets are coplanar or nearly so, or thin) cannot be "
    "fitted without one";

std::string flat_cell_message(const std::vector<tet::FlatCell>& flats, std::span<const Point3> points,
                              const tet::Envelope& env) {
  std::size_t worst = 0;
  for (std::size_t i = 1; i < flats.size(); ++i)
    if (flats[i].quality < flats[worst].quality) worst = i;
  Point3 g{};
  for (const std::uint32_t v : flats[worst].vertices)
    for (int a = 0; a < 3; ++a) g[a] += points[v][a];
  for (double& x : g) x *= 0.25;
  const std::string head = "triangulate_volume: the mesh has " + std::to_string(flats.size()) +
                           " flat cell(s) that cannot be improved — the worst, around " + env.position(g) +
                           ", has a shape of " + format_exponent(flats[worst].quality, 2) +
                           " where 1 is a regular tetrahedron. ";
  const tet::Quad& v = flats[worst].vertices;
  if (std::all_of(v.begin(), v.end(), [&](std::uint32_t u) { return u < env.points.size(); }))
    return head +
           "Its four corners are all nodes of the envelope, so no node can be added to break it up and none of its own "
           "may be moved. Refine the surface mesh around that point, or pass allow_surface_nodes to let the mesher cut "
           "the envelope there itself.";
  return head +
         "Neither moving nor taking out the inner nodes among its corners gave it a volume. Refine the surface mesh "
         "around that point or ask for another size.";
}

// f(), its time added to *slot when there is one (an error's too).
template <class F>
decltype(auto) timed(double* slot, F&& f) {
  struct Clock {
    double* slot;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Clock() {
      if (slot) *slot += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  } clock{slot};
  return f();
}

// Cells of envelope points alone with a smaller dihedral angle (degrees) get an inner point; on a
// thin solid, those below the share of thin_solid.hpp.
constexpr double kSliverAngle = 10.0;
// Inner vertices of cells with a smaller dihedral angle (degrees) are placed by a search.
constexpr double kPolishAngle = 13.0;

// Refines the inside towards the target size, then improves its shapes; returns the inside
// flags of the final cells.
std::vector<std::uint8_t> shape_cells(tet::TetMesh& mesh, const tet::Envelope& env, const tet::FaceKeySet& keys,
                                      std::optional<double> size, const CancelCheck& cancel, StageTimes* times) {
  using namespace tet;
  double* classifying = times ? &times->classify : nullptr;
  std::vector<std::uint8_t> inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  const double h = size ? *size * env.frame.scale : env.mean_edge_length();
  (void)timed(times ? &times->refine : nullptr, [&] { return refine_cells(mesh, inside, keys, h, cancel); });
  inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  std::vector<std::uint8_t> free(mesh.points.size(), 0);
  std::fill(free.begin() + static_cast<std::ptrdiff_t>(env.points.size()), free.end(), 1);
  const EnvelopeTables tables(env.facets);
  FailedRemovals failed;  // edge removals that found nothing, over the improvements below
  (void)timed(times ? &times->improve : nullptr,
              [&] { return improve_quality(mesh, inside, free, keys, tables, cancel, &failed); });
  inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  // Poor cells between envelope points alone get an inner point, which smoothing then places;
  // the improvement may make a few more such cells, so this goes round a few times.
  const double sliver = timed(times ? &times->improve : nullptr, [&] {
    std::vector<double> angles = inside_angles(mesh, inside);
    return poor_bar(angles, kSliverAngle, kThinSliverShare);
  });
  for (int round = 0; round < 3; ++round) {
    const std::size_t split = timed(times ? &times->improve : nullptr, [&] {
      return split_envelope_slivers(mesh, inside, keys, tables, env.points.size(), sliver, cancel);
    });
    if (split == 0) break;
    free.resize(mesh.points.size(), 1);
    (void)timed(times ? &times->improve : nullptr,
                [&] { return improve_quality(mesh, inside, free, keys, tables, cancel, &failed); });
    inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  }
  // Inner vertices that smoothing towards their neighbours left in a poor cell (in a thin void,
  // between facing sheets) are placed by a search of their own; flips may then do better.
  if (timed(times ? &times->improve : nullptr,
            [&] { return polish_poor_vertices(mesh, inside, free, kPolishAngle, cancel); }) > 0) {
    (void)timed(times ? &times->improve : nullptr,
                [&] { return improve_quality(mesh, inside, free, keys, tables, cancel, &failed); });
    inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  }
  // Inner vertices that leave a poor cell wherever they go are taken out, or the cell split.
  (void)timed(times ? &times->improve : nullptr,
              [&] { return rework_poor_cells(mesh, inside, free, env, keys, kSliverAngle, kPolishAngle, cancel, &failed); });
  return inside;
}

// Below this mean-ratio shape a tetrahedron counts as flat.
constexpr double kFlat = 1e-4;

// Takes the inner nodes of flat inside cells out, or else removes an edge of theirs that no
// envelope facet holds when the re-fill beats the cell, a few times over; the inside flags follow
// the mesh. True when it changed.
bool repair_flat_cells(tet::TetMesh& mesh, std::vector<std::uint8_t>& inside, const tet::Envelope& env,
                       const tet::FaceKeySet& keys, const CancelCheck& cancel) {
  using namespace tet;
  const EnvelopeTables tables(env.facets);
  const std::size_t n = env.points.size();
  constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  bool changed = false;
  for (int round = 0; round < 4; ++round) {
    const std::vector<FlatCell> flats = find_flat_cells(mesh.cells, mesh.points, inside, mesh.points.size(), kFlat);
    bool any = false;
    for (const FlatCell& f : flats) {
      cancel();
      const Quad& v = f.vertices;
      bool done = false;
      for (const std::uint32_t u : v)
        if (u >= n && (done = remove_vertex(mesh, u, {}, tables))) break;
      const double floor = min_dihedral_angle(mesh.points, v);
      for (const auto& [i, j] : kEdges) {
        if (done) break;
        const std::uint32_t a = v[static_cast<std::size_t>(i)], b = v[static_cast<std::size_t>(j)];
        if (const auto it = tables.edge_facets.find(EdgeKey{std::min(a, b), std::max(a, b)});
            it != tables.edge_facets.end() && !it->second.empty())
          continue;
        done = remove_edge(mesh, a, b, tables, 32, floor).done;
      }
      any = any || done;
    }
    if (!any) break;
    changed = true;
    inside = classify_cells(mesh, env, keys, cancel);
  }
  return changed;
}

// A point that every envelope facet faces strictly from inside (exact orientations), tried at the
// enclosed volume's centroid, the mean of the nodes and the middle of their bounding box; none
// when the envelope is not star-shaped from any of them.
std::optional<Point3> kernel_point(const tet::Envelope& env) {
  Point3 centroid{0, 0, 0}, mean{0, 0, 0}, lo = env.points.front(), hi = env.points.front();
  double six_volume = 0.0;
  const Point3& o = env.points.front();
  for (const tet::Tri& f : env.facets) {
    const Point3 &a = env.points[f[0]], &b = env.points[f[1]], &c = env.points[f[2]];
    const double v = orient3d(o, a, c, b);
    six_volume += v;
    for (int k = 0; k < 3; ++k) centroid[k] += v * (o[k] + a[k] + b[k] + c[k]) / 4.0;
  }
  for (const Point3& p : env.points)
    for (int k = 0; k < 3; ++k) {
      mean[k] += p[k] / static_cast<double>(env.points.size());
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  for (double& x : centroid) x /= six_volume;
  const Point3 middle{0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1]), 0.5 * (lo[2] + hi[2])};
  for (const Point3& c : {centroid, mean, middle}) {
    if (!std::all_of(c.begin(), c.end(), [](double x) { return std::isfinite(x); })) continue;
    if (std::all_of(env.facets.begin(), env.facets.end(), [&](const tet::Tri& f) {
          return orient3d(env.points[f[0]], env.points[f[1]], env.points[f[2]], c) < 0;
        }))
      return c;
  }
  return std::nullopt;
}

// The tetrahedralization of `cells` (positive, over `points`) with face neighbours linked; none
// when a face is shared by more than two cells.
std::optional<tet::TetMesh> mesh_of_cells(std::vector<Point3> points, std::span<const tet::Quad> cells) {
  using namespace tet;
  TetMesh mesh;
  mesh.points = std::move(points);
  mesh.cells.reserve(cells.size());
  std::unordered_map<FaceKey, std::pair<std::uint32_t, int>, KeyHash> open;  // face -> cell, face index
  open.reserve(2 * cells.size());
  for (const Quad& q : cells) {
    const auto id = static_cast<std::uint32_t>(mesh.cells.size());
    mesh.cells.push_back(TetCell{q, {NO_CELL, NO_CELL, NO_CELL, NO_CELL}, false});
    for (int face = 0; face < 4; ++face) {
      const auto& l = FACE_VERTICES[static_cast<std::size_t>(face)];
      const FaceKey key = face_key(q[static_cast<std::size_t>(l[0])], q[static_cast<std::size_t>(l[1])],
                                   q[static_cast<std::size_t>(l[2])]);
      const auto [it, fresh] = open.try_emplace(key, id, face);
      if (fresh) continue;
      if (it->second.first == NO_CELL) return std::nullopt;
      mesh.cells[id].neighbors[static_cast<std::size_t>(face)] = it->second.first;
      mesh.cells[it->second.first].neighbors[static_cast<std::size_t>(it->second.second)] = id;
      it->second.first = NO_CELL;  // taken: a third cell on this face is refused
    }
  }
  mesh.vertex_cell.assign(mesh.points.size(), NO_CELL);
  for (std::uint32_t id = 0; id < mesh.cells.size(); ++id)
    for (const std::uint32_t v : mesh.cells[id].vertices) mesh.vertex_cell[v] = id;
  mesh.stamps.assign(mesh.cells.size(), 0);
  mesh.last_cell = 0;
  return mesh;
}

// The envelope coned from an inner point `c` (the last point, after the envelope's): one cell per
// facet.
tet::TetMesh cone_mesh(const tet::Envelope& env, const Point3& c) {
  using namespace tet;
  std::vector<Point3> points = env.points;
  points.push_back(c);
  const auto apex = static_cast<std::uint32_t>(env.points.size());
  std::vector<Quad> cells;
  cells.reserve(env.facets.size());
  for (const Tri& f : env.facets) cells.push_back({f[0], f[2], f[1], apex});
  std::optional<TetMesh> mesh = mesh_of_cells(std::move(points), cells);
  PYM_ASSERT(mesh, "triangulate_volume: a facet edge is held by more than two facets (internal error)");
  return std::move(*mesh);
}

// Holds every inside cell to the flat-cell rule, whatever its corners: repairs them, then returns
// those left; `inside` follows the mesh.
std::vector<tet::FlatCell> flat_cells_left(tet::TetMesh& mesh, std::vector<std::uint8_t>& inside,
                                           const tet::Envelope& env, const tet::FaceKeySet& keys,
                                           const CancelCheck& cancel, StageTimes* times) {
  using namespace tet;
  double* improving = times ? &times->improve : nullptr;
  if (timed(improving, [&] { return repair_flat_cells(mesh, inside, env, keys, cancel); })) {
    std::vector<std::uint8_t> free(mesh.points.size(), 0);
    std::fill(free.begin() + static_cast<std::ptrdiff_t>(env.points.size()), free.end(), 1);
    const EnvelopeTables tables(env.facets);
    (void)timed(improving, [&] { return improve_quality(mesh, inside, free, keys, tables, cancel); });
    inside = classify_cells(mesh, env, keys, cancel);
  }
  return find_flat_cells(mesh.cells, mesh.points, inside, mesh.points.size(), kFlat);
}

using tet::Filled;

Filled checked_fill(tet::TetMesh&& mesh, tet::Envelope env, std::span<const std::uint8_t> inside,
                    StageTimes* times) {
  return timed(times ? &times->output : nullptr, [&] {
    std::vector<tet::Quad> cells = tet::collect_output_cells(mesh, env, inside);
    return Filled{std::move(env), std::move(mesh.points), std::move(cells)};
  });
}

// The result on the caller's Coords.
Mesh output_mesh(const Mesh& envelope_mesh, const Filled& f, const CancelCheck& cancel, StageTimes* times) {
  using namespace tet;
  return timed(times ? &times->output : nullptr, [&] {
    const std::vector<std::uint32_t> added =
        report_added_surface_nodes(f.env.points.size(), f.env.node_ids.size(), f.cells, cancel);
    return build_result_mesh(envelope_mesh, f.env.node_ids, f.points, f.cells, added, f.env.frame);
  });
}

// An envelope that refuses to fit as given but is star-shaped from an inner point is coned from
// that point, then refined and improved like a fitted round; none when there is no such point or
// flat cells are left.
std::optional<Filled> kernel_fill(const tet::Envelope& env, std::optional<double> size, const CancelCheck& cancel,
                                  StageTimes* times) {
  using namespace tet;
#ifdef PYM_TEST_HOOKS
  if (skip_kernel_fill) return std::nullopt;
#endif
  const std::optional<Point3> c = kernel_point(env);
  if (!c) return std::nullopt;
  cancel();
  TetMesh mesh = cone_mesh(env, *c);
  const FaceKeySet keys = env.facet_keys();
  std::vector<std::uint8_t> inside = shape_cells(mesh, env, keys, size, cancel, times);
  if (!flat_cells_left(mesh, inside, env, keys, cancel, times).empty()) return std::nullopt;
  return checked_fill(std::move(mesh), env, inside, times);
}

// The same, with any failure but an interrupt as none.
std::optional<Filled> kernel_fill_or_none(const tet::Envelope& env, std::optional<double> size,
                                          const CancelCheck& cancel, StageTimes* times) {
  try {
    return kernel_fill(env, size, cancel, times);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;
  }
  return std::nullopt;
}

// How the rounds treat a piece that cannot be fitted: refuse it, cut the envelope there, or cut
// it and afterwards take every added node out again or move it inside.
enum class Cuts { none, kept, inside };

// The envelope facets (of `env`) that are faces of the flat cells or hold one of their edges.
std::vector<tet::SurfaceSplit> facets_at_flat_cells(const tet::Envelope& env, const std::vector<tet::FlatCell>& flats) {
  using namespace tet;
  const EnvelopeTables tables(env.facets);
  constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  std::vector<SurfaceSplit> requests;
  for (const FlatCell& f : flats)
    for (const auto& [i, j] : kEdges) {
      const std::uint32_t a = f.vertices[static_cast<std::size_t>(i)], b = f.vertices[static_cast<std::size_t>(j)];
      const auto it = tables.edge_facets.find(EdgeKey{std::min(a, b), std::max(a, b)});
      if (it == tables.edge_facets.end()) continue;
      for (const Tri& t : it->second) requests.push_back({SurfaceSplit::Facet, t});
    }
  sort_splits(requests);
  dedup_splits(requests);
  return requests;
}

// The envelope facets that are faces of the flat cells (keys: the envelope's), sorted and without
// repeats.
std::vector<tet::SurfaceSplit> flat_cell_faces_on_envelope(const tet::Envelope& env, std::span<const tet::FlatCell> flats,
                                                    const tet::FaceKeySet& keys) {
  using namespace tet;
  std::vector<SurfaceSplit> requests;
  for (const FlatCell& f : flats)
    for (const auto& l : FACE_VERTICES) {
      const FaceKey k = face_key(f.vertices[l[0]], f.vertices[l[1]], f.vertices[l[2]]);
      if (!keys.contains(k)) continue;
      const auto it = std::find_if(env.facets.begin(), env.facets.end(), [&](const Tri& t) { return face_key(t) == k; });
      if (it != env.facets.end()) requests.push_back({SurfaceSplit::Facet, *it});
    }
  sort_splits(requests);
  dedup_splits(requests);
  return requests;
}

// The nodes the cuts added taken out of the recovered mesh: with cuts moved inside, every one taken
// out or moved strictly inside (`cut_env` keeps the envelope as cut; false where a node can do
// neither); with cuts kept, those from `first_uncut` on that can go (`uncut`: what uncut_envelope
// returns).
bool take_cuts_out(tet::TetMesh& mesh, tet::Envelope& env, Cuts cuts, std::uint32_t first_uncut,
                   std::optional<tet::Envelope>& cut_env, std::vector<std::uint32_t>& uncut, const CancelCheck& cancel,
                   double* time) {
  using namespace tet;
  if (cuts != Cuts::inside) {
    uncut = timed(time, [&] { return uncut_envelope(mesh, env, first_uncut, cancel); });
    return true;
  }
  if (env.added.empty()) return true;
  cut_env = env;
  return timed(time, [&] {
    const std::vector<std::uint8_t> inside = classify_cells(mesh, env, env.facet_keys(), cancel);
    return restore_envelope(mesh, env, inside, cancel);
  });
}

// The rounds of fitting `env` (at most 12). Without cuts, a piece that does not fit or a flat
// cell ends them with its refusal, stored in `refused`. With cuts kept, the envelope is cut where
// it does not fit. With cuts moved inside, it is cut likewise, and once the cut envelope is
// recovered every added node is taken out or moved strictly inside, so that the envelope as read
// bounds the mesh; they end with nothing when a node can do neither, before anything is written,
// or once `patience` cuts have left no fewer pieces missing than the fewest before (then
// *gave_up is set, when given).
// `first` carries what the first round found missing on `env` (rounds without cuts keep it there
// when they end on it; the others take it instead of fitting that round again).
std::optional<Filled> fit_rounds(tet::Envelope env, std::optional<double> size, Cuts cuts,
                               std::optional<Error>& refused, const CancelCheck& cancel, StageTimes* times,
                               int patience = 1, bool* gave_up = nullptr,
                               std::vector<tet::SurfaceSplit>* first = nullptr) {
  using namespace tet;
  const auto slot = [&](double StageTimes::*stage) { return times ? &(times->*stage) : nullptr; };
  // A subdivision may not take the envelope past this many facets (each round can cut every
  // missing piece in four).
  const std::size_t facet_cap = 64 * env.facets.size() + 1024;
  // Cuts that stay are cheap, so their rounds try little; every other cut costs an inner node.
  const RecoveryEffort effort = cuts == Cuts::kept ? RecoveryEffort{0, 24, 2} : RecoveryEffort{16, 512, 8};
  std::optional<std::string> saved;
  std::uint32_t first_uncut = 0;  // added nodes below it stay in
  int rounds_cut = 0;
  std::size_t fewest_missing = static_cast<std::size_t>(-1);  // fewest pieces missing after a cut
  int stalled = 0;
  const auto cut = [&](const std::vector<SurfaceSplit>& splits) {
    if (++rounds_cut == kRounds) return false;
    Envelope next = env;
    next.subdivide(splits);
    if (next.facets.size() > facet_cap) fail(kTwelveRounds);
    env = std::move(next);
    return true;
  };
  for (bool first_round = true;; first_round = false) {
    cancel();
    if (first_round && first && !first->empty() && cuts == Cuts::inside) {
      // Known: the same envelope fitted the same way leaves these pieces out.
      const std::vector<SurfaceSplit> missing = *first;
      fewest_missing = missing.size();
      if (!cut(missing)) break;
      continue;
    }
    TetMesh mesh = timed(slot(&StageTimes::delaunay), [&] { return TetMesh::bowyer_watson(env.points, cancel); });
    const std::vector<SurfaceSplit> missing =
        timed(slot(&StageTimes::recovery), [&] { return recover_boundary(mesh, env, effort, cancel); });
    if (!missing.empty()) {
      if (cuts == Cuts::none) {
        refused = cannot_fit_error(env, missing.front());
        if (first && first_round) *first = missing;
        return std::nullopt;
      }
      // Cuts that will end inside give up once they stop shrinking what is missing: on faces
      // flat only up to rounding, each cut leaves more nearly flat pieces to fit.
      if (cuts == Cuts::inside && missing.size() >= fewest_missing && ++stalled == patience) {
        if (gave_up) *gave_up = true;
        return std::nullopt;
      }
      fewest_missing = std::min(fewest_missing, missing.size());
      if (!cut(missing)) break;
      continue;
    }
    cancel();
    const std::vector<Tri> cut_facets = env.facets;
    const double cut_volume = env.volume;
    std::optional<Envelope> cut_env;  // inside: the envelope as cut, before it was restored
    std::vector<std::uint32_t> uncut;
    if (!take_cuts_out(mesh, env, cuts, first_uncut, cut_env, uncut, cancel, slot(&StageTimes::uncut)))
      return std::nullopt;
    const FaceKeySet keys = env.facet_keys();
    std::vector<std::uint8_t> inside = shape_cells(mesh, env, keys, size, cancel, times);
    const std::vector<FlatCell> flats = flat_cells_left(mesh, inside, env, keys, cancel, times);
    if (flats.empty()) return checked_fill(std::move(mesh), std::move(env), inside, times);
    const std::string message = flat_cell_message(flats, mesh.points, env);
    if (cuts == Cuts::none) {
      refused = Error::message(message);
      return std::nullopt;
    }
    saved = message;
    if (cuts == Cuts::inside) {
      // Cut the facets at the flat cells further, on the envelope as it was cut.
      if (cut_env) env = std::move(*cut_env);
      const std::vector<SurfaceSplit> requests = facets_at_flat_cells(env, flats);
      if (requests.empty()) fail(message);
      if (!cut(requests)) break;
      continue;
    }
    if (!uncut.empty()) {
      // Taking nodes out may have left these cells: every node added so far stays for the rest
      // of the call, and the round is tried again before anything is cut.
      env.facets = cut_facets;
      env.volume = cut_volume;
      first_uncut = static_cast<std::uint32_t>(env.points.size());
      if (++rounds_cut == kRounds) break;
      continue;
    }
    const std::vector<SurfaceSplit> requests = flat_cell_faces_on_envelope(env, flats, keys);
    if (requests.empty()) fail(message);
    if (!cut(requests)) break;
  }
  fail(saved ? *saved : kTwelveRounds);
}

// What the lining needs of the caller: the envelope as a mesh and the growth of its layer.
struct ToLine {
  const Mesh& envelope;
  const tet::GrowLiningLayer& grow_layer;
};

std::optional<Filled> fill_envelope(const tet::Envelope& env, std::optional<double> size, const ToLine* lined,
                                    std::optional<Error>& refused, const CancelCheck& cancel, StageTimes* times);

// The lining fill (tetrahedralization/lining_fill), whose void this mesher's other attempts fill
// and whose whole it refines, improves and checks as one mesh; none without a layer growth.
std::optional<Filled> layer_fill(const ToLine& lined, const tet::Envelope& env, std::optional<double> size,
                                 const CancelCheck& cancel, StageTimes* times) {
  using namespace tet;
#ifdef PYM_TEST_HOOKS
  if (skip_layer_fill) return std::nullopt;
#endif
  if (!lined.grow_layer) return std::nullopt;
  LiningSteps steps;
  steps.grow_layer = lined.grow_layer;
  steps.fill_void = [&](const Envelope& core, std::optional<double> h, bool& kept) {
    std::optional<Error> refused;
    std::optional<Filled> inner = fill_envelope(core, h, nullptr, refused, cancel, times);
    if (inner) return inner;
    try {
      inner = fit_rounds(core, h, Cuts::kept, refused, cancel, times);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Interrupted) throw;
    }
    kept = inner.has_value();
    return inner;
  };
  steps.finish = [&](std::vector<Point3> points, std::span<const Quad> cells) -> std::optional<Filled> {
    std::optional<TetMesh> mesh = mesh_of_cells(std::move(points), cells);
    if (!mesh) return std::nullopt;
    const FaceKeySet keys = env.facet_keys();
    std::vector<std::uint8_t> inside = shape_cells(*mesh, env, keys, size, cancel, times);
    if (!flat_cells_left(*mesh, inside, env, keys, cancel, times).empty()) return std::nullopt;
    return checked_fill(std::move(*mesh), env, inside, times);
  };
  return tet::layer_fill(lined.envelope, env, size, steps, cancel);
}

// Fits `env` as given; else with cuts whose nodes all end inside, then from an inner node that
// sees the whole envelope, then with more patient cuts, then, when `lined` (the envelope as a
// mesh, its layer growth) is given, lined with a layer. Whatever ends these attempts but an interrupt leaves the
// first attempt's refusal in `refused` and gives none.
std::optional<Filled> fill_envelope(const tet::Envelope& env, std::optional<double> size, const ToLine* lined,
                                    std::optional<Error>& refused, const CancelCheck& cancel, StageTimes* times) {
  std::vector<tet::SurfaceSplit> missing;  // by the first round as given
  if (auto filled = fit_rounds(env, size, Cuts::none, refused, cancel, times, 1, nullptr, &missing)) return filled;
  bool stalled = false;
  try {
    if (auto filled = fit_rounds(env, size, Cuts::inside, refused, cancel, times, 1, &stalled, &missing)) return filled;
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;
  }
  if (auto filled = kernel_fill_or_none(env, size, cancel, times)) return filled;
  // When the cuts stopped for what was missing, they go on through a few cuts that leave more
  // missing: on faces flat only up to rounding, the count may rise before it falls. They come
  // before the lining, whose cells, squeezed where the envelope is thin, may be slivers.
  try {
    if (stalled)
      if (auto filled = fit_rounds(env, size, Cuts::inside, refused, cancel, times, 3, nullptr, &missing)) return filled;
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;
  }
  if (lined)
    if (auto filled = layer_fill(*lined, env, size, cancel, times)) return filled;
  return std::nullopt;
}

}  // namespace

Mesh triangulate_volume(const Mesh& envelope_mesh, const TriangulateVolumeOptions& options, const CancelCheck& cancel,
                        StageTimes* times) {
  using namespace tet;
  // The stages' loops poll for Ctrl-C too (poll_cancel), where they call no check themselves.
  const CancelScope polled(cancel);
  const std::optional<double> size = options.size;
  const SurfaceNodes surface_nodes = options.surface_nodes;
  if (size) {
    if (!(*size > 0)) fail("triangulate_volume: size must be > 0, got " + format_number(*size));
    if (!std::isfinite(*size)) fail("triangulate_volume: size must be finite, got " + format_number(*size));
  }
  Envelope env = timed(times ? &times->read : nullptr, [&] { return Envelope::read(envelope_mesh, cancel, options.smallest_extent); });
  check_cell_estimate("triangulate_volume", env.volume, size ? *size : env.mean_edge_length() / env.frame.scale,
                      env.frame.scale);
  const Envelope as_read = env;
  const ToLine lined{envelope_mesh, options.lining_layer};
  if (surface_nodes == SurfaceNodes::keep) {
    // Kept cuts end in a mesh or a failure; an envelope star-shaped from an inner node is filled
    // from it instead of failing, or else lined with a layer.
    std::optional<Error> unused;
    try {
      if (auto filled = fit_rounds(std::move(env), size, Cuts::kept, unused, cancel, times))
        return output_mesh(envelope_mesh, *filled, cancel, times);
      fail(kTwelveRounds);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Interrupted) throw;
      if (auto filled = kernel_fill_or_none(as_read, size, cancel, times))
        return output_mesh(envelope_mesh, *filled, cancel, times);
      if (auto filled = layer_fill(lined, as_read, size, cancel, times))
        return output_mesh(envelope_mesh, *filled, cancel, times);
      throw;
    }
  }
  std::optional<Error> refused;  // the first attempt's refusal: a piece that does not fit, or a flat cell
  if (auto filled = fill_envelope(as_read, size, &lined, refused, cancel, times))
    return output_mesh(envelope_mesh, *filled, cancel, times);
  PYM_ASSERT(refused, "triangulate_volume: the rounds ended without a result (internal error)");
  throw *refused;
}

}  // namespace pym::mesh_ops

#include "meshing/triangulate_volume.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

#include "base/error.hpp"
#include "base/format.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/pave_volume/grow_layers.hpp"
#include "meshing/pave_volume/pyramids.hpp"
#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/refine.hpp"
#include "meshing/tetrahedralization/remove_vertex.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops {
namespace internal::tet {

void check_cell_estimate(std::string_view op, double volume, double h) {
  // Regular tetrahedra of edge h have the volume h^3 / (6 sqrt 2); the edges across the volume's
  // cube root are counted first, so that only an astronomic count overflows.
  const double across = std::cbrt(volume) / h;
  const double estimate = across * across * across / 0.1178511301977579;
  if (estimate < kWorkingIds) return;
  const std::string count = std::isfinite(estimate) ? format_shortest(std::floor(estimate))
                                                    : "10^" + format_shortest(std::floor(3 * std::log10(across) + 0.93));
  fail(std::string(op) + ": the estimated cell count " + count +
       " is beyond the 2^31 working ids; ask for a larger target size");
}

std::vector<FlatCell> find_flat_cells(std::span<const TetCell> cells, std::span<const Point3> points,
                                      std::span<const std::uint8_t> inside, std::size_t n, double threshold) {
  std::vector<FlatCell> out;
  for (std::size_t i = 0; i < cells.size() && i < inside.size(); ++i) {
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
    fail("triangulate_volume: " + e.text() + " (internal error)");
  }
  std::vector<Quad> cells;
  for (std::size_t i = 0; i < mesh.cells.size() && i < inside.size(); ++i)
    if (!mesh.cells[i].dead && inside[i]) cells.push_back(mesh.cells[i].vertices);
  if (cells.empty()) fail("triangulate_volume: produced no cell");
  double v = -0.0;
  for (const Quad& q : cells) v += mesh.cell_orient(q);
  v /= 6.0;
  const double e = envelope.volume;
  // A NaN difference fails too.
  if (!(std::fabs(v - e) <= 1e-9 * e))
    fail("triangulate_volume: the mesh fills " + format_exponent(v, 12) + " but the envelope encloses " +
         format_exponent(e, 12) + " (internal error)");
  FaceKeySet open;
  for (const Quad& q : cells)
    for (const auto& l : FACE_VERTICES) {
      const FaceKey k = face_key(q[l[0]], q[l[1]], q[l[2]]);
      if (!open.erase(k)) open.insert(k);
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

std::vector<std::uint32_t> report_added_surface_nodes(std::size_t p, std::size_t n, std::span<const Quad> cells) {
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
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t w = ::write(2, text.data() + done, text.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
  }
  return added;
}

Mesh build_result_mesh(const Mesh& envelope, std::span<const std::uint32_t> node_ids, std::span<const Point3> points,
                       std::span<const Quad> cells, std::span<const std::uint32_t> added, double scale) {
  const CoordsHandle c = envelope.coords();
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> map(points.size(), kNone);
  std::copy(node_ids.begin(), node_ids.end(), map.begin());
  std::vector<double> xyz;
  std::vector<std::uint32_t> fresh_points;
  for (const Quad& q : cells)
    for (const std::uint32_t v : q)
      if (v >= node_ids.size() && map[v] == kNone) {
        map[v] = static_cast<std::uint32_t>(fresh_points.size());
        fresh_points.push_back(v);
        for (const double x : points[v]) xyz.push_back(x / scale);
      }
  Mesh result;
  NewNodes nodes(c, xyz);
  for (std::size_t j = 0; j < fresh_points.size(); ++j)
    map[fresh_points[j]] = nodes.first() + static_cast<std::uint32_t>(j);
  {
    std::vector<std::uint32_t> conn;
    conn.reserve(4 * cells.size());
    for (const Quad& q : cells)
      for (const std::uint32_t v : q) conn.push_back(map[v]);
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

// Cells of envelope points alone with a smaller dihedral angle (degrees) get an inner point.
constexpr double kSliverAngle = 10.0;
// Inner vertices of cells with a smaller dihedral angle (degrees) are placed by a search.
constexpr double kPolishAngle = 12.0;

// Refines the inside towards the target size, then improves its shapes; returns the inside
// flags of the final cells.
std::vector<std::uint8_t> shape_cells(tet::TetMesh& mesh, const tet::Envelope& env, const tet::FaceKeySet& keys,
                                      std::optional<double> size, const CancelCheck& cancel, StageTimes* times) {
  using namespace tet;
  double* classifying = times ? &times->classify : nullptr;
  std::vector<std::uint8_t> inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  const double h = size ? *size * env.scale : env.mean_edge_length();
  (void)timed(times ? &times->refine : nullptr, [&] { return refine_cells(mesh, inside, keys, h, cancel); });
  inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  std::vector<std::uint8_t> free(mesh.points.size(), 0);
  std::fill(free.begin() + static_cast<std::ptrdiff_t>(env.points.size()), free.end(), 1);
  const EnvelopeTables tables(env.facets);
  (void)timed(times ? &times->improve : nullptr,
              [&] { return improve_quality(mesh, inside, free, keys, tables, cancel); });
  inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  // Poor cells between envelope points alone get an inner point, which smoothing then places;
  // the improvement may make a few more such cells, so this goes round a few times.
  for (int round = 0; round < 3; ++round) {
    const std::size_t split = timed(times ? &times->improve : nullptr, [&] {
      return split_envelope_slivers(mesh, inside, keys, env.points.size(), kSliverAngle, cancel);
    });
    if (split == 0) break;
    free.resize(mesh.points.size(), 1);
    (void)timed(times ? &times->improve : nullptr,
                [&] { return improve_quality(mesh, inside, free, keys, tables, cancel); });
    inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  }
  // Inner vertices that smoothing towards their neighbours left in a poor cell (in a thin void,
  // between facing sheets) are placed by a search of their own; flips may then do better.
  if (timed(times ? &times->improve : nullptr,
            [&] { return polish_poor_vertices(mesh, inside, free, kPolishAngle, cancel); }) > 0) {
    (void)timed(times ? &times->improve : nullptr,
                [&] { return improve_quality(mesh, inside, free, keys, tables, cancel); });
    inside = timed(classifying, [&] { return classify_cells(mesh, env, keys, cancel); });
  }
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

// A filled envelope: its points (those of the envelope first) and its inside cells, checked.
struct Filled {
  tet::Envelope env;  // as fitted: cut, when the cuts stay
  std::vector<Point3> points;
  std::vector<tet::Quad> cells;
};

Filled checked_fill(tet::TetMesh&& mesh, tet::Envelope env, std::span<const std::uint8_t> inside,
                    StageTimes* times) {
  return timed(times ? &times->output : nullptr, [&] {
    std::vector<tet::Quad> cells = tet::collect_output_cells(mesh, env, inside);
    return Filled{std::move(env), std::move(mesh.points), std::move(cells)};
  });
}

// The result on the caller's Coords.
Mesh output_mesh(const Mesh& envelope_mesh, const Filled& f, StageTimes* times) {
  using namespace tet;
  return timed(times ? &times->output : nullptr, [&] {
    const std::vector<std::uint32_t> added =
        report_added_surface_nodes(f.env.points.size(), f.env.node_ids.size(), f.cells);
    return build_result_mesh(envelope_mesh, f.env.node_ids, f.points, f.cells, added, f.env.scale);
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

// The rounds of fitting `env` (at most 12). Without cuts, a piece that does not fit or a flat
// cell ends them with its refusal, stored in `refused`. With cuts kept, the envelope is cut where
// it does not fit. With cuts moved inside, it is cut likewise, and once the cut envelope is
// recovered every added node is taken out or moved strictly inside, so that the envelope as read
// bounds the mesh; they end with nothing when a node can do neither, before anything is written,
// or once `patience` cuts have left no fewer pieces missing than the fewest before (then
// *gave_up is set, when given).
std::optional<Filled> fit_rounds(tet::Envelope env, std::optional<double> size, Cuts cuts,
                               std::optional<Error>& refused, const CancelCheck& cancel, StageTimes* times,
                               int patience = 1, bool* gave_up = nullptr) {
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
  for (;;) {
    cancel();
    TetMesh mesh = timed(slot(&StageTimes::delaunay), [&] { return TetMesh::bowyer_watson(env.points, cancel); });
    const std::vector<SurfaceSplit> missing =
        timed(slot(&StageTimes::recovery), [&] { return recover_boundary(mesh, env, effort, cancel); });
    if (!missing.empty()) {
      if (cuts == Cuts::none) {
        refused = cannot_fit_error(env, missing.front());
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
    if (cuts == Cuts::inside) {
      if (!env.added.empty()) {
        cut_env = env;
        const bool restored = timed(slot(&StageTimes::uncut), [&] {
          const std::vector<std::uint8_t> inside = classify_cells(mesh, env, env.facet_keys(), cancel);
          return restore_envelope(mesh, env, inside, cancel);
        });
        if (!restored) return std::nullopt;
      }
    } else {
      uncut = timed(slot(&StageTimes::uncut), [&] { return uncut_envelope(mesh, env, first_uncut, cancel); });
    }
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
    if (requests.empty()) fail(message);
    if (!cut(requests)) break;
  }
  fail(saved ? *saved : kTwelveRounds);
}

// The prism `p` (an envelope facet wound into the material, then the layer nodes grown from its
// corners, in the same order) as three tetrahedra, each quadrangle cut on the diagonal from its
// smallest id, so that the prisms on either side of it agree. None when a cell is flat or
// inverted: the prism is folded.
std::optional<std::array<tet::Quad, 3>> split_prism(std::array<std::uint32_t, 6> p, std::span<const Point3> points) {
  using namespace tet;
  const auto least = static_cast<std::size_t>(std::min_element(p.begin(), p.end()) - p.begin());
  // With the ends swapped, so that the least id is on the first, the cells come out inverted.
  const bool swapped = least >= 3;
  if (swapped) std::rotate(p.begin(), p.begin() + 3, p.end());
  const std::size_t r = least % 3;
  const std::array<std::uint32_t, 6> v{p[r], p[(r + 1) % 3], p[(r + 2) % 3], p[3 + r], p[3 + (r + 1) % 3],
                                       p[3 + (r + 2) % 3]};
  std::array<Quad, 3> cells = std::min(v[1], v[5]) < std::min(v[2], v[4])
                                  ? std::array<Quad, 3>{Quad{v[0], v[1], v[2], v[5]}, Quad{v[0], v[1], v[5], v[4]},
                                                        Quad{v[0], v[4], v[5], v[3]}}
                                  : std::array<Quad, 3>{Quad{v[0], v[1], v[2], v[4]}, Quad{v[0], v[4], v[2], v[5]},
                                                        Quad{v[0], v[4], v[5], v[3]}};
  for (Quad& q : cells) {
    if (swapped) std::swap(q[0], q[1]);
    if (!(orient3d(points[q[0]], points[q[1]], points[q[2]], points[q[3]]) > 0.0)) return std::nullopt;
  }
  return cells;
}

std::optional<Filled> fill_envelope(const tet::Envelope& env, std::optional<double> size, const Mesh* lined,
                                    std::optional<Error>& refused, const CancelCheck& cancel, StageTimes* times);

// The sorted ids both sorted lists hold.
std::vector<std::uint32_t> common(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// A point on the positive side of every face, by exact orientations, found from `x` by moving
// it past the face it lies furthest behind, a little beyond that face's plane, a few dozen times
// at most; none when that finds no such point.
std::optional<Point3> seeing_point(std::span<const Point3> points, std::span<const tet::Tri> faces, Point3 x) {
  const auto height = [&](const tet::Tri& t, Point3& into) {
    const Point3 &a = points[t[0]], &b = points[t[1]], &c = points[t[2]];
    const Point3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Point3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int k = 0; k < 3; ++k) into[k] = n[k] / len;
    return (x[0] - a[0]) * into[0] + (x[1] - a[1]) * into[1] + (x[2] - a[2]) * into[2];
  };
  // A move goes past the plane by a tenth of the start's smallest distance to a face.
  Point3 into{};
  double reach = INFINITY;
  for (const tet::Tri& t : faces) reach = std::min(reach, std::fabs(height(t, into)));
  reach *= 0.1;
  for (int move = 0; move < 48; ++move) {
    if (std::all_of(faces.begin(), faces.end(),
                    [&](const tet::Tri& t) { return orient3d(points[t[0]], points[t[1]], points[t[2]], x) > 0.0; }))
      return x;
    double worst = INFINITY;
    Point3 towards{};
    for (const tet::Tri& t : faces)
      if (const double h = height(t, into); h < worst) {
        worst = h;
        towards = into;
      }
    if (!std::isfinite(worst) || !std::isfinite(reach)) return std::nullopt;
    for (int k = 0; k < 3; ++k) x[k] += towards[k] * (reach - worst);
  }
  return std::nullopt;
}

// The lining's cells where the void kept the cuts its fill made: `cut` is the void as cut, whose
// first `core.points.size()` points are the void's own and whose log says where each later one
// was added. Each prism is split into three tetrahedra; one whose face holds cut nodes (the inner
// triangle's pieces, or nodes on an inner edge, the face then fanned from its third corner) is
// coned from its centroid over its faces so cut. None when a piece has no single inner triangle
// or a cell is not positive.
std::optional<std::vector<tet::Quad>> line_cut_void(std::vector<Point3>& points,
                                                      std::span<const std::array<std::uint32_t, 6>> prisms,
                                                      const tet::Envelope& core, const tet::Envelope& cut,
                                                      std::span<const std::uint32_t> to_points) {
  using namespace tet;
  const std::size_t n = core.points.size();
  // The void's facets whose closure holds each surface point, ascending.
  std::vector<std::vector<std::uint32_t>> holders(cut.points.size());
  for (std::uint32_t f = 0; f < core.facets.size(); ++f)
    for (const std::uint32_t v : core.facets[f]) holders[v].push_back(f);
  for (std::size_t k = 0; k < cut.added.size() && n + k < holders.size(); ++k) {
    const SurfaceSplit& a = cut.added[k];
    std::vector<std::uint32_t> h = common(holders[a.nodes[0]], holders[a.nodes[1]]);
    if (a.kind == SurfaceSplit::Facet) h = common(h, holders[a.nodes[2]]);
    holders[n + k] = std::move(h);
  }
  // The pieces of each inner triangle, in lining ids; the cut nodes on each inner edge.
  std::unordered_map<FaceKey, std::vector<Tri>, KeyHash> pieces;
  std::unordered_map<EdgeKey, std::vector<std::uint32_t>, KeyHash> chains;
  std::vector<std::uint8_t> used(cut.points.size(), 0);
  const auto lining_key = [&](const Tri& f) { return face_key(to_points[f[0]], to_points[f[1]], to_points[f[2]]); };
  for (const Tri& f : cut.facets) {
    const std::vector<std::uint32_t> owner = common(common(holders[f[0]], holders[f[1]]), holders[f[2]]);
    if (owner.size() != 1) return std::nullopt;
    pieces[lining_key(core.facets[owner[0]])].push_back({to_points[f[0]], to_points[f[1]], to_points[f[2]]});
    for (const std::uint32_t v : f) used[v] = 1;
  }
  for (std::uint32_t v = static_cast<std::uint32_t>(n); v < cut.points.size(); ++v) {
    const std::vector<std::uint32_t>& h = holders[v];
    if (!used[v] || h.size() == 1) continue;
    if (h.size() != 2) return std::nullopt;
    std::vector<std::uint32_t> ends;
    for (const std::uint32_t u : core.facets[h[0]])
      if (std::find(core.facets[h[1]].begin(), core.facets[h[1]].end(), u) != core.facets[h[1]].end())
        ends.push_back(to_points[u]);
    if (ends.size() != 2) return std::nullopt;
    chains[EdgeKey{std::min(ends[0], ends[1]), std::max(ends[0], ends[1])}].push_back(to_points[v]);
  }
  for (auto& [e, chain] : chains) {  // from the edge's smaller id to its larger
    const Point3 &a = points[e[0]], &b = points[e[1]];
    const auto along = [&](std::uint32_t v) {
      return (points[v][0] - a[0]) * (b[0] - a[0]) + (points[v][1] - a[1]) * (b[1] - a[1]) +
             (points[v][2] - a[2]) * (b[2] - a[2]);
    };
    std::sort(chain.begin(), chain.end(), [&](std::uint32_t u, std::uint32_t v) { return along(u) < along(v); });
  }
  std::vector<Quad> cells;
  std::vector<Tri> faces;
  // A face (wound with the cell on its positive side) with cut nodes on the inner edge a-b fanned
  // from its corner w, in the face's winding.
  const auto fan = [&](std::uint32_t w, std::uint32_t a, std::uint32_t b, std::vector<Tri>& out) {
    const auto c = chains.find(EdgeKey{std::min(a, b), std::max(a, b)});
    if (c == chains.end()) return false;
    std::vector<std::uint32_t> run{a};
    if (a < b)
      run.insert(run.end(), c->second.begin(), c->second.end());
    else
      run.insert(run.end(), c->second.rbegin(), c->second.rend());
    run.push_back(b);
    for (std::size_t j = 0; j + 1 < run.size(); ++j) out.push_back({w, run[j], run[j + 1]});
    return true;
  };
  // A prism's faces: the envelope facet, the inner triangle's pieces, and each side cut on the
  // diagonal from its smallest id, or on the other one where `flipped` holds the side's edge.
  std::unordered_set<EdgeKey, KeyHash> flipped;
  const auto side_edge = [](const std::array<std::uint32_t, 6>& prism, std::size_t k) {
    const std::uint32_t a = prism[k], b = prism[(k + 1) % 3];
    return EdgeKey{std::min(a, b), std::max(a, b)};
  };
  const auto prism_faces = [&](const std::array<std::uint32_t, 6>& prism, unsigned flips, std::vector<Tri>& out) {
    out = {Tri{prism[0], prism[1], prism[2]}};
    const auto p = pieces.find(face_key(prism[3], prism[4], prism[5]));
    if (p == pieces.end()) return false;
    out.insert(out.end(), p->second.begin(), p->second.end());
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t A = prism[(k + 1) % 3], B = prism[k], C = prism[3 + k], D = prism[3 + (k + 1) % 3];
      const std::uint32_t least = std::min({A, B, C, D});
      const bool flip = ((flips >> k) & 1u) != 0 || flipped.contains(side_edge(prism, k));
      if ((least == A || least == C) != flip) {
        out.push_back({A, B, C});
        if (!fan(A, C, D, out)) out.push_back({A, C, D});
      } else {
        out.push_back({A, B, D});
        if (!fan(B, C, D, out)) out.push_back({B, C, D});
      }
    }
    return true;
  };
  // A point that sees every face, from the prism's middle.
  const auto apex_of = [&](const std::array<std::uint32_t, 6>& prism, std::span<const Tri> all) {
    Point3 middle{0, 0, 0};
    for (const std::uint32_t v : prism)
      for (int k = 0; k < 3; ++k) middle[k] += points[v][k] / 6.0;
    return seeing_point(points, all, middle);
  };
  // Folded prisms are coned whole. One that no point sees whole gets the other diagonal on some
  // of its sides, and the prisms across those sides are coned whole as well.
  std::unordered_map<EdgeKey, std::vector<std::uint32_t>, KeyHash> side_prisms;
  for (std::uint32_t i = 0; i < prisms.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) side_prisms[side_edge(prisms[i], k)].push_back(i);
  std::vector<std::uint8_t> whole(prisms.size(), 0);
  for (std::uint32_t i = 0; i < prisms.size(); ++i) {
    if (split_prism(prisms[i], points)) continue;
    whole[i] = 1;
    // Sides another prism flipped stay so.
    unsigned fixed = 0;
    for (std::size_t k = 0; k < 3; ++k)
      if (flipped.contains(side_edge(prisms[i], k))) fixed |= 1u << k;
    unsigned flips = 0;
    for (; flips < 8; ++flips) {
      if ((flips & fixed) != 0) continue;
      if (!prism_faces(prisms[i], flips, faces)) return std::nullopt;
      if (apex_of(prisms[i], faces)) break;
    }
    if (flips == 8) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k) {
      if (((flips >> k) & 1u) == 0) continue;
      const EdgeKey e = side_edge(prisms[i], k);
      flipped.insert(e);
      for (const std::uint32_t j : side_prisms[e]) whole[j] = 1;
    }
  }
  for (std::uint32_t i = 0; i < prisms.size(); ++i) {
    const auto& prism = prisms[i];
    const auto split = whole[i] ? std::nullopt : split_prism(prism, points);
    if (!split) {
      if (!prism_faces(prism, 0, faces)) return std::nullopt;
      const std::optional<Point3> apex = apex_of(prism, faces);
      if (!apex) return std::nullopt;
      const auto q = static_cast<std::uint32_t>(points.size());
      points.push_back(*apex);
      for (const Tri& f : faces) cells.push_back({f[0], f[1], f[2], q});
      continue;
    }
    for (const Quad& t : *split) {
      // The tetrahedron's faces, each cut where the void was, with the corner they face.
      faces.clear();
      std::vector<std::uint32_t> facing;
      bool coned = false;
      for (std::size_t i = 0; i < 4; ++i) {
        const auto& l = FACE_VERTICES[i];
        const Tri f{t[static_cast<std::size_t>(l[0])], t[static_cast<std::size_t>(l[1])],
                    t[static_cast<std::size_t>(l[2])]};
        const std::size_t before = faces.size();
        const auto p = pieces.find(face_key(f));
        if (p != pieces.end() && !(p->second.size() == 1 && face_key(p->second[0]) == face_key(f))) {
          faces.insert(faces.end(), p->second.begin(), p->second.end());
        } else {
          for (std::size_t k = 0; k < 3 && faces.size() == before; ++k)
            (void)fan(f[(k + 2) % 3], f[k], f[(k + 1) % 3], faces);
        }
        if (faces.size() == before) {
          faces.push_back(f);
        } else {
          coned = true;
        }
        facing.resize(faces.size(), t[i]);
      }
      if (!coned) {
        cells.push_back(t);
        continue;
      }
      Point3 middle{0, 0, 0};
      for (const std::uint32_t v : t)
        for (int k = 0; k < 3; ++k) middle[k] += points[v][k] / 4.0;
      const auto q = static_cast<std::uint32_t>(points.size());
      points.push_back(middle);
      for (std::size_t j = 0; j < faces.size(); ++j) {
        // Wound so that the corner it faces is on its inner side, then coned.
        Tri f = faces[j];
        const double side = orient3d(points[f[0]], points[f[1]], points[f[2]], points[facing[j]]);
        if (side == 0.0 || std::isnan(side)) return std::nullopt;
        if (side < 0.0) std::swap(f[0], f[1]);
        const Quad cell{f[0], f[1], f[2], q};
        if (!(orient3d(points[f[0]], points[f[1]], points[f[2]], middle) > 0.0)) return std::nullopt;
        cells.push_back(cell);
      }
    }
  }
  return cells;
}

// An envelope none of the attempts fits is lined with one layer of prisms grown inward, each cut
// into three tetrahedra, and the void the layer leaves (its nodes free, so cuts of it may end
// inside) is filled by the attempts, or else with cuts that stay on it, the prisms at the cuts
// coned instead; then the whole is refined and improved as one mesh. The layer is a quarter of
// the mean edge deep, else a half, else an eighth. None when no layer gives a fill.
std::optional<Filled> layer_fill(const Mesh& envelope_mesh, const tet::Envelope& env, std::optional<double> size,
                                 const CancelCheck& cancel, StageTimes* times) {
  using namespace tet;
  using namespace internal::plaster;
#ifdef PYM_TEST_HOOKS
  if (skip_layer_fill) return std::nullopt;
#endif
  // The layer's void is refined towards the envelope's own default size.
  const std::optional<double> h = size ? size : std::optional<double>(env.mean_edge_length() / env.scale);
  std::unordered_map<std::uint32_t, std::uint32_t> point_of_id;
  for (std::uint32_t i = 0; i < env.node_ids.size(); ++i) point_of_id.emplace(env.node_ids[i], i);
  std::unordered_map<FaceKey, Tri, KeyHash> outer_facet;
  for (const Tri& f : env.facets) outer_facet.emplace(face_key(f), f);
  for (const double factor : {0.25, 0.5, 0.125}) {
    try {
      double front_scale = 1.0;
      const PlasterFront front =
          internal::grow_plaster_layers(envelope_mesh, 1, std::nullopt, cancel, factor, std::nullopt, &front_scale);
      const internal::PyramidCap cap = internal::cap_quads_with_pyramids(front, front_scale);
      if (!cap.pyramids.empty() || !front.hexes.empty()) return std::nullopt;
      // Front nodes as points: the envelope's own, then the layer's.
      std::vector<Point3> points = env.points;
      std::vector<std::uint32_t> point_of(front.node_count());
      for (std::uint32_t v = 0; v < front.node_count(); ++v) {
        if (!front.layer_node[v]) {
          const auto it = point_of_id.find(front.node_ids[v]);
          if (it == point_of_id.end()) return std::nullopt;
          point_of[v] = it->second;
          continue;
        }
        point_of[v] = static_cast<std::uint32_t>(points.size());
        Point3 p = front.positions[v];
        for (double& x : p) x = x / front_scale * env.scale;
        points.push_back(p);
      }
      // Each prism as its envelope facet, wound into the material, then the layer nodes over its
      // corners.
      std::vector<std::array<std::uint32_t, 6>> prisms;
      for (const auto& prism : front.prisms) {
        const auto outer = outer_facet.find(face_key(point_of[prism[3]], point_of[prism[4]], point_of[prism[5]]));
        if (outer == outer_facet.end()) return std::nullopt;
        std::array<std::uint32_t, 6> q{};
        for (std::size_t k = 0; k < 3; ++k) {
          q[k] = outer->second[(3 - k) % 3];
          for (std::size_t j = 0; j < 3; ++j)
            if (point_of[prism[j + 3]] == q[k]) q[k + 3] = point_of[prism[j]];
        }
        prisms.push_back(q);
      }
      // The void: the layer's inner triangles, as an envelope of its own.
      Envelope core;
      core.scale = env.scale;
      std::vector<std::uint32_t> core_of(points.size(), NO_CELL);
      for (const internal::CapTriangle& t : internal::drop_paired_triangles(cap.triangles)) {
        Tri f{};
        for (std::size_t k = 0; k < 3; ++k) {
          const std::uint32_t u = point_of[static_cast<std::uint32_t>(t[k])];
          if (core_of[u] == NO_CELL) {
            core_of[u] = static_cast<std::uint32_t>(core.points.size());
            core.points.push_back(points[u]);
            core.node_ids.push_back(u);
          }
          f[k] = core_of[u];
        }
        core.facets.push_back(f);
      }
      std::vector<Quad> cells;
      if (core.facets.empty()) {
        auto lined = line_cut_void(points, prisms, core, core, {});
        if (!lined) continue;
        cells = std::move(*lined);
      } else {
        core.check_coincident_nodes();
        core.check_facets();
        core.check_edges();
        core.check_crossings();
        core.volume = core.signed_volume();
        if (!(core.volume > 0.0)) continue;
        std::optional<Error> refused;
        std::optional<Filled> inner = fill_envelope(core, h, nullptr, refused, cancel, times);
        bool kept = false;
        if (!inner) {
          try {
            inner = fit_rounds(core, h, Cuts::kept, refused, cancel, times);
          } catch (const Error& e) {
            if (e.kind() == Error::Kind::Interrupted) throw;
          }
          if (!inner) continue;
          kept = true;
        }
        // The void's points, its cut nodes and inner nodes after the lining's.
        std::vector<std::uint32_t> to_points(inner->points.size());
        for (std::size_t i = 0; i < inner->points.size(); ++i) {
          if (i < core.points.size()) {
            to_points[i] = core.node_ids[i];
            continue;
          }
          to_points[i] = static_cast<std::uint32_t>(points.size());
          points.push_back(inner->points[i]);
        }
        auto lined = line_cut_void(points, prisms, core, kept ? inner->env : core, to_points);
        if (!lined) continue;
        cells = std::move(*lined);
        for (const Quad& q : inner->cells)
          cells.push_back({to_points[q[0]], to_points[q[1]], to_points[q[2]], to_points[q[3]]});
      }
      std::optional<TetMesh> mesh = mesh_of_cells(std::move(points), cells);
      if (!mesh) continue;
      const FaceKeySet keys = env.facet_keys();
      std::vector<std::uint8_t> inside = shape_cells(*mesh, env, keys, size, cancel, times);
      if (!flat_cells_left(*mesh, inside, env, keys, cancel, times).empty()) continue;
      return checked_fill(std::move(*mesh), env, inside, times);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Interrupted) throw;
    }
  }
  return std::nullopt;
}

// Fits `env` as given; else with cuts whose nodes all end inside, then from an inner node that
// sees the whole envelope, then, when `lined` (the envelope as a mesh) is given, lined with a
// layer, then with more patient cuts. Whatever ends these attempts but an interrupt leaves the
// first attempt's refusal in `refused` and gives none.
std::optional<Filled> fill_envelope(const tet::Envelope& env, std::optional<double> size, const Mesh* lined,
                                    std::optional<Error>& refused, const CancelCheck& cancel, StageTimes* times) {
  if (auto filled = fit_rounds(env, size, Cuts::none, refused, cancel, times)) return filled;
  bool stalled = false;
  try {
    if (auto filled = fit_rounds(env, size, Cuts::inside, refused, cancel, times, 1, &stalled)) return filled;
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;
  }
  if (auto filled = kernel_fill_or_none(env, size, cancel, times)) return filled;
  if (lined)
    if (auto filled = layer_fill(*lined, env, size, cancel, times)) return filled;
  // When the cuts stopped for what was missing, they go on through a few cuts that leave more
  // missing: on faces flat only up to rounding, the count may rise before it falls.
  try {
    if (stalled)
      if (auto filled = fit_rounds(env, size, Cuts::inside, refused, cancel, times, 3)) return filled;
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;
  }
  return std::nullopt;
}

}  // namespace

Mesh triangulate_volume(const Mesh& envelope_mesh, const TriangulateVolumeOptions& options, const CancelCheck& cancel,
                        StageTimes* times) {
  using namespace tet;
  const std::optional<double> size = options.size;
  const SurfaceNodes surface_nodes = options.surface_nodes;
  if (size) {
    if (!(*size > 0)) fail("triangulate_volume: size must be > 0, got " + format_shortest(*size));
    if (!std::isfinite(*size)) fail("triangulate_volume: size must be finite, got " + format_shortest(*size));
  }
  Envelope env = timed(times ? &times->read : nullptr, [&] { return Envelope::read(envelope_mesh, cancel); });
  check_cell_estimate("triangulate_volume", env.volume, size ? *size * env.scale : env.mean_edge_length());
  const Envelope as_read = env;
  if (surface_nodes == SurfaceNodes::keep) {
    // Kept cuts end in a mesh or a failure; an envelope star-shaped from an inner node is filled
    // from it instead of failing, or else lined with a layer.
    std::optional<Error> unused;
    try {
      if (auto filled = fit_rounds(std::move(env), size, Cuts::kept, unused, cancel, times))
        return output_mesh(envelope_mesh, *filled, times);
      fail(kTwelveRounds);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Interrupted) throw;
      if (auto filled = kernel_fill_or_none(as_read, size, cancel, times))
        return output_mesh(envelope_mesh, *filled, times);
      if (auto filled = layer_fill(envelope_mesh, as_read, size, cancel, times))
        return output_mesh(envelope_mesh, *filled, times);
      throw;
    }
  }
  std::optional<Error> refused;  // the first attempt's refusal: a piece that does not fit, or a flat cell
  if (auto filled = fill_envelope(as_read, size, &envelope_mesh, refused, cancel, times))
    return output_mesh(envelope_mesh, *filled, times);
  PYM_ASSERT(refused, "triangulate_volume: the rounds ended without a result (internal error)");
  throw *refused;
}

}  // namespace pym::mesh_ops

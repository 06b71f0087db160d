/*
 * Extracts the boundary of a surface mesh as SEG2 submeshes, whole loops or pieces cut at sharp
 * corners. Cells are broken into directed edges, those whose node pair occurs once are kept, and
 * these are chained head to tail into closed loops. With an angle given, each loop is then split
 * where it turns by more than that angle. Edge order is preserved from step to step, so the result
 * follows the order of the cells.
 */
#include "meshing/border.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops {

namespace {

// A directed edge, in the order its cell lists the nodes. The direction is kept because
// trace_loops walks from tail to head.
struct Edge {
  std::uint32_t tail;
  std::uint32_t head;
};

// Drops the direction, so the edge two neighbours share gets one key: 7 to 3 and 3 to 7 both give
// 3 in the high half and 7 in the low half.
std::uint64_t key_of(const Edge& e) {
  const std::uint32_t lo = std::min(e.tail, e.head), hi = std::max(e.tail, e.head);
  return (std::uint64_t{lo} << 32) | hi;
}

// Every edge of every surface cell, in submesh, cell and edge order.
std::vector<Edge> surface_edges(const Mesh& mesh) {
  std::vector<Edge> edges;
  bool surface = false;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    const ElementType type = s->element_type();
    // Points are passed over without counting as surface, so a mesh of points alone still ends in
    // the error below.
    if (type == ElementType::POI1) continue;
    if (type != ElementType::TRI3 && type != ElementType::QUA4) {
      fail("border: only surface meshes (TRI3/QUA4) are supported, got " + std::string(element_type_name(type)));
    }
    surface = true;
    const auto conn = s->connectivity();
    const std::size_t n = s->nodes_per_cell(), base = edges.size();
    // A closed polygon has as many edges as nodes, so the connectivity size is also the edge
    // count.
    edges.resize(base + conn.size());
    par::for_ranges(s->cell_count(), par::rows_per_task(n), [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) {
        // The modulo closes the polygon: nodes a, b, c give ab, bc and ca. Each cell writes its
        // own n slots, so tasks do not collide.
        for (std::size_t i = 0; i < n; ++i) edges[base + c * n + i] = {conn[c * n + i], conn[c * n + (i + 1) % n]};
      }
    });
  }
  if (!surface) fail("border: mesh has no surface cells (TRI3/QUA4)");
  return edges;
}

// The edges whose node pair is used exactly once, in their order: (pair, edge) keys are sorted
// once and every run of one key is a boundary edge.
std::vector<Edge> boundary_edges(const std::vector<Edge>& edges) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed(edges.size());
  par::for_ranges(edges.size(), par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t e = first; e < last; ++e) keyed[e] = {key_of(edges[e]), e};
  });
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint64_t> once;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t j = i + 1;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
    // Only a run of length one counts: an edge used by two cells is interior, and one used by
    // three or more is dropped as well.
    if (j == i + 1) once.push_back(keyed[i].second);
    i = j;
  }
  // The indices were collected in key order; sorting them brings back the order in which the cells
  // produced the edges.
  std::sort(once.begin(), once.end());
  std::vector<Edge> out;
  out.reserve(once.size());
  for (const std::uint64_t e : once) out.push_back(edges[e]);
  return out;
}

// The loops traced through the successor lists (heads of each tail in discovery order).
std::vector<std::vector<std::uint32_t>> trace_loops(const std::vector<Edge>& boundary) {
  // Tails sorted by id; each with its successors, in discovery order, and a cursor.
  std::vector<std::uint32_t> tails;
  tails.reserve(boundary.size());
  for (const Edge& e : boundary) tails.push_back(e.tail);
  std::sort(tails.begin(), tails.end());
  tails.erase(std::unique(tails.begin(), tails.end()), tails.end());
  // Position of a node among the sorted tails, or -1 when no boundary edge leaves it.
  const auto slot = [&](std::uint32_t id) -> std::ptrdiff_t {
    const auto it = std::lower_bound(tails.begin(), tails.end(), id);
    return it != tails.end() && *it == id ? it - tails.begin() : -1;
  };
  // Counts are stored one place to the right, then summed. Tails with 1, 2 and 1 successors give
  // offsets 0, 1, 3, 4, so the heads of tail t lie in [offsets[t], offsets[t + 1]).
  std::vector<std::size_t> offsets(tails.size() + 1, 0);
  for (const Edge& e : boundary) ++offsets[static_cast<std::size_t>(slot(e.tail)) + 1];
  for (std::size_t t = 0; t < tails.size(); ++t) offsets[t + 1] += offsets[t];
  std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
  std::vector<std::uint32_t> heads(boundary.size());
  for (const Edge& e : boundary) heads[cursor[static_cast<std::size_t>(slot(e.tail))]++] = e.head;
  // Filling the heads moved each cursor to the end of its range; the walk below needs them back at
  // the start.
  std::copy(offsets.begin(), offsets.end() - 1, cursor.begin());

  std::vector<std::vector<std::uint32_t>> loops;
  for (const Edge& e : boundary) {
    const auto t = static_cast<std::size_t>(slot(e.tail));
    // All edges leaving this node already belong to earlier loops. Where two loops touch at a
    // node, the second successor is still unused and starts a loop of its own.
    if (cursor[t] == offsets[t + 1]) continue;
    std::vector<std::uint32_t> loop;
    std::uint32_t current = e.tail;
    for (;;) {
      loop.push_back(current);
      const std::ptrdiff_t s = slot(current);
      // The walk came to a node with no unused edge out, for instance where neighbouring cells run
      // in opposite directions.
      if (s < 0 || cursor[static_cast<std::size_t>(s)] == offsets[static_cast<std::size_t>(s) + 1]) {
        fail("border: boundary is not a closed loop (open or non-manifold at node " + std::to_string(current) + ")");
      }
      // Each step uses up one edge for good, so the walk must end. The start node is not repeated
      // at the end of the loop.
      const std::uint32_t next = heads[cursor[static_cast<std::size_t>(s)]++];
      if (next == e.tail) break;
      current = next;
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

// The positions j of a loop where the boundary turns by more than the limit (Coords read-locked).
std::vector<std::size_t> corners_of(const Coords& coords, const std::vector<std::uint32_t>& loop, double cos_limit) {
  const std::size_t n = loop.size(), dim = coords.dim();
  std::vector<std::size_t> corners;
  for (std::size_t j = 0; j < n; ++j) {
    // Adding n before subtracting keeps the unsigned index from wrapping at j = 0.
    const std::uint32_t ids[3] = {loop[(j + n - 1) % n], loop[j], loop[(j + 1) % n]};
    // Each looked up in turn: the first dead one is reported.
    const auto prev = coords.position(ids[0]), cur = coords.position(ids[1]), next = coords.position(ids[2]);
    double dot = 0.0, n1 = 0.0, n2 = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
      const double d1 = cur[k] - prev[k], d2 = next[k] - cur[k];
      dot += d1 * d2;
      n1 += d1 * d1;
      n2 += d2 * d2;
    }
    // Coinciding neighbours give a segment without direction, so no angle exists and the node is
    // not a corner.
    if (n1 == 0.0 || n2 == 0.0) continue;
    const double c = std::clamp(dot / (std::sqrt(n2) * std::sqrt(n1)), -1.0, 1.0);
    // The cosine falls as the angle grows, so a sharper turn means a smaller value. With a limit
    // of 30 degrees (about 0.866), the corner of a square has cosine 0 and is kept.
    if (cos_limit > c) corners.push_back(j);
  }
  return corners;
}

}  // namespace

Mesh border(const Mesh& mesh, std::optional<double> angle_deg) {
  const CoordsHandle coords = mesh.coords();
  const std::vector<std::vector<std::uint32_t>> loops = trace_loops(boundary_edges(surface_edges(mesh)));
  // Each piece: its node sequence and whether it closes on itself.
  std::vector<std::pair<std::vector<std::uint32_t>, bool>> pieces;
  if (!angle_deg) {
    for (const auto& loop : loops) pieces.emplace_back(loop, true);
  } else {
    const double cos_limit = std::cos(*angle_deg * 0.017453292519943295);
    // The lock covers the corner search only and ends with this block, before any submesh is
    // created.
    const auto c = coords.read();
    for (const auto& loop : loops) {
      const std::vector<std::size_t> corners = corners_of(*c, loop, cos_limit);
      if (corners.empty()) {
        pieces.emplace_back(loop, true);
        continue;
      }
      const std::size_t n = loop.size(), k = corners.size();
      for (std::size_t i = 0; i < k; ++i) {
        const std::size_t from = corners[i], to = corners[(i + 1) % k];
        // Going past the end of the loop adds n: with n = 8, from 6 to 1 takes 3 steps through 6,
        // 7, 0, 1. A single corner has from equal to to and gives n steps, once round the loop
        // with that corner at both ends.
        const std::size_t steps = to > from ? to - from : to + n - from;
        std::vector<std::uint32_t> arete;
        // Both end corners are included, so neighbouring pieces share the corner node.
        for (std::size_t t = 0; t <= steps; ++t) arete.push_back(loop[(from + t) % n]);
        pieces.emplace_back(std::move(arete), false);
      }
    }
  }
  Mesh result;
  for (const auto& [nodes, closed] : pieces) {
    // A closed piece of 4 nodes gives 4 segments, the last leading back to the first node; an open
    // one gives 3, and the modulo below then never wraps.
    const std::size_t m = nodes.size(), cells = closed ? m : m - 1;
    std::vector<std::uint32_t> conn;
    conn.reserve(2 * cells);
    for (std::size_t j = 0; j < cells; ++j) {
      conn.push_back(nodes[j]);
      conn.push_back(nodes[(j + 1) % m]);
    }
    result.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::SEG2, std::move(conn))));
  }
  return result;
}

}  // namespace pym::mesh_ops

#include "meshing/improve/improve.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/error.hpp"
#include "meshing/move_nodes.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/quad_mesh/cleanup.hpp"
#include "meshing/quad_mesh/smooth.hpp"

namespace pym::mesh_ops {

namespace {

struct RawCells {
  ElementType type;
  std::vector<std::uint32_t> conn;
};

// The cell's area with the sign of its winding, from its first corner: the coordinates' offset
// does not swamp it (a triangle's sign is exact).
double winding(std::span<const Point2> p) {
  const double a = orient2d(p[0], p[1], p[2]);
  return p.size() == 4 ? a + orient2d(p[0], p[2], p[3]) : a;
}

// The TRI3 and QUA4 cells of the mesh, each submesh read under its own lock; POI1 and SEG2 cells
// are passed over, any other kind refused.
std::vector<RawCells> read_surface_cells(const Mesh& mesh, const std::string& op) {
  std::vector<RawCells> raw;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    const ElementType t = s->element_type();
    if (t == ElementType::POI1 || t == ElementType::SEG2) continue;
    if (t != ElementType::TRI3 && t != ElementType::QUA4)
      fail(op + ": only TRI3 and QUA4 cells can be improved, got " + std::string(element_type_name(t)));
    raw.push_back({t, std::vector<std::uint32_t>(s->connectivity().begin(), s->connectivity().end())});
  }
  return raw;
}

// The cells on local node numbers (by first use), each turned counterclockwise; whether more
// cells were turned than kept marks the mesh mirrored. Local numbers come from a table over the
// Coords' ids unless it is far larger than the cells. The positions are read in one hold of the
// Coords lock, the numbering and the cells polled for an interrupt outside it.
void add_cells(WorkingMesh& w, std::span<const RawCells> raw, const std::string& op, const CancelCheck& check) {
  constexpr std::size_t kPoll = 65536;
  std::size_t corners = 0;
  for (const RawCells& r : raw) corners += r.conn.size();
  constexpr std::uint32_t kUnseen = UINT32_MAX;
  std::vector<std::uint32_t> dense;
  std::unordered_map<std::uint32_t, std::uint32_t> sparse;
  const std::size_t capacity = w.coords.read()->capacity();
  if (capacity <= 4 * corners + 1024) dense.assign(capacity, kUnseen);
  std::vector<std::vector<std::uint32_t>> local(raw.size());
  std::size_t seen = 0;
  for (std::size_t r = 0; r < raw.size(); ++r) {
    const std::size_t width = raw[r].type == ElementType::QUA4 ? 4 : 3;
    const std::span<const std::uint32_t> conn(raw[r].conn.data(), raw[r].conn.size() - raw[r].conn.size() % width);
    local[r].reserve(conn.size());
    for (const std::uint32_t id : conn) {
      if (++seen % kPoll == 0) check();
      std::uint32_t& at = id < dense.size() ? dense[id] : sparse.try_emplace(id, kUnseen).first->second;
      if (at == kUnseen) {
        at = static_cast<std::uint32_t>(w.node_ids.size());
        w.node_ids.push_back(id);
      }
      local[r].push_back(at);
    }
  }
  {
    const auto c = w.coords.read();
    w.positions.reserve(w.node_ids.size());
    for (const std::uint32_t id : w.node_ids) {
      const auto p = c->position(id);  // "node <id> not found or collected"
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
        fail(op + ": node " + std::to_string(id) + " has a non-finite coordinate");
      w.positions.push_back({p[0], p[1]});
    }
  }
  w.interior.assign(w.node_ids.size(), 1);
  std::size_t flipped = 0, kept = 0;
  for (std::size_t r = 0; r < raw.size(); ++r) {
    const std::size_t width = raw[r].type == ElementType::QUA4 ? 4 : 3;
    std::array<std::uint32_t, 4> cell{};
    std::array<Point2, 4> p{};
    for (std::size_t k = 0; k + width <= local[r].size(); k += width) {
      if ((k / width + 1) % kPoll == 0) check();
      for (std::size_t i = 0; i < width; ++i) {
        cell[i] = local[r][k + i];
        p[i] = w.positions[cell[i]];
      }
      const bool reverse = winding(std::span<const Point2>(p.data(), width)) < 0.0;
      if (reverse) std::reverse(cell.begin(), cell.begin() + static_cast<std::ptrdiff_t>(width));
      ++(reverse ? flipped : kept);
      if (width == 4) {
        w.quads.push_back({cell[0], cell[1], cell[2], cell[3]});
      } else {
        w.triangles.push_back({cell[0], cell[1], cell[2]});
      }
    }
  }
  w.mirrored = flipped > kept;
}

// The ends of the edges of one cell are on the boundary. The edges are grouped by their lower
// node (a counting sort), each group sorted alone, so the caller's check runs between groups.
void mark_boundary(WorkingMesh& w, const CancelCheck& check) {
  constexpr std::size_t kPoll = 65536;
  const std::size_t n = w.positions.size();
  std::vector<std::uint32_t> start(n + 1, 0);
  const auto each_edge = [&](auto&& f) {
    const auto cell_edges = [&](std::span<const std::uint32_t> cell) {
      for (std::size_t k = 0; k < cell.size(); ++k) {
        const std::uint32_t a = cell[k], b = cell[(k + 1) % cell.size()];
        f(std::min(a, b), std::max(a, b));
      }
    };
    std::size_t cells = 0;
    for (const auto& q : w.quads) {
      if (++cells % kPoll == 0) check();
      cell_edges(q);
    }
    for (const auto& t : w.triangles) {
      if (++cells % kPoll == 0) check();
      cell_edges(t);
    }
  };
  each_edge([&](std::uint32_t lo, std::uint32_t) { ++start[lo + 1]; });
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1), upper(start[n]);
  each_edge([&](std::uint32_t lo, std::uint32_t hi) { upper[fill[lo]++] = hi; });
  for (std::size_t lo = 0; lo < n; ++lo) {
    if ((lo + 1) % kPoll == 0) check();
    const auto first = upper.begin() + start[lo], last = upper.begin() + start[lo + 1];
    std::sort(first, last);
    for (auto i = first, j = first; i != last; i = j) {
      while (j != last && *j == *i) ++j;
      if (j - i != 1) continue;
      w.interior[lo] = 0;
      w.interior[*i] = 0;
    }
  }
}

}  // namespace

WorkingMesh import_working_mesh(const Mesh& mesh, const std::string& op, const CancelCheck& check) {
  WorkingMesh w;
  w.coords = mesh.coords();
  const std::size_t dim = w.coords.read()->dim();
  if (dim != 2) fail(op + ": only 2-D surface meshes are supported, got dim=" + std::to_string(dim));
  // The submeshes are read first, each under its own lock; positions under the Coords lock after.
  const std::vector<RawCells> raw = read_surface_cells(mesh, op);
  check();
  add_cells(w, raw, op, check);
  w.start_positions = w.positions;
  if (w.quads.empty() && w.triangles.empty()) fail(op + ": mesh has no surface cells (TRI3/QUA4)");
  check();
  mark_boundary(w, check);
  return w;
}

Mesh build_output_mesh(const WorkingMesh& w, std::span<const std::uint32_t> ids, const std::string& op) {
  const auto write = [&](const auto& cells) {
    std::vector<std::uint32_t> conn;
    conn.reserve(cells.size() * (cells.empty() ? 0 : cells[0].size()));
    for (const auto& cell : cells) {
      const std::size_t n = cell.size();
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = cell[w.mirrored ? n - 1 - i : i];
        PYM_ASSERT(v < ids.size(), "improve: local node out of range");
        conn.push_back(ids[v]);
      }
    }
    return conn;
  };
  Mesh out;
  if (!w.quads.empty())
    out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(w.coords, ElementType::QUA4, write(w.quads))));
  if (!w.triangles.empty())
    out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(w.coords, ElementType::TRI3, write(w.triangles))));
  if (out.empty()) fail(op + ": produced no cell");
  return out;
}

Mesh export_working_mesh(const WorkingMesh& w, const std::string& op) {
  std::vector<std::uint32_t> ids = w.node_ids;
  std::vector<double> xy;
  std::vector<std::uint32_t> moved;
  for (std::size_t i = 0; i < w.positions.size(); ++i) {
    const Point2& p = w.positions[i];
    const Point2& s = w.start_positions[i];
    if (w.interior[i] == 1 && !(p[0] == s[0] && p[1] == s[1])) {
      xy.push_back(p[0]);
      xy.push_back(p[1]);
      moved.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (moved.empty()) return build_output_mesh(w, ids, op);
  NewNodes nodes(w.coords, xy);
  for (std::size_t j = 0; j < moved.size(); ++j) ids[moved[j]] = nodes.first() + static_cast<std::uint32_t>(j);
  Mesh out = build_output_mesh(w, ids, op);
  nodes.release();
  return out;
}

Mesh write_back_in_place(const WorkingMesh& w, const Mesh& mesh) {
  std::vector<std::uint32_t> ids;
  std::vector<double> rows;
  for (std::size_t i = 0; i < w.positions.size(); ++i) {
    if (w.interior[i] != 1) continue;
    ids.push_back(w.node_ids[i]);
    rows.push_back(w.positions[i][0]);
    rows.push_back(w.positions[i][1]);
  }
  // Every node checked before any is written.
  set_positions(w.coords, ids, rows);
  return mesh.sub_range(0, mesh.size());
}

Mesh export_same_nodes(const WorkingMesh& w, const std::string& op) { return build_output_mesh(w, w.node_ids, op); }

Mesh regularize(const Mesh& mesh, std::uint64_t sweeps, bool angular, bool in_place, const CancelCheck& check) {
  WorkingMesh w = import_working_mesh(mesh, "regularize", check);
  if (std::none_of(w.interior.begin(), w.interior.end(), [](std::uint8_t f) { return f != 0; }))
    fail("regularize: every node is on the boundary \u2014 there is nothing to move. A mesh one cell deep has no "
         "interior; refine it first.");
  const paving::NodeRings rings = paving::build_node_rings(w.quads, w.triangles, w.positions.size(), check);
  paving::smooth_interior_nodes(w.positions, w.quads, w.triangles, w.interior, rings,
                                static_cast<std::size_t>(std::min<std::uint64_t>(sweeps, SIZE_MAX)), angular, check);
  if (in_place) return write_back_in_place(w, mesh);
  return export_working_mesh(w, "regularize");
}

Mesh cleanup(const Mesh& mesh, const CancelCheck& check) {
  WorkingMesh w = import_working_mesh(mesh, "cleanup", check);
  paving::run_cleanup_passes(w.positions, w.interior, w.quads, w.triangles, check);
  return export_working_mesh(w, "cleanup");
}

}  // namespace pym::mesh_ops

// TetMesh::replace_cells: the one way cells change. Face maps are sorted scratch arrays keyed
// by FaceKey, reused between calls.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"
#include "ops/mesh/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::tet {
namespace {

// True when the face (a, b, c) turns the same way as its key read in ascending order.
bool ascending_winding(const Tri& t) {
  // Rotate so that the smallest id comes first; the winding is ascending when the next is smaller.
  const std::size_t m = t[0] < t[1] ? (t[0] < t[2] ? 0 : 2) : (t[1] < t[2] ? 1 : 2);
  return t[(m + 1) % 3] < t[(m + 2) % 3];
}

}  // namespace

std::vector<std::uint32_t> TetMesh::replace_cells(std::span<const std::uint32_t> old, std::span<const Quad> fresh,
                                                  std::string_view label, bool allow_hull_change) {
  const auto what = [&] { return "triangulate_volume: replacing " + std::string(label); };
  for (const Quad& q : fresh)
    if (!(cell_orient(q) > 0.0)) fail(what() + " would create an inverted or flat tetrahedron (internal error)");

  // Old boundary: faces of old cells whose neighbour is not old, with that neighbour.
  new_visit();
  for (const std::uint32_t c : old) {
    PYM_ASSERT(live(c), "replace_cells: an old cell is not live");
    PYM_ASSERT(first_visit(c), "replace_cells: an old cell is listed twice");
  }
  old_faces_.clear();
  for (const std::uint32_t c : old)
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t n = cells[c].neighbors[static_cast<std::size_t>(j)];
      if (n != NO_CELL && n < visits_.size() && visits_[n] == visit_) continue;
      old_faces_.push_back({face_key(face_vertices(c, j)), n, static_cast<std::uint32_t>(old_faces_.size())});
    }
  // Sorted by key, a later store for the same key winning.
  std::sort(old_faces_.begin(), old_faces_.end(), [](const FaceEntry& a, const FaceEntry& b) {
    return a.key != b.key ? a.key < b.key : a.face > b.face;
  });
  old_faces_.erase(std::unique(old_faces_.begin(), old_faces_.end(),
                               [](const FaceEntry& a, const FaceEntry& b) { return a.key == b.key; }),
                   old_faces_.end());
  const auto on_old = [&](const FaceKey& k) -> const FaceEntry* {
    const auto it = std::lower_bound(old_faces_.begin(), old_faces_.end(), k,
                                     [](const FaceEntry& e, const FaceKey& key) { return e.key < key; });
    return it != old_faces_.end() && it->key == k ? &*it : nullptr;
  };

  // Faces of the new cells, grouped by key.
  new_faces_.clear();
  for (std::uint32_t q = 0; q < fresh.size(); ++q)
    for (std::uint32_t j = 0; j < 4; ++j) {
      const auto& l = FACE_VERTICES[j];
      const Quad& v = fresh[q];
      new_faces_.push_back({face_key(v[l[0]], v[l[1]], v[l[2]]), q, j});
    }
  std::sort(new_faces_.begin(), new_faces_.end(), [](const FaceEntry& a, const FaceEntry& b) {
    return a.key != b.key ? a.key < b.key : (a.cell != b.cell ? a.cell < b.cell : a.face < b.face);
  });
  const auto winding = [&](const FaceEntry& e) {
    const auto& l = FACE_VERTICES[e.face];
    const Quad& v = fresh[e.cell];
    return ascending_winding({v[l[0]], v[l[1]], v[l[2]]});
  };

  // Unmatched faces: a new boundary face off the old boundary (a hull change), and, never
  // accepted, a face of more than two new cells, of two with one winding or of two on the old
  // boundary (overlapping cells), and an old face with an outside cell that no new cell has.
  std::size_t hull = 0, overlap = 0, vanished = 0;
  for (std::size_t i = 0; i < new_faces_.size();) {
    std::size_t r = i + 1;
    while (r < new_faces_.size() && new_faces_[r].key == new_faces_[i].key) ++r;
    const bool outer = on_old(new_faces_[i].key) != nullptr;
    if (r - i == 1) {
      if (!outer) ++hull;
    } else if (r - i > 2 || outer || winding(new_faces_[i]) == winding(new_faces_[i + 1])) {
      overlap += r - i;
    }
    i = r;
  }
  bool hull_vanished_only = true;
  for (const FaceEntry& e : old_faces_) {
    const auto it = std::lower_bound(new_faces_.begin(), new_faces_.end(), e.key,
                                     [](const FaceEntry& f, const FaceKey& key) { return f.key < key; });
    if (it != new_faces_.end() && it->key == e.key) continue;
    if (e.cell != NO_CELL) {
      ++vanished;
      hull_vanished_only = false;
    }
  }
  const std::size_t unmatched = hull + overlap + vanished;
  if (unmatched > 0) {
    bool accept = allow_hull_change && overlap == 0 && hull_vanished_only;
    if (accept) {
      double v_old = -0.0, v_new = -0.0;
      for (const std::uint32_t c : old) v_old += cell_orient(cells[c].vertices);
      for (const Quad& q : fresh) v_new += cell_orient(q);
      accept = std::fabs(v_new - v_old) <= 1e-9 * std::max(std::fabs(v_old), std::fabs(v_new));
    }
    if (!accept)
      fail(what() + " would leave " + std::to_string(unmatched) +
           " unmatched face(s) — the new cells do not tile the same region (internal error)");
  }

  // Changes.
  touched_.clear();
  for (const std::uint32_t c : old) touched_.insert(touched_.end(), cells[c].vertices.begin(), cells[c].vertices.end());
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  for (const std::uint32_t c : old) {
    cells[c].dead = true;
    free_cells.push_back(c);
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(fresh.size());
  for (const Quad& q : fresh) ids.push_back(alloc_cell(q));

  for (std::size_t i = 0; i < new_faces_.size();) {
    const FaceEntry& a = new_faces_[i];
    if (i + 1 < new_faces_.size() && new_faces_[i + 1].key == a.key) {
      const FaceEntry& b = new_faces_[i + 1];
      cells[ids[a.cell]].neighbors[a.face] = ids[b.cell];
      cells[ids[b.cell]].neighbors[b.face] = ids[a.cell];
      i += 2;
      continue;
    }
    if (const FaceEntry* e = on_old(a.key)) {
      const std::uint32_t o = e->cell;
      cells[ids[a.cell]].neighbors[a.face] = o;
      if (o != NO_CELL) {
        const auto f = face_index(o, a.key);
        PYM_ASSERT(f.has_value(), "replace_cells: an outside cell lacks its shared face");
        cells[o].neighbors[static_cast<std::size_t>(*f)] = ids[a.cell];
      }
    }
    ++i;
  }

  // Vertices the new cells no longer hold get a hint from an outside cell when one holds them.
  for (const std::uint32_t w : touched_) {
    if (w >= vertex_cell.size()) continue;
    const std::uint32_t h = vertex_cell[w];
    if (live(h) && cells[h].holds(w)) continue;
    for (const FaceEntry& e : old_faces_)
      if (e.cell != NO_CELL && live(e.cell) && cells[e.cell].holds(w)) {
        vertex_cell[w] = e.cell;
        break;
      }
  }
  return ids;
}

}  // namespace pym::mesh_ops::tet

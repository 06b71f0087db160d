// TetMesh::replace_cells: the one way cells change. Face maps are scratch hash tables keyed by
// FaceKey, reused between calls.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::internal::tet {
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
  collect_old_boundary(old);
  group_new_faces(fresh);
  const UnmatchedFaces u = unmatched_faces(fresh);
  const std::size_t unmatched = u.hull + u.overlap + u.vanished;
  if (unmatched > 0) {
    const bool accept = allow_hull_change && u.overlap == 0 && u.vanished == 0 && same_volume(old, fresh);
    if (!accept)
      fail(what() + " would leave " + std::to_string(unmatched) +
           " unmatched face(s) — the new cells do not tile the same region (internal error)");
  }
  std::vector<std::uint32_t> ids = swap_cells(old, fresh);
  link_new_cells(ids);
  rehint_vertices();
  return ids;
}

std::vector<std::uint32_t> TetMesh::replace_by_cone(std::span<const std::uint32_t> cavity, std::uint32_t apex,
                                                    std::string_view label) {
  cone_.clear();
  cone_outside_.clear();
  cone_edges_.clear();
  for (const std::uint32_t c : cavity)
    for (int f = 0; f < 4; ++f) {
      const std::uint32_t n = cells[c].neighbors[static_cast<std::size_t>(f)];
      if (marked(n)) continue;
      const Tri t = face_vertices(c, f);
      const auto k = static_cast<std::uint32_t>(cone_.size());
      cone_.push_back({t[0], t[2], t[1], apex});
      cone_outside_.push_back(n);
      // Face j of the new cell is opposite its corner j: 0 holds edge t1 t2, 1 holds t0 t1, 2 holds t2 t0.
      const auto edge = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; };
      cone_edges_.push_back({edge(t[0], t[1]), k, 1});
      cone_edges_.push_back({edge(t[1], t[2]), k, 0});
      cone_edges_.push_back({edge(t[2], t[0]), k, 2});
    }
  const auto general = [&] { return replace_cells(cavity, cone_, label, false); };
  for (const Quad& q : cone_)
    if (!(cell_orient(q) > 0.0)) return general();
  // Sorted by edge and by reversed edge, the two lists pair each edge with its reverse when every
  // directed edge is there once and its reverse too.
  const std::size_t n = cone_edges_.size();
  cone_back_.clear();
  for (const ConeEdge& e : cone_edges_) cone_back_.push_back({(e.edge << 32) | (e.edge >> 32), e.cell, e.face});
  const auto by_edge = [](const ConeEdge& a, const ConeEdge& b) { return a.edge < b.edge; };
  std::sort(cone_edges_.begin(), cone_edges_.end(), by_edge);
  std::sort(cone_back_.begin(), cone_back_.end(), by_edge);
  for (std::size_t i = 0; i < n; ++i)
    if ((i > 0 && cone_edges_[i].edge == cone_edges_[i - 1].edge) || cone_back_[i].edge != cone_edges_[i].edge)
      return general();
  // Every corner of the cavity stays on its boundary, and the apex is new to it.
  if (++cone_generation_ == 0) {
    std::fill(cone_marks_.begin(), cone_marks_.end(), 0);
    cone_generation_ = 1;
  }
  for (const ConeEdge& e : cone_edges_) {
    const auto w = static_cast<std::uint32_t>(e.edge >> 32);
    if (w >= cone_marks_.size()) cone_marks_.resize(std::size_t{w} + 1, 0);
    cone_marks_[w] = cone_generation_;
  }
  for (const std::uint32_t c : cavity)
    for (const std::uint32_t w : cells[c].vertices)
      if (w == apex || w >= cone_marks_.size() || cone_marks_[w] != cone_generation_) return general();
  // The checks of replace_cells pass: the cone's faces through the apex pair up with opposite
  // windings, its other faces are the old boundary's, and no vertex loses its cells.
  for (const std::uint32_t c : cavity) PYM_ASSERT(live(c), "replace_cells: an old cell is not live");
  std::vector<std::uint32_t> ids = swap_cells(cavity, cone_);
  for (std::size_t i = 0; i < n; ++i) {
    const ConeEdge& e = cone_edges_[i];
    note_cell(ids[e.cell]);
    cells[ids[e.cell]].neighbors[e.face] = ids[cone_back_[i].cell];
  }
  for (std::uint32_t k = 0; k < cone_.size(); ++k) {
    const std::uint32_t o = cone_outside_[k];
    note_cell(ids[k]);
    cells[ids[k]].neighbors[3] = o;
    if (o == NO_CELL) continue;
    const Quad& q = cone_[k];
    const auto f = face_index(o, face_key(q[0], q[1], q[2]));
    PYM_ASSERT(f.has_value(), "replace_cells: an outside cell lacks its shared face");
    note_cell(o);
    cells[o].neighbors[static_cast<std::size_t>(*f)] = ids[k];
  }
  return ids;
}

// Old boundary: faces of old cells whose neighbour is not old, with that neighbour; a later
// store for the same key wins (the earlier entry is marked superseded).
void TetMesh::collect_old_boundary(std::span<const std::uint32_t> old) {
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
      old_faces_.push_back({face_key(face_vertices(c, j)), n, 0});
    }
  FaceTable& on_old = old_table_;
  on_old.reset(old_faces_.size());
  for (std::uint32_t i = 0; i < old_faces_.size(); ++i) {
    std::uint32_t& slot = on_old.slot(old_faces_, old_faces_[i].key);
    if (slot != FaceTable::kEmpty) old_faces_[slot].face = kSuperseded;
    slot = i;
  }
}

// Faces of the new cells, grouped by key; a group lists its first two faces in (cell, face)
// order, which is the order they are made in.
void TetMesh::group_new_faces(std::span<const Quad> fresh) {
  new_faces_.clear();
  groups_.clear();
  FaceTable& by_key = new_table_;
  by_key.reset(4 * fresh.size());
  for (std::uint32_t q = 0; q < fresh.size(); ++q)
    for (std::uint32_t j = 0; j < 4; ++j) {
      const auto& l = FACE_VERTICES[j];
      const Quad& v = fresh[q];
      new_faces_.push_back({face_key(v[l[0]], v[l[1]], v[l[2]]), q, j});
      const auto e = static_cast<std::uint32_t>(new_faces_.size() - 1);
      std::uint32_t& slot = by_key.slot(new_faces_, new_faces_[e].key);
      if (slot == FaceTable::kEmpty) {
        slot = e;
        groups_.push_back({e, FaceTable::kEmpty, 1});
        new_faces_[e].group = static_cast<std::uint32_t>(groups_.size() - 1);
      } else {
        FaceGroup& g = groups_[new_faces_[slot].group];
        if (g.count++ == 1) g.second = e;
      }
    }
}

// The old boundary face with key k, or none.
const TetMesh::FaceEntry* TetMesh::outside_of(const FaceKey& k) const {
  const std::uint32_t i = old_table_.find(old_faces_, k);
  return i == FaceTable::kEmpty ? nullptr : &old_faces_[i];
}

// Unmatched faces: a new boundary face off the old boundary (a hull change), and, never
// accepted, a face of more than two new cells, of two with one winding or of two on the old
// boundary (overlapping cells), and an old face with an outside cell that no new cell has.
TetMesh::UnmatchedFaces TetMesh::unmatched_faces(std::span<const Quad> fresh) const {
  const auto winding = [&](const FaceEntry& e) {
    const auto& l = FACE_VERTICES[e.face];
    const Quad& v = fresh[e.cell];
    return ascending_winding({v[l[0]], v[l[1]], v[l[2]]});
  };
  UnmatchedFaces u;
  for (const FaceGroup& g : groups_) {
    const bool outer = outside_of(new_faces_[g.first].key) != nullptr;
    if (g.count == 1) {
      if (!outer) ++u.hull;
    } else if (g.count > 2 || outer || winding(new_faces_[g.first]) == winding(new_faces_[g.second])) {
      u.overlap += g.count;
    }
  }
  for (const FaceEntry& e : old_faces_) {
    if (e.face == kSuperseded || new_table_.find(new_faces_, e.key) != FaceTable::kEmpty) continue;
    if (e.cell != NO_CELL) ++u.vanished;
  }
  return u;
}

// Whether the new cells hold the old cells' volume, to a relative 1e-9 (a hull change).
bool TetMesh::same_volume(std::span<const std::uint32_t> old, std::span<const Quad> fresh) const {
  double v_old = -0.0, v_new = -0.0;
  for (const std::uint32_t c : old) v_old += cell_orient(cells[c].vertices);
  for (const Quad& q : fresh) v_new += cell_orient(q);
  return std::fabs(v_new - v_old) <= 1e-9 * std::max(std::fabs(v_old), std::fabs(v_new));
}

// The old cells freed (their vertices kept in touched_), the new ones made; their ids.
std::vector<std::uint32_t> TetMesh::swap_cells(std::span<const std::uint32_t> old, std::span<const Quad> fresh) {
  touched_.clear();
  for (const std::uint32_t c : old) touched_.insert(touched_.end(), cells[c].vertices.begin(), cells[c].vertices.end());
  for (const std::uint32_t c : old) {
    note_cell(c);
    cells[c].dead = true;
    free_cells.push_back(c);
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(fresh.size());
  for (const Quad& q : fresh) ids.push_back(alloc_cell(q));
  return ids;
}

// Every group has one or two faces here; each link is written once, so the order is free.
void TetMesh::link_new_cells(std::span<const std::uint32_t> ids) {
  for (const FaceGroup& g : groups_) {
    const FaceEntry& a = new_faces_[g.first];
    if (g.count == 2) {
      const FaceEntry& b = new_faces_[g.second];
      note_cell(ids[a.cell]);
      note_cell(ids[b.cell]);
      cells[ids[a.cell]].neighbors[a.face] = ids[b.cell];
      cells[ids[b.cell]].neighbors[b.face] = ids[a.cell];
      continue;
    }
    if (const FaceEntry* e = outside_of(a.key)) {
      const std::uint32_t o = e->cell;
      note_cell(ids[a.cell]);
      cells[ids[a.cell]].neighbors[a.face] = o;
      if (o != NO_CELL) {
        const auto f = face_index(o, a.key);
        PYM_ASSERT(f.has_value(), "replace_cells: an outside cell lacks its shared face");
        note_cell(o);
        cells[o].neighbors[static_cast<std::size_t>(*f)] = ids[a.cell];
      }
    }
  }
}

// Vertices the new cells no longer hold get a hint from an outside cell when one holds them:
// the first in the order of the old boundary's keys. Each repair writes its own vertex only,
// so the vertices may come in any order and more than once.
void TetMesh::rehint_vertices() {
  bool ordered = false;
  for (const std::uint32_t w : touched_) {
    if (w >= vertex_cell.size()) continue;
    const std::uint32_t h = vertex_cell[w];
    if (live(h) && cells[h].holds(w)) continue;
    if (!ordered) {
      std::erase_if(old_faces_, [](const FaceEntry& e) { return e.face == kSuperseded; });
      std::sort(old_faces_.begin(), old_faces_.end(),
                [](const FaceEntry& a, const FaceEntry& b) { return key_less(a.key, b.key); });
      ordered = true;
    }
    for (const FaceEntry& e : old_faces_)
      if (e.cell != NO_CELL && live(e.cell) && cells[e.cell].holds(w)) {
        note_hint(w);
        vertex_cell[w] = e.cell;
        break;
      }
  }
}

}  // namespace pym::mesh_ops::internal::tet

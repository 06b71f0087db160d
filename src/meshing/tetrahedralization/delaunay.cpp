/*
 * Keeps the mesh's cell slots, walks their adjacency and checks their invariants, and lets a
 * TetWatch undo changes. Code that changes a slot or a vertex hint first calls note_cell or
 * note_hint, which hand the old value to the watch, so it can later compare, list or restore
 * without scanning the mesh. Queries around a vertex start at its vertex_cell hint and spread
 * across neighbour links; has_edge and edge_shell build on that walk. Visits and stamps are
 * separate mark generations, so a star query leaves a stamped cavity marked. validate runs
 * check_cell over all slots in parallel.
 */
#include "meshing/tetrahedralization/delaunay.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops::internal::tet {

double TetMesh::cell_orient(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
  PYM_ASSERT(a < points.size() && b < points.size() && c < points.size() && d < points.size(),
             "TetMesh: vertex id out of range");
  return orient3d(points[a], points[b], points[c], points[d]);
}

// The caller must link the cell afterwards, since its neighbours start as NO_CELL even where other
// cells share its faces.
std::uint32_t TetMesh::alloc_cell(const Quad& v) {
  std::uint32_t c;
  if (!free_cells.empty()) {
    c = free_cells.back();
    free_cells.pop_back();
    // The watch must copy the slot before the lines below overwrite it. A slot appended at the end
    // needs no note, because the watch notices the changed slot count.
    note_cell(c);
    TetCell& cell = cells[c];
    cell.vertices = v;
    cell.neighbors = {NO_CELL, NO_CELL, NO_CELL, NO_CELL};
    cell.dead = false;
  } else {
    PYM_ASSERT(cells.size() < NO_CELL, "TetMesh: too many cells");
    c = static_cast<std::uint32_t>(cells.size());
    cells.push_back(TetCell{v, {NO_CELL, NO_CELL, NO_CELL, NO_CELL}, false});
    stamps.push_back(0);
  }
  for (const std::uint32_t w : v) {
    // Ids skipped over get no hint: with 6 hints, w = 9 grows the array to 10 and leaves 6 to 8 at
    // NO_CELL.
    if (w >= vertex_cell.size()) vertex_cell.resize(std::size_t{w} + 1, NO_CELL);
    note_hint(w);
    vertex_cell[w] = c;
    if (w >= vertex_changes.size()) vertex_changes.resize(std::size_t{w} + 1, 0);
    ++vertex_changes[w];
  }
  return c;
}

void TetWatch::begin(TetMesh& mesh) {
  stop();
  mesh_ = &mesh;
  mesh.watched.by = this;
  cells_ = mesh.cells.size();
  hints_ = mesh.vertex_cell.size();
  // The free list is copied whole because the order in which slots are reused is part of the state
  // to compare and restore.
  free_ = mesh.free_cells;
  cells_before_.clear();
  hints_before_.clear();
}

void TetWatch::stop() {
  // Another watch may have taken over the mesh through its own begin(), and its registration must
  // survive this stop.
  if (mesh_ && mesh_->watched.by == this) mesh_->watched.by = nullptr;
  mesh_ = nullptr;
}

// Slots and hints beyond the sizes at the start are not kept: a change of size is a change.
void TetWatch::note_cell(std::uint32_t c) {
  // try_emplace keeps the first copy, so a slot changed several times still holds its value from
  // the start.
  if (c < cells_) cells_before_.try_emplace(c, mesh_->cells[c]);
}

void TetWatch::note_hint(std::uint32_t v) {
  if (v < hints_ && v < mesh_->vertex_cell.size()) hints_before_.try_emplace(v, mesh_->vertex_cell[v]);
}

bool TetWatch::unchanged() const {
  PYM_ASSERT(mesh_, "TetWatch: no mesh watched");
  const TetMesh& m = *mesh_;
  // Equal sizes are settled first, so the saved ids below index existing slots and hints. A slot
  // changed and then set back to its old value counts as unchanged.
  if (m.cells.size() != cells_ || m.vertex_cell.size() != hints_ || m.free_cells != free_) return false;
  for (const auto& [c, before] : cells_before_) {
    const TetCell& now = m.cells[c];
    if (now.vertices != before.vertices || now.neighbors != before.neighbors || now.dead != before.dead) return false;
  }
  for (const auto& [v, before] : hints_before_)
    if (m.vertex_cell[v] != before) return false;
  return true;
}

void TetWatch::changes(std::vector<Quad>& gone, std::vector<std::uint32_t>& made) const {
  PYM_ASSERT(mesh_, "TetWatch: no mesh watched");
  const TetMesh& m = *mesh_;
  gone.clear();
  made.clear();
  for (const auto& [c, before] : cells_before_) {
    const TetCell& now = m.cells[c];
    // Only the corners count here, in their stored order: a cell that was merely relinked, or
    // freed and remade with the same corners in the same slot, is not listed.
    if (!now.dead && !before.dead && now.vertices == before.vertices) continue;
    if (!before.dead) gone.push_back(before.vertices);
    if (!now.dead) made.push_back(c);
  }
  // The hash map yields slots in no fixed order. Slots appended since begin() are numbered above
  // all of these, so adding them after the sort keeps `made` ascending.
  std::sort(made.begin(), made.end());
  for (std::size_t c = cells_; c < m.cells.size(); ++c)
    if (!m.cells[c].dead) made.push_back(static_cast<std::uint32_t>(c));
}

void TetWatch::restore() {
  PYM_ASSERT(mesh_, "TetWatch: no mesh watched");
  TetMesh& m = *mesh_;
  // A cell put back is made anew: its corners' counts rise, as alloc_cell's would.
  for (const auto& [c, before] : cells_before_) {
    m.cells[c] = before;
    if (!before.dead)
      for (const std::uint32_t w : before.vertices) {
        if (w >= m.vertex_changes.size()) m.vertex_changes.resize(std::size_t{w} + 1, 0);
        ++m.vertex_changes[w];
      }
  }
  m.cells.resize(cells_);
  if (m.stamps.size() > cells_) m.stamps.resize(cells_);
  // Saved hints all lie below the old size, so cutting the array on the next line loses none of
  // them.
  for (const auto& [v, before] : hints_before_) m.vertex_cell[v] = before;
  m.vertex_cell.resize(hints_, NO_CELL);
  m.free_cells = free_;
  cells_before_.clear();
  hints_before_.clear();
}

// For a cell with corners {10, 11, 12, 13}, face 1 picks positions 0, 3, 2 and gives {10, 13, 12}.
Tri TetMesh::face_vertices(std::uint32_t c, int f) const {
  PYM_ASSERT(c < cells.size() && f >= 0 && f < 4, "TetMesh: cell or face out of range");
  const auto& v = cells[c].vertices;
  const auto& l = FACE_VERTICES[static_cast<std::size_t>(f)];
  return {v[l[0]], v[l[1]], v[l[2]]};
}

std::optional<std::uint32_t> TetMesh::neighbor(std::uint32_t c, int f) const {
  PYM_ASSERT(c < cells.size() && f >= 0 && f < 4, "TetMesh: cell or face out of range");
  const std::uint32_t n = cells[c].neighbors[static_cast<std::size_t>(f)];
  if (n == NO_CELL) return std::nullopt;
  return n;
}

bool TetMesh::is_hull_face(std::uint32_t c, const Tri& t) const {
  // Sorted keys make the match independent of the winding in which t is given.
  const FaceKey key = face_key(t);
  for (int f = 0; f < 4; ++f)
    if (same_key(face_key(face_vertices(c, f)), key) && cells[c].neighbors[static_cast<std::size_t>(f)] == NO_CELL)
      return true;
  return false;
}

std::optional<int> TetMesh::face_index(std::uint32_t c, const FaceKey& key) const {
  PYM_ASSERT(c < cells.size(), "TetMesh: cell out of range");
  // Face f is the one opposite corner f: the face with the key is opposite the only corner off it.
  const auto& v = cells[c].vertices;
  // With corners {4, 7, 9, 2} and key {2, 4, 9} only 7 is off the key, so the answer is face 1. A
  // second corner off the key means the cell lacks that face.
  int off = -1;
  for (int f = 0; f < 4; ++f) {
    const std::uint32_t x = v[static_cast<std::size_t>(f)];
    if (x == key[0] || x == key[1] || x == key[2]) continue;
    if (off >= 0) return std::nullopt;
    off = f;
  }
  if (off < 0) return std::nullopt;
  return off;
}

void TetMesh::new_visit() {
  // Needed before first_visit, which indexes visits_ without a range check. New slots get 0, a
  // value visit_ never holds after this call.
  if (visits_.size() < cells.size()) visits_.resize(cells.size(), 0);
  if (++visit_ == 0) {  // wrapped: old marks could match again
    std::fill(visits_.begin(), visits_.end(), 0);
    visit_ = 1;
  }
}

bool TetMesh::first_visit(std::uint32_t c) {
  if (visits_[c] == visit_) return false;
  visits_[c] = visit_;
  return true;
}

void TetMesh::next_stamp() {
  ++stamp;
  stamps.resize(cells.size(), 0);
}

namespace {

// The star's walk from `start`: the cells holding v, reached across faces through v, in the order
// the walk finds them; fresh(n) is true the first time n is met.
template <class Fresh>
void walk_star(const std::vector<TetCell>& cells, std::uint32_t v, std::uint32_t start,
               std::vector<std::uint32_t>& out, std::vector<std::uint32_t>& stack, Fresh&& fresh) {
  // The caller must already have marked `start` as met, or a neighbour would lead back and list it
  // twice.
  out.assign(1, start);
  stack.assign(1, start);
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    const TetCell& cell = cells[c];
    int a = 0;
    while (a < 4 && cell.vertices[static_cast<std::size_t>(a)] != v) ++a;
    PYM_ASSERT(a < 4, "star cell holds v");
    for (int j = 0; j < 4; ++j) {
      // Face a lies opposite v and is the only one without it, so crossing it would leave the
      // star.
      if (j == a) continue;
      const std::uint32_t n = cell.neighbors[static_cast<std::size_t>(j)];
      if (n != NO_CELL && fresh(n)) {
        __builtin_prefetch(&cells[n]);  // the three neighbours load side by side
        out.push_back(n);
        stack.push_back(n);
      }
    }
  }
}

}  // namespace

std::vector<std::uint32_t> TetMesh::star(std::uint32_t v) {
  std::vector<std::uint32_t> result;
  star(v, result);
  return result;
}

std::uint32_t TetMesh::star_start(std::uint32_t v) const {
  if (v < vertex_cell.size()) {
    const std::uint32_t h = vertex_cell[v];
    // A hint may be stale, its slot freed or reused by a cell without v, so both tests are needed
    // before trusting it.
    if (live(h) && cells[h].holds(v)) return h;
  }
  for (std::uint32_t c = 0; c < cells.size(); ++c)
    if (!cells[c].dead && cells[c].holds(v)) return c;
  return NO_CELL;
}

void TetMesh::star(std::uint32_t v, std::vector<std::uint32_t>& result) {
  result.clear();
  const std::uint32_t start = star_start(v);
  if (start == NO_CELL) return;
  // The hint failed and the scan found another cell; storing it spares the next query the scan.
  if (v >= vertex_cell.size() || vertex_cell[v] != start) {
    if (v >= vertex_cell.size()) vertex_cell.resize(std::size_t{v} + 1, NO_CELL);
    note_hint(v);
    vertex_cell[v] = start;
  }
  new_visit();
  first_visit(start);
  walk_star(cells, v, start, result, stack_, [&](std::uint32_t n) { return first_visit(n); });
}

void TetMesh::star_from(std::uint32_t v, std::uint32_t start, std::vector<std::uint32_t>& out) const {
  // Cells seen in this call carry its generation; reused between calls on this thread.
  thread_local std::vector<std::uint32_t> stack, seen_in;
  thread_local std::uint32_t generation = 0;
  // The scratch serves every mesh queried on this thread. Marks left by earlier calls carry other
  // generations, so they need no clearing between meshes.
  if (seen_in.size() < cells.size()) seen_in.resize(cells.size(), 0);
  if (++generation == 0) {
    std::fill(seen_in.begin(), seen_in.end(), 0);
    generation = 1;
  }
  seen_in[start] = generation;
  const auto fresh = [&](std::uint32_t n) {
    if (seen_in[n] == generation) return false;
    seen_in[n] = generation;
    return true;
  };
  walk_star(cells, v, start, out, stack, fresh);
}

bool TetMesh::has_edge(std::uint32_t u, std::uint32_t v) {
  // A vertex without live cells has an empty star and so no edges; u equal to v gives true once u
  // has a cell.
  for (const std::uint32_t c : star(u))
    if (cells[c].holds(v)) return true;
  return false;
}

// Turns around the edge u-v from `start`, which must hold both ends. The two faces containing the
// edge are those opposite the corners off it, and each step leaves by the one that does not lead
// back to `prev`. Passing a neighbour of `start` as `prev` thus sends the walk the other way.
// Reaching the hull ends an open ring.
std::optional<EdgeRing> TetMesh::edge_ring(std::uint32_t u, std::uint32_t v, std::uint32_t start,
                                           std::uint32_t prev) const {
  PYM_ASSERT(start < cells.size(), "TetMesh: cell id out of range");
  EdgeRing ring;
  ring.cells.push_back(start);
  std::uint32_t c = start, p = prev;
  for (;;) {
    const TetCell& cell = cells[c];
    std::uint32_t next = NO_CELL;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint32_t w = cell.vertices[j];
      const std::uint32_t n = cell.neighbors[j];
      if (w != u && w != v && n != NO_CELL && n != p) {
        next = n;
        break;
      }
    }
    if (next == NO_CELL) return ring;
    if (next == start) {
      ring.closed = true;
      return ring;
    }
    ring.cells.push_back(next);
    // More cells than slots means the links loop without returning to `start`; giving up here
    // keeps the walk finite.
    if (ring.cells.size() > cells.size()) return std::nullopt;
    p = c;
    c = next;
  }
}

std::optional<EdgeShell> TetMesh::edge_shell(std::uint32_t u, std::uint32_t v) {
  std::uint32_t s = NO_CELL;
  for (const std::uint32_t c : star(u))
    if (cells[c].holds(v)) {
      s = c;
      break;
    }
  if (s == NO_CELL) return std::nullopt;
  auto r1 = edge_ring(u, v, s, NO_CELL);
  if (!r1) return std::nullopt;
  EdgeShell shell;
  shell.closed = r1->closed;
  if (r1->closed) {
    shell.cells = std::move(r1->cells);
  } else {
    // An open ring only covers one direction from s. Barring its second cell sends the next walk
    // the other way; if s stood alone, that walk finds just s again.
    const std::uint32_t q = r1->cells.size() > 1 ? r1->cells[1] : NO_CELL;
    auto r2 = edge_ring(u, v, s, q);
    if (!r2) return std::nullopt;
    // With r1 = s, a, b and r2 = s, x, y the shell becomes y, x, s, a, b, running from one hull
    // face to the other.
    shell.cells.assign(r2->cells.rbegin(), r2->cells.rend() - 1);  // s comes from R1
    shell.cells.insert(shell.cells.end(), r1->cells.begin(), r1->cells.end());
  }
  // The two vertices of a cell off the edge, in vertex order.
  auto off = [&](std::uint32_t c) {
    std::array<std::uint32_t, 2> o{NO_CELL, NO_CELL};
    std::size_t k = 0;
    for (const std::uint32_t w : cells[c].vertices)
      if (w != u && w != v && k < 2) o[k++] = w;
    return o;
  };
  auto in = [](std::uint32_t w, const std::array<std::uint32_t, 2>& o) { return w == o[0] || w == o[1]; };
  const std::size_t k = shell.cells.size();
  std::vector<std::array<std::uint32_t, 2>> offs;
  offs.reserve(k);
  for (const std::uint32_t c : shell.cells) offs.push_back(off(c));
  auto first_where = [](const std::array<std::uint32_t, 2>& o, auto pred) -> std::optional<std::uint32_t> {
    for (const std::uint32_t w : o)
      if (w != NO_CELL && pred(w)) return w;
    return std::nullopt;
  };
  std::optional<std::uint32_t> w;
  if (shell.closed) {  // the vertex each cell shares with the next, around the ring
    // Cells with off-edge pairs {1, 2}, {2, 3}, {3, 1} give the link 2, 3, 1. Neighbours that
    // share no such vertex yield no shell.
    for (std::size_t i = 0; i < k; ++i) {
      const auto& next = offs[(i + 1) % k];
      if (!(w = first_where(offs[i], [&](std::uint32_t x) { return in(x, next); }))) return std::nullopt;
      shell.link.push_back(*w);
    }
    return shell;
  }
  // A lone cell has no neighbour to compare with, so both its off-edge vertices form the link
  // directly.
  if (k == 1) {
    if (offs[0][0] == NO_CELL || offs[0][1] == NO_CELL) return std::nullopt;
    shell.link = {offs[0][0], offs[0][1]};
    return shell;
  }
  // An open shell begins and ends with the vertex its end cell does not share: pairs {1, 2}, {2,
  // 3} give 1, then the shared 2, then 3.
  if (!(w = first_where(offs[0], [&](std::uint32_t x) { return !in(x, offs[1]); }))) return std::nullopt;
  shell.link.push_back(*w);
  for (std::size_t i = 0; i + 1 < k; ++i) {
    if (!(w = first_where(offs[i], [&](std::uint32_t x) { return in(x, offs[i + 1]); }))) return std::nullopt;
    shell.link.push_back(*w);
  }
  if (!(w = first_where(offs[k - 1], [&](std::uint32_t x) { return !in(x, offs[k - 2]); }))) return std::nullopt;
  shell.link.push_back(*w);
  return shell;
}

std::vector<Tri> TetMesh::region_boundary_faces(std::span<const std::uint32_t> ids) {
  // All listed cells are marked before any face is looked at; otherwise a face shared with a cell
  // later in the list would pass for boundary.
  new_visit();
  for (const std::uint32_t c : ids) {
    PYM_ASSERT(c < cells.size(), "TetMesh: cell id out of range");
    first_visit(c);
  }
  std::vector<Tri> faces;
  for (const std::uint32_t c : ids)
    for (int f = 0; f < 4; ++f) {
      const std::uint32_t n = cells[c].neighbors[static_cast<std::size_t>(f)];
      if (n == NO_CELL || visits_[n] != visit_) faces.push_back(face_vertices(c, f));
    }
  return faces;
}

std::vector<Tri> TetMesh::stamped_boundary_faces(std::span<const std::uint32_t> ids) const {
  std::vector<Tri> faces;
  stamped_boundary_faces(ids, faces);
  return faces;
}

void TetMesh::stamped_boundary_faces(std::span<const std::uint32_t> ids, std::vector<Tri>& faces) const {
  faces.clear();
  for (const std::uint32_t c : ids) {
    PYM_ASSERT(c < cells.size(), "TetMesh: cell id out of range");
    for (int f = 0; f < 4; ++f) {
      const std::uint32_t n = cells[c].neighbors[static_cast<std::size_t>(f)];
      // NO_CELL lies beyond the end of stamps, so marked() is false for it and hull faces are
      // included without a test of their own. The listed cells must carry the current stamp.
      if (!marked(n)) faces.push_back(face_vertices(c, f));
    }
  }
}

void TetMesh::check_cell(std::size_t i) const {
  const auto id = [](std::size_t k) { return std::to_string(k); };
  const TetCell& cell = cells[i];
  if (cell.dead) return;
  const auto& v = cell.vertices;
  // Written as a negated comparison so that a NaN orientation fails too.
  if (!(cell_orient(v) > 0.0)) fail("tetrahedron " + id(i) + " is inverted or flat");
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = a + 1; b < 4; ++b)
      if (v[a] == v[b]) fail("tetrahedron " + id(i) + " repeats a vertex");
  for (int e = 0; e < 4; ++e) {
    const std::uint32_t j = cell.neighbors[static_cast<std::size_t>(e)];
    if (j == NO_CELL) continue;
    if (j >= cells.size() || cells[j].dead) fail("tetrahedron " + id(i) + " points at dead slot " + id(j));
    // Links must be mutual: some face of j has to name i, and that face must have the same three
    // vertices as face e. The keys are sorted because the two cells wind the shared face in
    // opposite directions.
    int f = 0;
    while (f < 4 && cells[j].neighbors[static_cast<std::size_t>(f)] != i) ++f;
    if (f == 4) fail("tetrahedron " + id(j) + " does not point back at " + id(i));
    if (!same_key(face_key(face_vertices(j, f)), face_key(face_vertices(static_cast<std::uint32_t>(i), e))))
      fail("tetrahedra " + id(i) + " and " + id(j) + " disagree on their shared face");
  }
}

void TetMesh::validate() const {
  // Each run stops at its first broken cell, or once a lower one is known; the lowest is then
  // checked again here, so the report is the one a scan in slot order gives.
  // Ctrl-C stops every run and passes on.
  std::atomic<std::size_t> first{cells.size()};
  par::try_for_ranges(cells.size(), 4096, [&](std::size_t begin, std::size_t end, const par::FirstError& stop) {
    const CancelPoller poll;
    for (std::size_t i = begin; i < end && i < first.load(std::memory_order_relaxed) && !stop.stopped(); ++i) {
      // Polling stays outside the try, so a cancellation leaves the loop as an exception instead
      // of being recorded as a broken cell.
      poll();
      try {
        check_cell(i);
      } catch (...) {
        std::size_t known = first.load(std::memory_order_relaxed);
        // Lowers `first` to the minimum over all runs. If 5000 is recorded, a failure at 900
        // replaces it and one at 9000 ends the loop at once; a failed exchange reloads `known` and
        // tests again.
        while (i < known && !first.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  // The runs swallowed the exceptions themselves, so checking the lowest broken slot again is what
  // throws the message to the caller.
  if (first.load() < cells.size()) check_cell(first.load());
}

}  // namespace pym::mesh_ops::internal::tet

// The working tetrahedralization of the volume mesher: points, tetrahedral slots with face
// adjacency, the one operation that replaces cells (checked before anything changes) and the
// Delaunay construction by Bowyer-Watson insertion.
//
// A live cell's four points in vertex order have orient3d > 0. Face i is the face opposite
// vertex i, wound by FACE_VERTICES so that its normal points out of the cell. Slots are never
// compacted: dead slots go on free_cells and are reused last-freed first. Nothing here locks or
// runs in parallel; one TetMesh belongs to one call.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/predicates.hpp"

namespace pym::mesh_ops::internal::tet {

inline constexpr std::uint32_t NO_CELL = 0xFFFFFFFFu;

// Face i: three local vertex positions, opposite position i.
inline constexpr std::array<std::array<int, 3>, 4> FACE_VERTICES{{{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}}};

using Tri = std::array<std::uint32_t, 3>;
using Quad = std::array<std::uint32_t, 4>;
// A face's vertex ids in ascending order.
using FaceKey = Tri;

inline FaceKey face_key(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return {a, b, c};
}
inline FaceKey face_key(const Tri& t) { return face_key(t[0], t[1], t[2]); }
// Keys compared field by field, in the order of their ids.
inline bool same_key(const FaceKey& a, const FaceKey& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
inline bool key_less(const FaceKey& a, const FaceKey& b) {
  if (a[0] != b[0]) return a[0] < b[0];
  if (a[1] != b[1]) return a[1] < b[1];
  return a[2] < b[2];
}

struct TetCell {
  Quad vertices{};
  Quad neighbors{NO_CELL, NO_CELL, NO_CELL, NO_CELL};
  bool dead = false;

  bool holds(std::uint32_t v) const {
    return vertices[0] == v || vertices[1] == v || vertices[2] == v || vertices[3] == v;
  }
};

struct EdgeRing {
  std::vector<std::uint32_t> cells;
  bool closed = false;
};

struct EdgeShell {
  std::vector<std::uint32_t> cells;  // ring order
  std::vector<std::uint32_t> link;   // vertices opposite the edge; k + 1 of them on an open shell
  bool closed = false;
};

class TetWatch;

class TetMesh {
 public:
  // A watch that records the slots and vertex hints replace_cells, alloc_cell and star change,
  // each before its first change (see TetWatch). A copy of the mesh is not watched.
  struct Watched {
    TetWatch* by = nullptr;
    Watched() = default;
    Watched(const Watched&) noexcept {}
    Watched& operator=(const Watched&) noexcept { return *this; }
  };

  std::vector<Point3> points;
  std::vector<TetCell> cells;
  std::vector<std::uint32_t> free_cells;
  std::vector<std::uint32_t> stamps;
  std::vector<std::uint32_t> vertex_cell;
  std::uint32_t last_cell = 0;
  std::uint32_t stamp = 0;
  // Per vertex id, a count raised each time a cell holding the vertex is made (grown on demand).
  // The cells around a vertex change only so, or by its leaving the mesh: equal counts mean the
  // same cells, in the same slots, as before.
  std::vector<std::uint32_t> vertex_changes;
  Watched watched;

  // orient3d of the four points in the given order (six times the signed volume).
  double cell_orient(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const;
  double cell_orient(const Quad& v) const { return cell_orient(v[0], v[1], v[2], v[3]); }
  // A live cell with these vertices and no neighbours, in the last freed slot or a new one.
  std::uint32_t alloc_cell(const Quad& v);
  Tri face_vertices(std::uint32_t c, int f) const;
  std::optional<std::uint32_t> neighbor(std::uint32_t c, int f) const;
  bool is_hull_face(std::uint32_t c, const Tri& t) const;
  std::optional<int> face_index(std::uint32_t c, const FaceKey& key) const;
  bool live(std::uint32_t c) const { return c < cells.size() && !cells[c].dead; }

  // Every live cell holding v: the start cell first, then in discovery order. Repairs a stale
  // vertex_cell hint by a scan.
  std::vector<std::uint32_t> star(std::uint32_t v);
  // The same into `out`, whose storage is reused.
  void star(std::uint32_t v, std::vector<std::uint32_t>& out);
  // The cell star(v) starts from: v's hint when it is a live cell holding v, else the first such
  // cell by slot; NO_CELL when there is none. Repairs nothing.
  std::uint32_t star_start(std::uint32_t v) const;
  // The cells star(v) lists when it starts from `start`, a live cell holding v, in the same order;
  // touches no scratch of the mesh, so threads may call it at once.
  void star_from(std::uint32_t v, std::uint32_t start, std::vector<std::uint32_t>& out) const;
  bool has_edge(std::uint32_t u, std::uint32_t v);
  std::optional<EdgeRing> edge_ring(std::uint32_t u, std::uint32_t v, std::uint32_t start,
                                    std::uint32_t prev) const;
  std::optional<EdgeShell> edge_shell(std::uint32_t u, std::uint32_t v);

  // Faces of the listed cells whose neighbour is outside the list (or the hull), wound as in
  // their cell. The stamped variant reads membership from the current stamp.
  std::vector<Tri> region_boundary_faces(std::span<const std::uint32_t> ids);
  std::vector<Tri> stamped_boundary_faces(std::span<const std::uint32_t> ids) const;
  void stamped_boundary_faces(std::span<const std::uint32_t> ids, std::vector<Tri>& out) const;

  // Starts a new mark generation (stamp + 1, stamps as long as cells).
  void next_stamp();
  void mark(std::uint32_t c) { stamps[c] = stamp; }
  bool marked(std::uint32_t c) const { return c < stamps.size() && stamps[c] == stamp; }

  // Throws the first violated invariant, in slot order; a poll for Ctrl-C may stop it (poll_cancel).
  void validate() const;
  // Throws the first violated invariant of slot i (nothing for a dead slot).
  void check_cell(std::size_t i) const;

  // Removes the live cells `old` and puts `fresh` in their place, relinking every face; checks
  // orientation and tiling first and throws "(internal error)" with nothing changed on a refusal.
  // Returns the new ids, one per quadruple.
  std::vector<std::uint32_t> replace_cells(std::span<const std::uint32_t> old, std::span<const Quad> fresh,
                                           std::string_view label, bool allow_hull_change);

  // replace_cells of the stamped cells `cavity` by a cell over each of its boundary faces to
  // `apex`, a vertex none of them holds: the same cells, ids, links and refusals. Where the
  // boundary is a closed surface wound one way, every vertex of the cavity on it and every new
  // cell positive, the new cells are linked along the boundary's edges without the face tables.
  std::vector<std::uint32_t> replace_by_cone(std::span<const std::uint32_t> cavity, std::uint32_t apex,
                                             std::string_view label);

  // The Delaunay tetrahedralization of the points (same indices); cells touching the bootstrap
  // tetrahedron are stripped. `check` runs before each insertion.
  static TetMesh bowyer_watson(std::span<const Point3> points, const CancelCheck& check);

 private:
  // Scratch reused between calls; not part of the mesh's state.
  struct FaceEntry {
    FaceKey key;
    std::uint32_t cell;       // the outside neighbour (old boundary) or the new quadruple's index
    std::uint32_t face;       // face index; kSuperseded on an old face stored again later
    std::uint32_t group = 0;  // new faces: the group of their key (read on a group's first)
  };
  static constexpr std::uint32_t kSuperseded = 0xFFFFFFFFu;
  // The new faces of one key: the first two in (cell, face) order and how many there are.
  struct FaceGroup {
    std::uint32_t first, second, count;
  };
  // Open addressing (linear probing) over indices into a list of entries, keyed by their keys.
  struct FaceTable {
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::vector<std::uint32_t> slots;
    std::size_t mask = 0;

    // Empty, with room for `entries` keys at most half full.
    void reset(std::size_t entries) {
      std::size_t capacity = 16;
      while (capacity < 2 * entries) capacity *= 2;
      slots.assign(capacity, kEmpty);
      mask = capacity - 1;
    }
    std::size_t home(const FaceKey& k) const {
      std::uint64_t h = ((std::uint64_t{k[0]} << 32) | k[1]) * 0x9E3779B97F4A7C15ull ^ std::uint64_t{k[2]} * 0xC2B2AE3D27D4EB4Full;
      h ^= h >> 31;
      return static_cast<std::size_t>(h) & mask;
    }
    // The slot of the entry with key k, or the empty slot where it goes.
    std::uint32_t& slot(const std::vector<FaceEntry>& entries, const FaceKey& k) {
      std::size_t i = home(k);
      while (slots[i] != kEmpty && !same_key(entries[slots[i]].key, k)) i = (i + 1) & mask;
      return slots[i];
    }
    // The entry with key k, or kEmpty.
    std::uint32_t find(const std::vector<FaceEntry>& entries, const FaceKey& k) const {
      for (std::size_t i = home(k);; i = (i + 1) & mask) {
        if (slots[i] == kEmpty || same_key(entries[slots[i]].key, k)) return slots[i];
      }
    }
  };
  // A visit generation over the slots: first_visit is true once per cell and generation.
  void new_visit();
  bool first_visit(std::uint32_t c);

  // The steps of replace_cells.
  struct UnmatchedFaces {
    std::size_t hull = 0, overlap = 0, vanished = 0;
  };
  void collect_old_boundary(std::span<const std::uint32_t> old);
  void group_new_faces(std::span<const Quad> fresh);
  const FaceEntry* outside_of(const FaceKey& k) const;
  UnmatchedFaces unmatched_faces(std::span<const Quad> fresh) const;
  bool same_volume(std::span<const std::uint32_t> old, std::span<const Quad> fresh) const;
  std::vector<std::uint32_t> swap_cells(std::span<const std::uint32_t> old, std::span<const Quad> fresh);
  void link_new_cells(std::span<const std::uint32_t> ids);
  void rehint_vertices();
  // Slot c or the hint of vertex v is about to change.
  void note_cell(std::uint32_t c);
  void note_hint(std::uint32_t v);

  std::vector<std::uint32_t> visits_;
  std::uint32_t visit_ = 0;
  std::vector<FaceEntry> old_faces_;
  std::vector<FaceEntry> new_faces_;
  std::vector<FaceGroup> groups_;
  FaceTable old_table_, new_table_;
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> stack_;
  // replace_by_cone: the new cells, their outside neighbours, the boundary's directed edges
  // (from << 32 | to) with the new cell and face across each, the same reversed, and a mark per
  // vertex on the boundary.
  struct ConeEdge {
    std::uint64_t edge;
    std::uint32_t cell, face;
  };
  std::vector<Quad> cone_;
  std::vector<std::uint32_t> cone_outside_;
  std::vector<ConeEdge> cone_edges_, cone_back_;
  std::vector<std::uint32_t> cone_marks_;
  std::uint32_t cone_generation_ = 0;
};

// Whether a mesh is as it was when the watch began, in the time the changes since took rather than
// the mesh's size: the slots and vertex hints changed since, each with its value at the start.
// Only changes through replace_cells, alloc_cell and star are seen.
class TetWatch {
 public:
  TetWatch() = default;
  TetWatch(const TetWatch&) = delete;
  TetWatch& operator=(const TetWatch&) = delete;
  // Watches `mesh` from now on (ending an earlier watch of this one); stop() or the destructor ends it.
  void begin(TetMesh& mesh);
  void stop();
  ~TetWatch() { stop(); }
  // Every slot, hint and free slot as at begin().
  bool unchanged() const;
  // The cells live at begin() whose slots now hold other corners or none (`gone`, their corners
  // then) and the live slots holding cells made since (`made`, ascending).
  void changes(std::vector<Quad>& gone, std::vector<std::uint32_t>& made) const;
  // Puts every slot, hint and free slot back as at begin() and watches on from there; points and
  // stamps' values stay, and the change counts of the corners of the cells put back rise.
  void restore();

  void note_cell(std::uint32_t c);
  void note_hint(std::uint32_t v);

 private:
  TetMesh* mesh_ = nullptr;
  std::size_t cells_ = 0, hints_ = 0;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::uint32_t, TetCell> cells_before_;
  std::unordered_map<std::uint32_t, std::uint32_t> hints_before_;
};

inline void TetMesh::note_cell(std::uint32_t c) {
  if (watched.by) watched.by->note_cell(c);
}
inline void TetMesh::note_hint(std::uint32_t v) {
  if (watched.by) watched.by->note_hint(v);
}

}  // namespace pym::mesh_ops::internal::tet

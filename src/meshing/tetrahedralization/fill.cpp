/*
 * Turns the closed boundary of a cavity into new cells, by two routes that first ask a per-thread
 * memo for an earlier answer. The Delaunay route triangulates the cavity's vertices, floods the
 * cells inside the boundary and accepts them only if volume and constraints agree. The search
 * route keeps the faces still to be covered in a sorted list, puts a tetrahedron on the first of
 * them and recurses, undoing it when that leads nowhere. Both rely on boundary faces wound out of
 * the cavity, and on the cavity's vertex ids sorted once, whose positions serve as compact local
 * indices.
 */
#include "meshing/tetrahedralization/fill.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "base/error.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

// Collects the distinct ids the faces use, ascending. Later steps find a local index by binary
// search in this list, and the search tries its apexes in this order, so the order affects which
// fill is found.
std::vector<std::uint32_t> cavity_vertices(std::span<const Point3> points, std::span<const Tri> faces) {
  std::vector<std::uint32_t> v;
  v.reserve(3 * faces.size());
  for (const Tri& f : faces)
    for (const std::uint32_t id : f) {
      PYM_ASSERT(id < points.size(), "fill: vertex id out of range");
      v.push_back(id);
    }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool holds(const Quad& c, std::uint32_t v) { return c[0] == v || c[1] == v || c[2] == v || c[3] == v; }

// Compares sorted keys, so the winding of the face does not matter.
bool has_face(const Quad& c, const FaceKey& key) {
  for (const auto& l : FACE_VERTICES)
    if (same_key(face_key(c[l[0]], c[l[1]], c[l[2]]), key)) return true;
  return false;
}

// Three local vertex indices (positions in the cavity's sorted vertex list) in one word, the
// first in the high bits: ascending triples compare as the faces' keys do.
constexpr unsigned kIndexBits = 21;
// Three indices of 21 bits take 63 bits of the word. The mask, 2097151, is also the largest vertex
// count fill_by_search accepts.
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::uint64_t pack(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return (a << 2 * kIndexBits) | (b << kIndexBits) | c;
}
// Three compare-and-swap steps sort the triple: (7, 5, 2) becomes (5, 7, 2), then (5, 2, 7), then
// (2, 5, 7).
constexpr std::uint64_t packed_key(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return pack(a, b, c);
}

// An open face of the search, kept sorted by key: both packed, the face with its winding.
struct OpenFace {
  // Identifies the face whatever its winding; a key occurs at most once in the open list.
  std::uint64_t key;
  std::uint64_t face;
};

// Open addressing over quadruples (none starting with NO_CELL); clearing touches only the slots
// used, so a table kept between calls costs nothing for its size.
template <class Value>
class QuadTable {
 public:
  // The value under q, made from `fresh` when absent; valid until the next insertion.
  std::pair<Value*, bool> try_emplace(const Quad& q, const Value& fresh) {
    // Keeps the table at most half full, so the probe below meets a free slot and ends. It runs
    // before the lookup, so even a call that finds q may move the slots and invalidate an earlier
    // pointer.
    if (2 * (used_.size() + 1) > slots_.size()) grow();
    std::size_t i = home(q);
    while (slots_[i].key[0] != NO_CELL) {
      const Quad& k = slots_[i].key;
      if (k[0] == q[0] && k[1] == q[1] && k[2] == q[2] && k[3] == q[3]) return {&slots_[i].value, false};
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {q, fresh};
    // Remembering the slot is what lets clear() find it again; the size of this list is also the
    // number of entries.
    used_.push_back(static_cast<std::uint32_t>(i));
    return {&slots_[i].value, true};
  }
  // Resetting the first id is enough to free a slot, since an insertion overwrites both key and
  // value. The capacity stays for the next use.
  void clear() {
    for (const std::uint32_t i : used_) slots_[i].key[0] = NO_CELL;
    used_.clear();
  }

 private:
  struct Slot {
    Quad key{NO_CELL, 0, 0, 0};
    Value value{};
  };
  std::size_t home(const Quad& q) const {
    const std::uint64_t h = ((std::uint64_t{q[0]} << 32) | q[1]) * 0x9E3779B97F4A7C15ull ^
                            ((std::uint64_t{q[2]} << 32) | q[3]) * 0xC2B2AE3D27D4EB4Full;
    // The mask works as a modulus only for a power of two, which grow() keeps by starting at 64
    // and doubling.
    return static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    // After the swap `old` holds the former entries and slots_ the larger empty table. Positions
    // depend on the table size, so each entry is placed anew and the used list rebuilt.
    old.swap(slots_);
    used_.clear();
    for (const Slot& s : old)
      if (s.key[0] != NO_CELL) {
        std::size_t i = home(s.key);
        while (slots_[i].key[0] != NO_CELL) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = s;
        used_.push_back(static_cast<std::uint32_t>(i));
      }
  }
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> used_;
};

// An apex over an open face making a cell of positive orientation, and whether the constraints
// reject that cell (-1 not asked yet).
struct Candidate {
  // The global vertex id, and its position in the sorted vertex list.
  std::uint32_t apex, local;
  // Six times the cell's volume, the unit in which the search sums.
  double orient;
  int rejected;
};

// State of one depth-first search. The tables, the open list and the budget belong to the caller
// and are changed through references; `w` is six times the cavity's volume and `tol` the deviation
// allowed from it. Faces in `open` are wound out of the part not yet filled, as the boundary is at
// the start.
struct Search {
  std::span<const Point3> points;
  const FillConstraints& constraints;
  const std::vector<std::uint32_t>& vertices;
  std::uint32_t& budget;
  double w, tol;
  std::vector<OpenFace>& open;
  // Backtracking meets the same open faces again; their candidates are kept, not recomputed: per
  // face (in its order) the first and the count of them in `pool`.
  QuadTable<std::array<std::uint32_t, 2>>& lists;
  std::vector<Candidate>& pool;
  // Whether an edge {a, b} crosses a required face, by key {a, b, 0, 0} (a < b).
  QuadTable<bool>& crossings;
  std::vector<Quad> placed;

  const Point3& at(std::uint32_t v) const { return points[v]; }

  // Gives the position of k or, when k is absent, the place where it must be inserted to keep the
  // list sorted. Callers that need a match compare the key themselves.
  std::vector<OpenFace>::iterator find(std::uint64_t k) {
    return std::lower_bound(open.begin(), open.end(), k, [](const OpenFace& e, std::uint64_t key) { return e.key < key; });
  }

  // Whether segment e crosses a required face it does not touch (exact signs: the answer does not
  // depend on the edge's direction).
  bool crosses_required(const EdgePair& e) const {
    // The entry starts as false and is set to true below if a crossing turns up, so each edge is
    // tested against the required faces once per search.
    const auto [known, fresh] = crossings.try_emplace(Quad{std::min(e[0], e[1]), std::max(e[0], e[1]), 0, 0}, false);
    if (!fresh) return *known;
    for (const Tri& r : constraints.required_faces) {
      const auto in_r = [&](std::uint32_t v) { return v == r[0] || v == r[1] || v == r[2]; };
      // A face that shares an endpoint with the edge touches it there, which is no crossing.
      if (in_r(e[0]) || in_r(e[1])) continue;
      if (segment_crosses_triangle(at(e[0]), at(e[1]), at(r[0]), at(r[1]), at(r[2]))) return *known = true;
    }
    return false;
  }

  // Tells whether the cell breaks a constraint. The answer depends on the cell and the constraints
  // alone, not on what is already placed, so step() can store it with the candidate.
  bool rejected(const Tri& f, std::uint32_t wv, const Quad& c, const std::array<Tri, 4>& faces) const {
    const std::array<EdgePair, 6> edges{EdgePair{f[0], f[2]}, EdgePair{f[0], f[1]}, EdgePair{f[0], wv},
                                        EdgePair{f[2], f[1]}, EdgePair{f[2], wv},   EdgePair{f[1], wv}};
    for (const EdgePair& e : constraints.forbidden_edges)
      if (holds(c, e[0]) && holds(c, e[1])) return true;
    if (!constraints.required_faces.empty())
      for (const EdgePair& e : edges)
        if (crosses_required(e)) return true;
    for (const EdgePair& e : constraints.required_edges) {
      // A required edge that is one of the cell's own edges does not conflict with it.
      if (holds(c, e[0]) && holds(c, e[1])) continue;
      const Point3 &e0 = at(e[0]), &e1 = at(e[1]);
      for (const Tri& t : faces) {
        const auto in_t = [&](std::uint32_t v) { return v == t[0] || v == t[1] || v == t[2]; };
        if (in_t(e[0]) || in_t(e[1])) continue;
        if (segment_crosses_triangle(e0, e1, at(t[0]), at(t[1]), at(t[2]))) return true;
      }
      // The cell's edges are also tested against the required edge for a crossing within a common
      // plane; pairs that share an endpoint are passed over.
      for (const EdgePair& pq : edges) {
        if (pq[0] == e[0] || pq[0] == e[1] || pq[1] == e[0] || pq[1] == e[1]) continue;
        if (coplanar_segments_cross(e0, e1, at(pq[0]), at(pq[1]))) return true;
      }
    }
    return false;
  }

  // The apexes over f in the order of `vertices`.
  std::array<std::uint32_t, 2> candidates(const Tri& f) {
    // The key keeps the order of the ids, so a face met again in another rotation gets a list of
    // its own.
    const auto [known, fresh] = lists.try_emplace(Quad{f[0], f[1], f[2], 0}, {0, 0});
    if (!fresh) return *known;
    // The pool only grows during a search, so an offset and a count stay good even when its
    // storage moves.
    const auto first = static_cast<std::uint32_t>(pool.size());
    for (std::uint32_t l = 0; l < vertices.size(); ++l) {
      const std::uint32_t wv = vertices[l];
      if (wv == f[0] || wv == f[1] || wv == f[2]) continue;
      // With f wound out of the cavity, swapping its last two vertices makes the value positive
      // for an apex on the inner side. Coplanar apexes give zero and are dropped.
      const double v = orient3d(at(f[0]), at(f[2]), at(f[1]), at(wv));
      if (v > 0) pool.push_back({wv, l, v, -1});
    }
    *known = {first, static_cast<std::uint32_t>(pool.size()) - first};
    return *known;
  }

  // Covers the first open face with each candidate in turn and recurses; `acc` is the sum of
  // orient values placed so far. On success `placed` holds the fill; on failure `open` and
  // `placed` are as they were on entry, which the caller's undo depends on. False means either a
  // dead end or a spent budget.
  bool step(double acc) {
    if (open.empty()) {
      // With no face left open the cells must still add up to the cavity's volume and contain each
      // required face.
      if (std::fabs(acc - w) > tol) return false;
      for (const Tri& r : constraints.required_faces) {
        const FaceKey k = face_key(r);
        if (std::none_of(placed.begin(), placed.end(), [&](const Quad& c) { return has_face(c, k); })) return false;
      }
      return true;
    }
    if (budget == 0) return false;
    // The open face with the smallest key comes first, which makes the order of the search, and so
    // its result, repeatable.
    const std::uint64_t front = open.front().face;
    const std::uint32_t l0 = static_cast<std::uint32_t>(front >> 2 * kIndexBits),
                        l1 = static_cast<std::uint32_t>((front >> kIndexBits) & kIndexMask),
                        l2 = static_cast<std::uint32_t>(front & kIndexMask);
    const Tri f{vertices[l0], vertices[l1], vertices[l2]};
    const auto [first, count] = candidates(f);
    for (std::uint32_t k = first; k < first + count; ++k) {
      if (budget == 0) return false;
      // Entries are read by index, since the recursive call can add candidates and reallocate the
      // pool.
      const std::uint32_t wv = pool[k].apex, lw = pool[k].local;
      const double v = pool[k].orient;
      // Placed cells have positive volume, so a sum already past the target cannot come back down.
      if (acc + v > w + tol) continue;
      // Swapping f[1] and f[2] gives the new cell positive orientation.
      const Quad c{f[0], f[2], f[1], wv};
      if (pool[k].rejected < 0) {
        const std::array<Tri, 4> faces{Tri{f[2], f[1], wv}, Tri{f[0], wv, f[1]}, Tri{f[0], f[2], wv}, Tri{f[0], f[1], f[2]}};
        pool[k].rejected = rejected(f, wv, c, faces) ? 1 : 0;
      }
      if (pool[k].rejected) continue;
      // The unit is spent before the faces are examined, so a placement that clashes costs as much
      // as one that is explored.
      --budget;
      // Toggle the four faces; a face stored with the other winding has the cell on its wrong side.
      const std::array<std::array<std::uint32_t, 3>, 4> local{
          {{l2, l1, lw}, {l0, lw, l1}, {l0, l2, lw}, {l0, l1, l2}}};
      std::array<std::uint64_t, 4> inserted{};
      std::array<OpenFace, 4> removed{};
      std::size_t n_in = 0, n_out = 0;
      bool clash = false;
      // Each face in `local` is wound out of the new cell. One that is already open gets closed by
      // the cell; one that is not becomes open.
      for (const auto& [t0, t1, t2] : local) {
        const std::uint64_t key = packed_key(t0, t1, t2);
        const auto it = find(key);
        if (it != open.end() && it->key == key) {
          const std::uint64_t s = it->face;
          // The three rotations of a triple have the same winding: (1, 2, 3) matches (2, 3, 1) and
          // (3, 1, 2), but not (1, 3, 2).
          if (s != pack(t0, t1, t2) && s != pack(t1, t2, t0) && s != pack(t2, t0, t1)) {
            clash = true;
            break;
          }
          removed[n_out++] = *it;
          open.erase(it);
        } else {
          // The winding is reversed because what points out of the new cell points into the space
          // left to fill. This keeps open faces wound out of that space.
          open.insert(it, OpenFace{key, pack(t0, t2, t1)});
          inserted[n_in++] = key;
        }
      }
      // Takes back exactly the toggles recorded so far, so it also serves after a clash halfway
      // through the four faces. Each lookup finds its place because deeper calls restored the list
      // before failing.
      const auto undo = [&] {
        for (std::size_t i = 0; i < n_in; ++i) open.erase(find(inserted[i]));
        for (std::size_t i = 0; i < n_out; ++i) open.insert(find(removed[i].key), removed[i]);
      };
      if (clash) {
        undo();
        continue;
      }
      placed.push_back(c);
      if (step(acc + v)) return true;
      placed.pop_back();
      undo();
    }
    return false;
  }
};

// Earlier fills on this thread by everything they read: the fill and its budget, the faces and
// constraints as given and the coordinates of the cavity's vertices. Recovery and improvement
// try the same cavities again and again while the mesh around them changes; the fills are
// deterministic, so a repeat gets the answer it got before.
class FillMemo {
 public:
  // The result to hand back on a repeat. Failures are stored too, since they can cost as much to
  // find as fills.
  struct Answer {
    FillOutcome outcome;      // Delaunay; or the search's cells (filled) or nothing
    std::uint32_t spent = 0;  // placements of the search
  };

  // The key of a fill (kind: 0 Delaunay, 1 the search, with its budget).
  static std::vector<std::uint64_t> key(std::uint64_t kind, std::span<const Point3> points, std::span<const Tri> faces,
                                        const FillConstraints& constraints, std::span<const std::uint32_t> vertices) {
    // Each list is preceded by its length, so different inputs cannot run together into the same
    // words. A face {1, 2, 3} takes two words, one with 1 in the high half and 2 in the low, then
    // one with 3.
    std::vector<std::uint64_t> k;
    // A required face needs 2 words for ids and 9 for coordinates, hence 11; an edge needs 1 and
    // 6, hence 7.
    k.reserve(8 + 2 * faces.size() + 3 * vertices.size() + 11 * constraints.required_faces.size() +
              7 * (constraints.forbidden_edges.size() + constraints.required_edges.size()));
    const auto pair = [](std::uint32_t x, std::uint32_t y) { return (std::uint64_t{x} << 32) | y; };
    k.push_back(kind);
    k.push_back(faces.size());
    for (const Tri& f : faces) {
      k.push_back(pair(f[0], f[1]));
      k.push_back(f[2]);
    }
    for (const auto* list : {&constraints.forbidden_edges, &constraints.required_edges}) {
      k.push_back(list->size());
      for (const EdgePair& e : *list) k.push_back(pair(e[0], e[1]));
    }
    k.push_back(constraints.required_faces.size());
    for (const Tri& r : constraints.required_faces) {
      k.push_back(pair(r[0], r[1]));
      k.push_back(r[2]);
    }
    // The points read: the cavity's, and those the constraints name (they may lie off it).
    const auto point = [&](std::uint32_t v) {
      // Ids that come from the constraints have not passed the check in cavity_vertices.
      PYM_ASSERT(v < points.size(), "fill: vertex id out of range");
      // The coordinates enter as bit patterns, so only an identical value matches; even 0.0 and
      // -0.0 differ.
      for (const double x : points[v]) k.push_back(std::bit_cast<std::uint64_t>(x));
    };
    for (const std::uint32_t v : vertices) point(v);
    for (const auto* list : {&constraints.forbidden_edges, &constraints.required_edges})
      for (const EdgePair& e : *list) {
        point(e[0]);
        point(e[1]);
      }
    for (const Tri& r : constraints.required_faces)
      for (const std::uint32_t v : r) point(v);
    return k;
  }

  // The pointer leads into the map and dies when insert() empties it, so callers copy what they
  // need first.
  const Answer* find(const std::vector<std::uint64_t>& k) const {
    const auto it = answers_.find(k);
    return it == answers_.end() ? nullptr : &it->second;
  }
  // Size is limited by entry count and by an estimate of words held. When either limit is reached
  // the whole memo is emptied and counting restarts with the new entry, which is stored even if it
  // is over the limit alone.
  void insert(std::vector<std::uint64_t> k, Answer a) {
    words_ += k.size() + 4 * a.outcome.cells.size() + 3 * a.outcome.missing.size();
    if (answers_.size() >= kMostAnswers || words_ > kMostWords) {
      answers_.clear();
      words_ = k.size() + 4 * a.outcome.cells.size() + 3 * a.outcome.missing.size();
    }
    answers_.emplace(std::move(k), std::move(a));
  }

 private:
  static constexpr std::size_t kMostAnswers = 8192, kMostWords = std::size_t{1} << 19;
  // A collision costs time only, because the map compares the complete keys.
  struct Hash {
    std::size_t operator()(const std::vector<std::uint64_t>& k) const {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (const std::uint64_t x : k) h = (h ^ x ^ (x >> 29)) * 0x100000001b3ull;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  std::unordered_map<std::vector<std::uint64_t>, Answer, Hash> answers_;
  std::size_t words_ = 0;
};

// One memo per thread, so no locking is needed and threads do not share answers.
thread_local FillMemo fill_memo;

}  // namespace

std::vector<std::pair<std::uint32_t, int>> cells_on_face(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const FaceKey key = face_key(a, b, c);
  std::vector<std::pair<std::uint32_t, int>> out;
  // A cell with this face has a among its vertices, so the star of a is enough to look through.
  for (const std::uint32_t cell : mesh.star(a))
    if (const auto f = mesh.face_index(cell, key)) out.emplace_back(cell, *f);
  return out;
}

double cavity_volume(std::span<const Point3> points, std::span<const Tri> faces) {
  if (faces.empty()) return -0.0;
  // The lowest id as reference point makes the origin independent of the order of the faces.
  std::uint32_t low = faces[0][0];
  for (const Tri& f : faces) low = std::min({low, f[0], f[1], f[2]});
  PYM_ASSERT(low < points.size(), "fill: vertex id out of range");
  const Point3& o = points[low];
  // Negative zero is the neutral start for a floating-point sum: adding a term to it leaves that
  // term unchanged, its sign of zero included.
  double sum = -0.0;
  // Each face spans a signed tetrahedron with the reference point. An outward face seen from
  // inside gives a negative orient3d, so dividing by -6 makes it count as positive volume.
  for (const Tri& f : faces) sum += orient3d(points[f[0]], points[f[1]], points[f[2]], o) / -6.0;
  return sum;
}

double cells_volume(std::span<const Point3> points, std::span<const Quad> cells) {
  double sum = -0.0;
  for (const Quad& c : cells) sum += orient3d(points[c[0]], points[c[1]], points[c[2]], points[c[3]]) / 6.0;
  return sum;
}

namespace {

// Triangulates copies of the cavity's points under local indices, then keeps the cells inside the
// boundary. A failure lists missing faces only when boundary faces are absent; other failures
// leave that list empty.
FillOutcome delaunay_fill(std::span<const Point3> points, std::span<const Tri> faces, const FillConstraints& constraints,
                          const std::vector<std::uint32_t>& v) {
  FillOutcome failed;
  const auto local = [&](std::uint32_t id) {
    return static_cast<std::uint32_t>(std::lower_bound(v.begin(), v.end(), id) - v.begin());
  };
  std::vector<Point3> pts;
  pts.reserve(v.size());
  for (const std::uint32_t id : v) pts.push_back(points[id]);
  std::vector<Tri> lf;
  lf.reserve(faces.size());
  for (const Tri& f : faces) lf.push_back({local(f[0]), local(f[1]), local(f[2])});

  TetMesh m;
  try {
    m = TetMesh::bowyer_watson(pts, CancelCheck{});
  } catch (const Error&) {
    // Points that the triangulation refuses with an Error count as a failed fill; other exceptions
    // pass through.
    return failed;
  }
  std::vector<std::vector<std::pair<std::uint32_t, int>>> owners(lf.size());
  for (std::size_t i = 0; i < lf.size(); ++i) {
    owners[i] = cells_on_face(m, lf[i][0], lf[i][1], lf[i][2]);
    // The loop goes on after the first gap so that the caller learns of all missing faces, in the
    // original ids.
    if (owners[i].empty()) failed.missing.push_back(faces[i]);
  }
  if (!failed.missing.empty()) return failed;

  std::vector<FaceKey> boundary;
  boundary.reserve(lf.size());
  for (const Tri& f : lf) boundary.push_back(face_key(f));
  // Sorted for the binary search that stops the flood at the boundary.
  std::sort(boundary.begin(), boundary.end());
  std::vector<char> visited(m.cells.size(), 0);
  std::vector<std::uint32_t> stack;
  for (std::size_t i = 0; i < lf.size(); ++i)
    for (const auto& [cell, position] : owners[i]) {
      if (cell >= m.cells.size() || m.cells[cell].dead) return failed;
      const Tri& f = lf[i];
      const std::uint32_t x = m.cells[cell].vertices[static_cast<std::size_t>(position)];
      // The triangulation covers more than a non-convex cavity, so a boundary face may have a cell
      // on either side. Only the one whose remaining vertex lies on the inner side starts the
      // flood.
      if (orient3d(pts[f[0]], pts[f[1]], pts[f[2]], pts[x]) < 0 && !visited[cell]) {
        visited[cell] = 1;
        stack.push_back(cell);
      }
    }
  // Spreads from the starting cells through neighbours, stopping at boundary faces and at the
  // outside of the triangulation. Cells are marked when pushed, so each enters the stack once.
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    for (int j = 0; j < 4; ++j) {
      if (std::binary_search(boundary.begin(), boundary.end(), face_key(m.face_vertices(c, j)))) continue;
      const std::uint32_t n = m.cells[c].neighbors[static_cast<std::size_t>(j)];
      if (n == NO_CELL || visited[n]) continue;
      visited[n] = 1;
      stack.push_back(n);
    }
  }
  std::vector<Quad> cells;
  for (std::uint32_t c = 0; c < m.cells.size(); ++c)
    if (visited[c] && !m.cells[c].dead) {
      const Quad& q = m.cells[c].vertices;
      // Local indices go back to the caller's ids; the vertex order, and with it the orientation,
      // is kept.
      cells.push_back({v[q[0]], v[q[1]], v[q[2]], v[q[3]]});
    }
  if (cells.empty()) return failed;

  const double vc = cavity_volume(points, faces), vt = cells_volume(points, cells);
  // The cells must match the enclosed volume to one part in 1e9: for a volume of 2 the difference
  // may be 2e-9. The negated comparisons make a NaN fail as well.
  if (!(vc > 0) || !(std::fabs(vt - vc) <= 1e-9 * vc)) return failed;
  // The triangulation knows nothing of the constraints, so they are checked on the finished cells,
  // and one violation rejects the fill.
  for (const Tri& r : constraints.required_faces) {
    const FaceKey k = face_key(r);
    if (std::none_of(cells.begin(), cells.end(), [&](const Quad& c) { return has_face(c, k); })) return failed;
  }
  for (const EdgePair& e : constraints.required_edges)
    if (std::none_of(cells.begin(), cells.end(), [&](const Quad& c) { return holds(c, e[0]) && holds(c, e[1]); }))
      return failed;
  for (const EdgePair& e : constraints.forbidden_edges)
    if (std::any_of(cells.begin(), cells.end(), [&](const Quad& c) { return holds(c, e[0]) && holds(c, e[1]); }))
      return failed;
  return FillOutcome{true, std::move(cells), {}};
}

}  // namespace

FillOutcome fill_by_delaunay(std::span<const Point3> points, std::span<const Tri> faces, const FillConstraints& constraints,
                             const std::function<bool()>& hopeless) {
  const std::vector<std::uint32_t> v = cavity_vertices(points, faces);
  if (v.size() < 4) return {};
  std::vector<std::uint64_t> key = FillMemo::key(0, points, faces, constraints, v);
  // Returns a copy, a remembered failure with its missing faces included.
  if (const FillMemo::Answer* known = fill_memo.find(key)) return known->outcome;
  // This failure is not stored: it rests on the caller's word, and a later call without that hint
  // must still be able to try.
  if (hopeless && hopeless()) return {};
  FillOutcome out = delaunay_fill(points, faces, constraints, v);
  fill_memo.insert(std::move(key), {out, 0});
  return out;
}

std::optional<std::vector<Quad>> fill_by_search(std::span<const Point3> points, std::span<const Tri> faces,
                                                const FillConstraints& constraints, std::uint32_t& budget) {
  // A closed surface of triangles has at least four faces.
  if (faces.size() <= 3) return std::nullopt;
  const std::vector<std::uint32_t> v = cavity_vertices(points, faces);
  if (v.size() < 4) return std::nullopt;
  const Point3& p0 = points[v[0]];
  // Sums scalar triple products about the first vertex, giving six times the volume. For the
  // tetrahedron with corners at the origin and the three unit points, only the face opposite the
  // origin contributes, and w is 1 for a volume of 1/6.
  double w = 0.0;
  for (const Tri& f : faces) {
    const Point3 &a = points[f[0]], &b = points[f[1]], &c = points[f[2]];
    const double ax = a[0] - p0[0], ay = a[1] - p0[1], az = a[2] - p0[2];
    const double bx = b[0] - p0[0], by = b[1] - p0[1], bz = b[2] - p0[2];
    const double cx = c[0] - p0[0], cy = c[1] - p0[1], cz = c[2] - p0[2];
    w += ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx);
  }
  // Also turns away a NaN, and a boundary wound inward, whose sum is negative.
  if (!(w > 0)) return std::nullopt;

  // Reused between calls on this thread.
  // A cavity of more vertices than the packed faces can index cannot come from a region of cells
  // the callers grow; it is not searched.
  if (v.size() > kIndexMask) return std::nullopt;
  thread_local std::vector<OpenFace> open;
  // The list outlives the call, and an unsuccessful search leaves faces in it.
  open.clear();
  const auto local = [&](std::uint32_t id) {
    return static_cast<std::uint32_t>(std::lower_bound(v.begin(), v.end(), id) - v.begin());
  };
  for (const Tri& f : faces) {
    const std::uint32_t a = local(f[0]), b = local(f[1]), c = local(f[2]);
    open.push_back({packed_key(a, b, c), pack(a, b, c)});
  }
  // Lookups during the search are binary, so the order must hold from the start; it also brings
  // equal keys together for the check below.
  std::sort(open.begin(), open.end(), [](const OpenFace& a, const OpenFace& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < open.size(); ++i)
    if (open[i].key == open[i - 1].key) return std::nullopt;

  // The budget is part of the key, since a larger one may find a fill that a smaller one misses.
  // The high bit keeps searches apart from Delaunay fills: a budget of 500 gives 4294967796.
  std::vector<std::uint64_t> key = FillMemo::key(std::uint64_t{1} << 32 | budget, points, faces, constraints, v);
  if (const FillMemo::Answer* known = fill_memo.find(key)) {
    // Charges what the first search spent, so a remembered answer leaves the budget as a fresh
    // search would. The key holds the same budget, so this cannot go below zero.
    budget -= known->spent;
    if (!known->outcome.filled) return std::nullopt;
    return known->outcome.cells;
  }
  thread_local QuadTable<std::array<std::uint32_t, 2>> lists;
  thread_local std::vector<Candidate> pool;
  thread_local QuadTable<bool> crossings;
  // Entries are identified by vertex ids alone, while coordinates and constraints can differ in
  // the next call, so all three must be emptied together.
  lists.clear();
  pool.clear();
  crossings.clear();
  const std::uint32_t start = budget;
  // The search counts down the caller's budget directly through the reference.
  Search s{points, constraints, v, budget, w, 1e-9 * w, open, lists, pool, crossings, {}};
  const bool found = s.step(0.0);
  // The cells are copied into the memo here because the return below moves them out.
  FillMemo::Answer answer{{found, found ? s.placed : std::vector<Quad>{}, {}}, start - budget};
  fill_memo.insert(std::move(key), std::move(answer));
  if (!found) return std::nullopt;
  return std::move(s.placed);
}

}  // namespace pym::mesh_ops::internal::tet

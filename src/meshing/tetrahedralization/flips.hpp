// Local changes of the working tetrahedralization shared by recovery, improvement and vertex
// removal: the 2-3 flip and edge removal by re-filling a growing region. Both change the mesh only
// through replace_cells, so an attempt that is not possible leaves it as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

struct EdgeRemovalOutcome {
  bool done = false;
  std::vector<std::uint32_t> cells;    // the new cells, when done
  std::vector<std::uint32_t> reached;  // else, after trying: the largest region grown
  std::vector<std::uint32_t> tried;    // and the last region tried
  // When the one region tried was the closed shell and no cell on this face of it (wound
  // outward) could reach the floor.
  std::optional<Tri> unreached;
};

// Edge removals that failed, each kept with what decided it. Where no cell on a face of the closed
// shell could reach the floor: the shell's cells, with which their neighbours still stop the
// growth, and that face, tested again against the points and the floor of then. Else the
// positions of the vertices of the last region tried (of all reached, when called from the edge's
// other end: the shell then comes in another order), and either the change counts of the
// vertices of the largest region grown (they fix every region's cells, so whether the growth goes
// on) or, where the shell alone was tried, that shell, coming the same and in the same order,
// its growth still stopping. While these hold, the same removal fails again, so it is not made.
// Cheaper to ask than a picture: on thin inputs nearly every cell is poor, and each edge is met
// from every cell around it, in every pass. Valid for one mesh and one set of envelope facets.
class FailedEdges {
 public:
  // `floor` gives the quality floor a removal over the given shell cells is asked to beat.
  bool known(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::size_t max_cells,
             const std::function<double(std::span<const std::uint32_t>)>& floor);
  // The removal of ab over up to max_cells cells failed so.
  void remember(const TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::size_t max_cells,
                const EdgeRemovalOutcome& failure);

 private:
  struct Seen {
    std::uint32_t vertex, changes;
    Point3 at;
  };
  struct Cell {
    std::uint32_t id;
    Quad vertices;
  };
  struct Run {
    std::size_t first, tried, last;       // seen_: the tried region's vertices, then the others'
    std::size_t cells_first, cells_last;  // cells_: the shell, in order, when it alone was tried
    std::size_t max_cells;
    std::uint32_t from;  // the edge's end the removal was called from
    std::optional<Tri> unreached;
  };
  bool shell_stops(const TetMesh& mesh, const Run& run);

  std::unordered_map<std::uint64_t, Run> failed_;  // per edge
  std::vector<Seen> seen_;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> shell_, next_;  // scratch of known()
  std::size_t stale_ = 0;              // entries of seen_ no run holds
  std::vector<std::uint32_t> stamp_;  // per vertex, the last remember() that took it
  std::uint32_t epoch_ = 0;
};

// Re-fills that failed, each by what it was asked (an edge removal: its edge, cell limit and
// quality floor) and the cells of the largest region it could reach, with, for a removal with a
// floor, their points and the envelope facets among them. A call with the same picture fails the
// same way, so it is not made again. Without a floor the points and the envelope must not change
// while the store is used.
class FailedRemovals {
 public:
  // `head`, then the vertices of `cells`, each cell's sorted, the cells sorted.
  static std::vector<std::uint32_t> picture(const TetMesh& mesh, std::span<const std::uint32_t> head,
                                            std::span<const std::uint32_t> cells);
  bool contains(const std::vector<std::uint32_t>& key) const { return keys_.contains(key); }
  void insert(std::vector<std::uint32_t> key) { keys_.insert(std::move(key)); }
  std::size_t size() const { return keys_.size(); }
  FailedEdges edges;  // the quality improvement's removals, known by what they read
  // Cells, by their sorted corners, none of whose edges the improvement could remove, each with
  // its corners' change counts then: not tried again while these stay.
  std::map<Quad, Quad> cells;
  // Per cell slot, the fingerprint (flip_visit_fingerprint) of the improvement's last visit there
  // that flipped nothing; 0 for none.
  std::vector<std::uint64_t> flip_visits;

 private:
  struct Hash {
    std::size_t operator()(const std::vector<std::uint32_t>& k) const {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (const std::uint32_t x : k) h = (h ^ x) * 0x100000001b3ull;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  std::unordered_set<std::vector<std::uint32_t>, Hash> keys_;
};

// Cell t and its neighbour across face i become three cells around the segment of their apexes.
// A refusal of replace_cells is thrown unchanged.
EdgeRemovalOutcome flip_2_3(TetMesh& mesh, std::uint32_t t, int i);
// Re-fills the cells around edge ab without it, growing the region by layers of neighbours up to
// max_cells; with a floor, only a re-fill whose smallest dihedral angle beats it is taken.
// `failed` (when given) skips a call that failed before and keeps one that fails now.
EdgeRemovalOutcome remove_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                               std::size_t max_cells, std::optional<double> quality_floor,
                               FailedRemovals* failed = nullptr);
// The same around the edge's shell as the caller read it.
EdgeRemovalOutcome remove_edge(TetMesh& mesh, const EdgeShell& shell, std::uint32_t a, std::uint32_t b,
                               const EnvelopeTables& tables, std::size_t max_cells, std::optional<double> quality_floor,
                               FailedRemovals* failed = nullptr);
// The envelope facets that are faces of the region's cells, sorted by their stored ids.
std::vector<Tri> cavity_envelope_facets(TetMesh& mesh, std::span<const std::uint32_t> region, const EnvelopeTables& tables);

}  // namespace pym::mesh_ops::internal::tet

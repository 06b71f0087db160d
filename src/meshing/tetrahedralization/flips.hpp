// Local changes of the working tetrahedralization shared by recovery, improvement and vertex
// removal: the 2-3 flip and edge removal by re-filling a growing region. Both change the mesh only
// through replace_cells, so an attempt that is not possible leaves it as it was.
#pragma once
#include <cstddef>
#include <cstdint>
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

// Edge removals that failed, each kept with the vertices of the cells it could read (their change
// counts and positions): while these all stay, the same removal fails again, so it is not made.
// Cheaper to ask than a picture: on thin inputs nearly every cell is poor, and each edge is met
// from every cell around it, in every pass. Valid for one mesh and one set of envelope facets.
class FailedEdges {
 public:
  bool known(const TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::size_t max_cells) const;
  // The removal of ab over up to max_cells cells failed; `reached` is the largest region it grew.
  void remember(const TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::size_t max_cells,
                std::span<const std::uint32_t> reached);

 private:
  struct Seen {
    std::uint32_t vertex, changes;
    Point3 at;
  };
  struct Run {
    std::size_t first, last, max_cells;
  };
  std::unordered_map<std::uint64_t, Run> failed_;  // per edge, its run of seen_
  std::vector<Seen> seen_;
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

struct EdgeRemovalOutcome {
  bool done = false;
  std::vector<std::uint32_t> cells;    // the new cells, when done
  std::vector<std::uint32_t> reached;  // else, after trying: the largest region grown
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

// Read-only queries of boundary recovery on the working tetrahedralization.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/flips.hpp"

namespace pym::mesh_ops::internal::tet {

// The limits of boundary recovery: largest corridor or cavity in cells (0: none), steps per
// missing edge or facet, passes over the envelope.
struct RecoveryEffort {
  std::size_t max_cavity_cells = 16;
  std::size_t max_edge_steps = 512;
  std::size_t passes = 8;
};

// The cells in the way of the segment ab: those holding a or b or with a face the closed segment
// meets, reached from the star of a through such cells; ascending.
std::vector<std::uint32_t> edge_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b);
// The segment tu passes strictly through the inside of the triangle f.
bool crosses_facet_interior(std::span<const Point3> points, std::uint32_t t, std::uint32_t u, const Tri& f);

// The list followed by every neighbour of its cells not in it, sorted ascending.
std::vector<std::uint32_t> grow_cavity(std::span<const TetCell> cells, std::span<const std::uint32_t> list);
// grow_cavity applied from `start` until the region holds more than max_cells cells or stops
// growing: the largest region a re-fill growing so from `start` can read.
std::vector<std::uint32_t> last_growth(std::span<const TetCell> cells, std::span<const std::uint32_t> start,
                                       std::size_t max_cells);

// Makes the edge vi-vj disappear by edge removal or a flip around it, unless an envelope facet
// holding it is a face of the mesh. True when the mesh changed; a refused flip is thrown. `failed`
// as for remove_edge.
bool try_remove_edge(TetMesh& mesh, std::uint32_t vi, std::uint32_t vj, const EnvelopeTables& tables,
                     std::size_t max_cavity_cells, FailedRemovals* failed = nullptr);

// Repairs the cells around the segment ab, one step at a time, until the edge exists, the step
// budget is spent or no repair applies; adds no point. Whether the edge exists is the caller's
// test. A refused flip is thrown; `cancel` runs before each step.
void recover_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                  std::size_t max_cavity_cells, std::size_t max_edge_steps, FailedRemovals* failed = nullptr,
                  const CancelCheck& cancel = CancelCheck{});

// The region grown through the cells that have one of the missing faces; when none adds a cell,
// by one layer of face neighbours (grow_cavity).
std::vector<std::uint32_t> grow_through_faces(TetMesh& mesh, std::span<const std::uint32_t> region,
                                              std::span<const Tri> missing);

// One re-fill of `region`: the Delaunay fill of `delaunay_faces`, else, when `search_faces` is
// given, the bounded search over them; the cells found replace the region. True when replaced;
// otherwise `missing` holds the faces the Delaunay fill lacked (none after a refused replacement).
bool refill_region(TetMesh& mesh, std::span<const std::uint32_t> region, std::span<const Tri> delaunay_faces,
                   const std::vector<Tri>* search_faces, const FillConstraints& constraints, std::string_view label,
                   bool allow_hull_change, std::vector<Tri>& missing);

// The cells of the stars of f0, f1 and f2, each once, in star order.
std::vector<std::uint32_t> facet_star_cells(TetMesh& mesh, const Tri& f);
// The facet is no face of the mesh while its three edges are edges of it.
bool is_unrecovered_facet(TetMesh& mesh, const Tri& f);

// Makes every envelope edge an edge and every facet a face of the mesh, adding no point; returns
// what is still missing (edges first, ascending, then facets in envelope order). An interrupt or
// a refused flip is thrown.
std::vector<SurfaceSplit> recover_boundary(TetMesh& mesh, const Envelope& envelope, const RecoveryEffort& effort,
                                           const CancelCheck& cancel);

#ifdef PYM_TEST_HOOKS
// Test builds: when set, sees and may change what recover_boundary returns.
inline std::function<void(const Envelope&, std::vector<SurfaceSplit>&)> force_missing;
#endif

}  // namespace pym::mesh_ops::internal::tet

// One row step of the paver on a front loop: local sizes, row attempts with shrinking, laying the
// accepted row and relaxing the loop it leaves.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "base/option_enums.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

enum class RowOutcome : std::uint8_t { Closed, NewLoop, GaveUp };

struct RowStepResult {
  RowOutcome outcome = RowOutcome::GaveUp;
  std::uint32_t head = 0;  // the new loop's head entry for NewLoop
};

// A step that gives up changes nothing; it then leaves in `kept`, when given, the grid of the front
// near the loop (the loop's box widened by at least 8 h) that it used: the one kept from an earlier
// step on the same store and size, followed to the front as it is, when its window holds this
// loop's and is not much larger. A step that lays a row empties `kept`.
// `cache` keeps the row frames' corners from one step to the next. A loop whose edges are far
// shorter than the size along the contour gets a coarsening row (coarsen.hpp) instead of a row;
// with `coarsen_only` the step gives up where it would lay any other row.
RowStepResult row_step(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double h, FrontRelaxation relax,
                       std::optional<NearFront>* kept = nullptr, RowFrameCache* cache = nullptr,
                       bool coarsen_only = false);

// The shrink of the heights' factors after an attempt named the positions `named` (in that order):
// a named position's by 0.55, each of its two neighbours' by 0.8.
void shrink_named(std::span<double> factors, std::span<const std::uint64_t> named);

// Four sweeps of damped neighbour averaging of the loop's movable nodes, each move kept only while
// every quadrangle at the node stays strictly convex and clear of the loops of `grid` other than the
// entries `own` (sorted); undone when a simple loop came out not simple.
void relax_new_loop(PavingMesh& mesh, const FrontStore& store, std::uint32_t head, FrontRelaxation relax,
                    const NearFront& grid, std::span<const std::uint32_t> own);

}  // namespace pym::paving::internal

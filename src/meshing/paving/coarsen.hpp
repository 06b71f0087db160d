// A coarsening row: where a front runs along the contour (or a coarsening row before it) with
// edges far shorter than the size, every three such edges become one, so that the rows after it
// meet edges of about the size instead of keeping the contour's node count all the way in.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "meshing/paving/front.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

inline constexpr double kFineEdge = 0.4;  // an edge at most this many sizes long is short

// The row that turns each run of three short edges a0 a1 a2 a3 (at most 0.4 of the size, the
// longest at most twice the shortest, a1 and a2 no sharper than a row side, every node a contour
// node or one a coarsening row left on its front) into one edge b0 b3 one layer in, through four
// quadrangles around two inner points; the other positions get an ordinary row of the same height.
// Heights are about two thirds of the loop's edges there, times `factor`, growing along the loop by
// at most half an edge per position. A run whose quadrangles do not come out convex is dropped and
// the row laid again (a few times at most). nullopt when such runs hold less than a quarter of the
// loop's edges or the row cannot be laid (the caller lays an ordinary row instead). `nodes` and
// `positions` follow `loop`, `sizes` gives the target size at each position. `passed_over`, when
// given, is set when an edge short enough was left out only because an end of it does not coarsen
// (a mesh that coarsens inside too would have taken it).
std::optional<Row> coarsening_row(const PavingMesh& mesh, const FrontStore& store, std::span<const std::uint32_t> loop,
                                  std::span<const std::uint32_t> nodes, std::span<const Point2> positions,
                                  std::span<const double> sizes, double factor, bool* passed_over = nullptr);

// Whether the node may start a coarsening run: a contour node or one a coarsening row left on
// its front; any node when the mesh coarsens inside too.
bool coarsens(const PavingMesh& mesh, std::uint32_t v);

}  // namespace pym::paving::internal

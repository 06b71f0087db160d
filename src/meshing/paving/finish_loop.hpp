// Finishing of a front loop the rows can no longer advance: closed when it is a simple
// counter-clockwise polygon, else reduced by merging its nodes and, if needed, closed together
// with one neighbouring cell; a wide loop turned inside out is refused.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// Takes the loop off the front and meshes what it encloses. Fails with "<name>: the advancing front
// folded onto itself near (x, y) …" for a clockwise or flat loop wider than about s / 2.
void finish_loop(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double s, std::string_view name);

// A simple counter-clockwise loop of nodes (already off the front) closed by chords between its
// nodes when that honours the size and leaves no needle; else filled at size s when that holds.
void close_at_size(PavingMesh& mesh, const std::vector<std::uint32_t>& ids, double s);

// Where a message places something: "(x, y)", six decimals.
std::string format_place(const Point2& p);
// The mean of the points; (0, 0) for none.
Point2 mean_point(std::span<const Point2> pts);

}  // namespace pym::paving::internal

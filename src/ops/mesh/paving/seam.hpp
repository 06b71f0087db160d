// Seams and splits of front loops: cutting what is left of a region in two where two stretches of
// front come close, by merging two nodes (seam) or by a straight link between them (split).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ops/mesh/paving/front.hpp"
#include "ops/mesh/paving/paving_mesh.hpp"
#include "ops/mesh/paving/proximity.hpp"

namespace pym::paving::internal {

using EntryPair = std::pair<std::uint32_t, std::uint32_t>;

// The straight link from entry i's node to entry j's starts into the unmeshed side at both ends
// and crosses no front segment.
bool link_is_admissible(const FrontStore& store, std::span<const Point2> points, const ProximityGrid& grid,
                        std::uint32_t i, std::uint32_t j);

// The closest admissible seam from an entry of the loop, within 0.72 × size (smaller entry first).
std::optional<EntryPair> find_seam(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                   double size, bool all_quad);
// Merges the nodes of a and b and re-links the front at the merged node; pushes the loops it
// makes. False, nothing changed, when neither merge direction is valid.
bool seam_loop(PavingMesh& mesh, FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack);

// The first admissible split of the loop over the radii size, 2, 4 and 8 × size.
std::optional<EntryPair> find_split(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                    double size, bool all_quad);
// Links b back to a and makes two loops sharing that link; the mesh is not touched.
void split_loop(FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack);

}  // namespace pym::paving::internal

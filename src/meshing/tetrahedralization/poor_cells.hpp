// The last resort for inside cells that improvement left poor while they hold an inner vertex:
// taking the vertex out, or splitting the cell, kept only where the mesh comes out better.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "meshing/tetrahedralization/flips.hpp"

namespace pym::mesh_ops::internal::tet {

// The smallest dihedral angles of the live cells listed that are below `below`, ascending.
std::vector<double> poor_angles(const TetMesh& mesh, std::span<const std::uint32_t> cells, double below);

// True when poor angles `a` beat `b`: at the first rank where they differ, a's angle is the
// larger, a rank one list lacks counting as `below`.
bool better_poor_angles(std::span<const double> a, std::span<const double> b, double below);

// Each live inside cell below `below` degrees holding an inner vertex (not a point of `env`),
// worst first, is tried without each of its inner vertices in turn, then split at its centroid,
// 48 tries at most per call. When there is such a cell, the whole inside is first improved once
// more (improve_quality, polish_poor_vertices below `polish`, improve_quality again when it moved
// a vertex). A try works on a copy of the inside cells around the cell's corners and their
// neighbours, whose hull and envelope facets stay: the try, then the same improvement on the copy.
// The copy replaces those cells when its poor angles beat theirs; else the mesh is untouched.
// Goes round while a try stays, three times at most. `inside` and `free` follow the mesh (a vertex
// taken out is no longer free). Returns the tries kept. `failed` serves the improvement of the
// whole inside, as for improve_quality; the cells it holds as tried, their corners' cells
// unchanged, are not tried again in a patch until the try changes the cells around them.
std::size_t rework_poor_cells(TetMesh& mesh, std::vector<std::uint8_t>& inside, std::vector<std::uint8_t>& free,
                              const Envelope& env, const FaceKeySet& keys, double below, double polish,
                              const CancelCheck& cancel, FailedRemovals* failed = nullptr);

}  // namespace pym::mesh_ops::internal::tet

// Paving of the inside of a closed contour: rows of quadrangles laid inward from the loops,
// seams, splits and small loops closed, then cleanup and smoothing. The contour is never touched.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "atoms/element_type.hpp"
#include "base/cancel.hpp"
#include "base/option_enums.hpp"
#include "containers/mesh.hpp"
#include "meshing/contour.hpp"
#include "meshing/paving/finish_mesh.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/options.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving {

// The stages of pave_surface, grid_surface and grid_surface2.
namespace internal {

// The driver's queued loops: `pending` is taken first, in order; then `stack`, last pushed first.
struct FrontWork {
  std::deque<FrontTask> pending;
  std::vector<FrontTask> stack;
};

// The loop of fronts: rows, seams, splits, joins and finishing of the queued loops until none is
// left. Fails with "<name>: the advancing front did not converge …" (naming `edges`, the contour's
// segment count) once more than `budget` loops have been taken, or with the errors of the joins,
// finish_loop and `check`.
void run_fronts(PavingMesh& mesh, FrontStore& store, FrontWork work, double h, const PaveOptions& options,
                std::uint64_t edges, std::uint64_t budget, const CancelCheck& check, std::string_view name);

#ifdef PYM_TEST_HOOKS
// Test builds: the splits run_fronts has made.
inline std::atomic<std::size_t> splits_made = 0;
#endif

// One domain in its meshing plane; `name` begins every message.
// `place` turns plane points into the places messages name.
PavedMesh pave_domain(const mesh_ops::ContourDomain& domain, const PaveOptions& options, const CancelCheck& check,
                      std::string_view name, const PlaceFrame& place = {});

// One mesh on the contour's Coords: a QUA4 submesh, then a TRI3 submesh of the triangles left.
// No node is left in the Coords on failure. `check` runs before the nodes are added and every few
// thousand nodes placed.
Mesh assemble_paved_mesh(const mesh_ops::ContourDomains& domains, const std::vector<PavedMesh>& meshes,
                         std::string_view name, const CancelCheck& check);

// The body shared by the surface meshers: checks, domains, paving, assembly, element type.
Mesh surface_mesh(const Mesh& contour, ElementType element_type, const PaveOptions& options, const CancelCheck& check,
                  std::string_view name);

}  // namespace internal

// "pave_surface: element_type must be QUA4, QUA8 or QUA9, got <TYPE>", "... size must be
// > 0, got <x>", "... must be finite, got inf", the contour's, the driver's and the check's errors.
// The options' mode is Pave and their band 0, whatever they hold.
Mesh pave_surface(const Mesh& contour, ElementType element_type, const PaveOptions& options,
                  const CancelCheck& check);

}  // namespace pym::paving

// grid_surface and grid_surface2: a grid core inside each domain of a closed contour, the band
// between core and contour paved. They share the body of pave_surface.
#pragma once
#include "atoms/element_type.hpp"
#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/paving/options.hpp"

namespace pym::paving {

// A tensor grid on the contour's aligned sides; `band` more cells of clearance from the contour.
// Messages begin "grid_surface: ". The options' mode is set by each entry whatever it holds.
Mesh grid_surface(const Mesh& contour, ElementType element_type, const PaveOptions& options, const CancelCheck& check);
// A grid with one line per node of the contour's aligned sides. Messages begin "grid_surface2: ".
Mesh grid_surface2(const Mesh& contour, ElementType element_type, const PaveOptions& options,
                   const CancelCheck& check);

}  // namespace pym::paving

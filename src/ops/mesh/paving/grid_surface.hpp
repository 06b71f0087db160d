// grid_surface and grid_surface2: a grid core inside each domain of a closed contour, the band
// between core and contour paved. They share the body of pave_surface.
#pragma once
#include <cstdint>
#include <optional>

#include "atoms/element_type.hpp"
#include "base/cancel.hpp"
#include "base/option_enums.hpp"
#include "containers/mesh.hpp"

namespace pym::paving {

// A tensor grid on the contour's aligned sides; `band` more cells of clearance from the contour.
// Messages begin "grid_surface: ".
Mesh grid_surface(const Mesh& contour, ElementType element_type, std::optional<double> size, std::uint64_t band,
                  bool all_quad, FrontRelaxation relax, const CancelCheck& check);
// A grid with one line per node of the contour's aligned sides. Messages begin "grid_surface2: ".
Mesh grid_surface2(const Mesh& contour, ElementType element_type, std::optional<double> size, std::uint64_t band,
                   bool all_quad, FrontRelaxation relax, const CancelCheck& check);

}  // namespace pym::paving

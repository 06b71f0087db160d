/*
 * Two thin entry points hand their contour, a mesher mode and their own name to one helper, which
 * passes the work on to surface_mesh.
 */
#include "meshing/paving/grid_surface.hpp"

#include "meshing/paving/pave_surface.hpp"

namespace pym::paving {

namespace {

Mesh grid_mesh(const Mesh& contour, ElementType element_type, const PaveOptions& options, const CancelCheck& check,
               MesherMode mode, std::string_view name) {
  // The caller's options are const, so the mode is overwritten in a copy; every other setting
  // reaches surface_mesh as given.
  PaveOptions grid = options;
  grid.mode = mode;
  return internal::surface_mesh(contour, element_type, grid, check, name);
}

}  // namespace

Mesh grid_surface(const Mesh& contour, ElementType element_type, const PaveOptions& options, const CancelCheck& check) {
  return grid_mesh(contour, element_type, options, check, MesherMode::Grid, "grid_surface");
}

Mesh grid_surface2(const Mesh& contour, ElementType element_type, const PaveOptions& options,
                   const CancelCheck& check) {
  return grid_mesh(contour, element_type, options, check, MesherMode::Grid2, "grid_surface2");
}

}  // namespace pym::paving

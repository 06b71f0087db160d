/*
 * Both entry points funnel into one helper, which packs its loose arguments into a PaveOptions and
 * passes the contour on to surface_mesh. They differ only in the mode and the name they supply, so
 * a change to the helper reaches both.
 */
#include "ops/mesh/paving/grid_surface.hpp"

#include "ops/mesh/paving/pave_surface.hpp"

namespace pym::paving {

namespace {

Mesh grid_mesh(const Mesh& contour, ElementType element_type, std::optional<double> size, std::uint64_t band,
               bool all_quad, FrontRelaxation relax, const CancelCheck& check, MesherMode mode,
               std::string_view name) {
  // Fields are set by name, so a PaveOptions member not listed here keeps its default. A new
  // option has to be added here before either entry point can pass it on.
  PaveOptions options;
  options.size = size;
  options.all_quad = all_quad;
  options.relax = relax;
  options.band = band;
  options.mode = mode;
  return surface_mesh(contour, element_type, options, check, name);
}

}  // namespace

Mesh grid_surface(const Mesh& contour, ElementType element_type, std::optional<double> size, std::uint64_t band,
                  bool all_quad, FrontRelaxation relax, const CancelCheck& check) {
  return grid_mesh(contour, element_type, size, band, all_quad, relax, check, MesherMode::Grid, "grid_surface");
}

Mesh grid_surface2(const Mesh& contour, ElementType element_type, std::optional<double> size, std::uint64_t band,
                   bool all_quad, FrontRelaxation relax, const CancelCheck& check) {
  return grid_mesh(contour, element_type, size, band, all_quad, relax, check, MesherMode::Grid2, "grid_surface2");
}

}  // namespace pym::paving

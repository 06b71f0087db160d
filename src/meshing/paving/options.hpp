// The options of the paving meshers (pave_surface, grid_surface, grid_surface2).
#pragma once
#include <cstdint>
#include <optional>

#include "base/option_enums.hpp"

namespace pym::paving {

enum class MesherMode : std::uint8_t { Grid, Grid2, Pave };

struct PaveOptions {
  std::optional<double> size{};  // absent: the mean contour edge of each domain
  bool all_quad = false;
  FrontRelaxation relax = FrontRelaxation::Free;
  std::uint64_t band = 0;  // grid modes: more cells of clearance between grid and contour
  MesherMode mode = MesherMode::Pave;  // set by the entry
};

}  // namespace pym::paving

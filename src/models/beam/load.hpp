// The consistent nodal loads of a distributed density on a two-node beam cell.
#pragma once
#include <cstddef>
#include <span>

#include "models/physics_kind.hpp"

namespace pym {

// Adds to `out` (node 0's rows then node 1's, the configuration's dual rows per node: f_w, m_theta;
// f_x, f_y, m_z; f_x … m_z) the work-equivalent loads of a density on dual row `row` of the
// configuration (a force on a translation row, a moment on a rotation row), given by `values` at
// the reduced abscissas `points` (beam_load_integrals), per unit true length. The work is taken
// through the cell's own interpolation: in each bending plane the deflection functions for a force
// across the cell and the rotation functions for a moment across it, with the plane's shear ratio
// (`phi[0]` for the (v, θz) plane, the only one in 1-D and 2-D, `phi[1]` for the (w, θy) plane;
// zeros give the cubic Hermite functions, whose rotation functions are their derivatives); a force
// along the cell and a moment about it through the linear functions. The 3-D planes are those of
// frame3d_axes; planar cells take θ = dw/dx along the global axis. A cell of zero length adds
// nothing; a non-finite coordinate gives non-finite loads.
void add_beam_load(BeamConfiguration config, std::size_t row, std::span<const double> x0, std::span<const double> x1,
                   const double phi[2], std::span<const double> points, std::span<const double> values,
                   std::span<double> out);

}  // namespace pym

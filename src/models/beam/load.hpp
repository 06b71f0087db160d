// The consistent nodal loads of a distributed density on a two-node Hermite beam cell.
#pragma once
#include <cstddef>
#include <span>

#include "models/physics_kind.hpp"

namespace pym {

// Adds to `out` (node 0's rows then node 1's, the configuration's dual rows per node: f_w, m_theta;
// f_x, f_y, m_z; f_x … m_z) the work-equivalent loads of a density along translation row
// `direction` (0 to dim − 1), given by `values` at the reduced abscissas `points`
// (beam_load_integrals), per unit true length. The part of the load across the cell goes through
// the Hermite functions, with end moments L²/12·e1 × p for a uniform p, the part along it through
// the linear ones; planar cells take θ = dw/dx along the global axis. A cell of zero length adds
// nothing; a non-finite coordinate gives non-finite loads.
void add_beam_load(BeamConfiguration config, std::size_t direction, std::span<const double> x0,
                   std::span<const double> x1, std::span<const double> points, std::span<const double> values,
                   std::span<double> out);

}  // namespace pym

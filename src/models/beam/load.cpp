#include "models/beam/load.hpp"

#include <cmath>

#include "base/error.hpp"
#include "models/beam/interpolation.hpp"
#include "models/beam/section.hpp"
#include "models/cell_geometry.hpp"

namespace pym {

void add_beam_load(BeamConfiguration config, std::size_t direction, std::span<const double> x0,
                   std::span<const double> x1, std::span<const double> points, std::span<const double> values,
                   std::span<double> out) {
  const std::size_t dim = static_cast<std::size_t>(config) + 1, rows = beam_dofs_per_node(config);
  PYM_ASSERT(x0.size() >= dim && x1.size() >= dim && direction < dim && out.size() >= 2 * rows,
             "add_beam_load: a cell or an output of the wrong size");
  double e[3] = {}, l2 = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    e[k] = x1[k] - x0[k];
    l2 += e[k] * e[k];
  }
  const double length = std::sqrt(l2);
  if (length <= kZeroLength) return;
  for (std::size_t k = 0; k < dim; ++k) e[k] /= length;
  const BeamLoadIntegrals s = beam_load_integrals(points, values, length);
  // e1 × the loaded direction: the axis of the end moments.
  double axis[3] = {};
  if (dim == 3) {
    const std::size_t j = (direction + 1) % 3, k = (direction + 2) % 3;
    axis[j] = e[k];
    axis[k] = -e[j];
  } else if (dim == 2) {
    axis[0] = direction == 0 ? -e[1] : e[0];
  } else {
    axis[0] = e[0];  // the sign of the cell: θ = dw/dx along the global axis
  }
  for (std::size_t a = 0; a < 2; ++a) {
    double* node = out.data() + a * rows;
    const double across = s.hermite[2 * a], moment = s.hermite[2 * a + 1];
    if (dim == 1) {
      node[0] += across;
      node[1] += moment * axis[0];
      continue;
    }
    // H·p + (ℓ − H)·(e1·p)·e1, p the unit load along `direction`.
    const double along = (s.linear[a] - across) * e[direction];
    for (std::size_t k = 0; k < dim; ++k) node[k] += (k == direction ? across : 0.0) + along * e[k];
    const std::size_t moments = rows - dim;
    for (std::size_t k = 0; k < moments; ++k) node[dim + k] += moment * axis[k];
  }
}

}  // namespace pym

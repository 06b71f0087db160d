/*
 * Builds the callables that turn node values into Gauss-point values, and material data into
 * thermal strains or radiative fluxes. The nodal ones handle a whole cell: they derive the number
 * of values per point from the chunk size, then loop over Gauss points, output values and nodes.
 * The point ones handle a single output slice and read their inputs at indices fixed when the
 * closure is built. The pairs from small_strain_layout suit both the deformation and the thermal
 * strain closures, which keeps the two strains in the same component order.
 */
#include "models/point_closures.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "models/naming.hpp"

namespace pym {

// In 2-D the pairs are (0,0), (0,1), (1,1). With zz the names are one longer than the pairs, and
// that last slot is where deformation_closure writes its hoop strain.
StrainLayout small_strain_layout(std::size_t dim, bool zz) {
  StrainLayout out;
  out.names = tensor_component_names("eps", dim);
  for (std::size_t a = 0; a < dim; ++a)
    for (std::size_t b = a; b < dim; ++b)
      out.pairs.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
  if (zz) out.names.push_back("eps_zz");
  return out;
}

NodalClosure interpolation_closure() {
  return [](const CellGeometry& cell, std::span<const double> gathered, std::span<double> chunk) {
    const std::size_t m = cell.nodes_per_cell(), n_g = cell.n_gauss();
    // Both component counts come from the slice sizes: a chunk of 12 over 4 Gauss points gives n =
    // 3. A cell without nodes gets k = 0 instead of a division by zero.
    const std::size_t k = m == 0 ? 0 : gathered.size() / m, n = chunk.size() / n_g;
    // When the output is wider than the gathered data, the surplus values are left untouched.
    const std::size_t count = std::min(n, k);
    for (std::size_t g = 0; g < n_g; ++g) {
      const std::vector<double>& shape = cell.tables().n[g];
      double* out = chunk.data() + g * n;
      for (std::size_t j = 0; j < count; ++j) {
        double v = 0.0;
        for (std::size_t a = 0; a < m; ++a) v += shape[a] * gathered[j + a * k];
        out[j] = v;
      }
    }
  };
}

NodalClosure deformation_closure(std::vector<StrainPair> pairs, std::size_t stride, bool axisymmetric) {
  return [pairs = std::move(pairs), stride, axisymmetric](const CellGeometry& cell, std::span<const double> gathered,
                                                          std::span<double> chunk) {
    const std::size_t m = cell.nodes_per_cell(), d = cell.dim(), n_g = cell.n_gauss(), n = chunk.size() / n_g;
    // The hoop strain needs one slot beyond the pairs, so it is counted before anything is
    // written.
    PYM_ASSERT(pairs.size() + (axisymmetric ? 1 : 0) <= n, "deformation: more values than the output holds");
    double grad[MAX_CELL_DOFS];
    for (std::size_t g = 0; g < n_g; ++g) {
      cell.shape_gradients(g, grad);
      double* out = chunk.data() + g * n;
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [i, j] = pairs[p];
        PYM_ASSERT(i < d && j < d && i < stride && j < stride, "deformation: a pair outside the axes");
        double v = 0.0;
        // Node a holds component i at i + a·stride, and its shape derivative along axis j at a·d +
        // j. For i = j both terms are equal and the half below restores ∂u_i/∂x_i; shears come out
        // as tensor components, not engineering ones.
        for (std::size_t a = 0; a < m; ++a)
          v += gathered[i + a * stride] * grad[a * d + j] + gathered[j + a * stride] * grad[a * d + i];
        out[p] = 0.5 * v;
      }
      if (!axisymmetric) continue;
      // Component 0 is taken as the radial displacement. The radius comes from the same sample as
      // the shape values, so numerator and denominator belong to the same place.
      const HoopSample hoop = cell.hoop_sample(g);
      double u_r = 0.0;
      for (std::size_t a = 0; a < m; ++a) u_r += hoop.shape_values[a] * gathered[a * stride];
      out[pairs.size()] = u_r / hoop.radius;
    }
  };
}

// The component index runs slowest: for k = 2 in 2-D a point holds ∂u_0/∂x_0, ∂u_0/∂x_1,
// ∂u_1/∂x_0, ∂u_1/∂x_1. Here k is also the node stride of the gathered values, so it must equal
// their component count.
NodalClosure gradient_closure(std::size_t k) {
  return [k](const CellGeometry& cell, std::span<const double> gathered, std::span<double> chunk) {
    const std::size_t m = cell.nodes_per_cell(), d = cell.dim(), n_g = cell.n_gauss(), n = chunk.size() / n_g;
    PYM_ASSERT(k * d <= n, "gradient: more values than the output holds");
    double grad[MAX_CELL_DOFS];
    for (std::size_t g = 0; g < n_g; ++g) {
      cell.shape_gradients(g, grad);
      double* out = chunk.data() + g * n;
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t c = 0; c < d; ++c) {
          double v = 0.0;
          for (std::size_t a = 0; a < m; ++a) v += gathered[j + a * k] * grad[a * d + c];
          out[j * d + c] = v;
        }
      }
    }
  };
}

PointClosure thermal_strain_closure(std::uint32_t temperature, std::uint32_t alpha, double t_ref,
                                    std::vector<StrainPair> pairs, bool zz, std::size_t zz_position) {
  return [=, pairs = std::move(pairs)](const CellGeometry&, std::size_t, std::span<const double> deformation,
                                       std::span<const double>, std::span<const double> material,
                                       std::span<double> out) {
    PYM_ASSERT(temperature < deformation.size() && alpha < material.size() && pairs.size() <= out.size(),
               "thermal_strain: an index outside its slice");
    // At 120 with t_ref = 20 and α = 1e-5 the strain is 1e-3. It goes to pairs with equal axes
    // only, as free expansion causes no shear.
    const double strain = (deformation[temperature] - t_ref) * material[alpha];
    for (std::size_t q = 0; q < pairs.size(); ++q) out[q] = pairs[q].first == pairs[q].second ? strain : 0.0;
    if (zz) {
      PYM_ASSERT(zz_position < out.size(), "thermal_strain: eps_zz outside the output");
      out[zz_position] = strain;
    }
  };
}

// Squaring twice gives the fourth powers. Temperatures must be absolute, since the law does not
// hold on a shifted scale; the flux is positive when the body is hotter than its surroundings and
// zero at equal temperatures.
double radiative_flux(double temperature, double emissivity, double ambient, double sigma) {
  const double t2 = temperature * temperature, a2 = ambient * ambient;
  return sigma * emissivity * (t2 * t2 - a2 * a2);
}

PointClosure radiative_flux_closure(std::uint32_t temperature, std::uint32_t emissivity, std::uint32_t ambient,
                                    std::optional<std::uint32_t> sigma) {
  return [=](const CellGeometry&, std::size_t, std::span<const double> deformation, std::span<const double>,
             std::span<const double> material, std::span<double> out) {
    PYM_ASSERT(!out.empty() && temperature < deformation.size() && emissivity < material.size() &&
                   ambient < material.size() && (!sigma || *sigma < material.size()),
               "radiative flux: an index outside its slice");
    // The presence of a sigma index is fixed when the closure is built, but its value is read from
    // the material slice at each point and may therefore vary.
    out[0] = radiative_flux(deformation[temperature], material[emissivity], material[ambient],
                            sigma ? material[*sigma] : kStefanBoltzmann);
  };
}

}  // namespace pym

/*
 * Implements the Euler-Bernoulli beam as planar, 2-D frame and 3-D frame: stiffness, mass,
 * geometric stiffness and the elastic section law. bernoulli runs the shared setup checks and
 * wraps the record in a sub-model; most calls then switch on the configuration. Bending stiffness
 * comes from bernoulli_curvature_matrix, summed over Gauss points, and frames combine it with
 * axial and torsion terms before rotating to global axes. Material values are reached by position,
 * so the lists in bernoulli_point_names and the indices given to required, optional_or_fail and
 * section_value must change together.
 */
#include "models/bernoulli.hpp"

#include <cmath>

#include "base/error.hpp"
#include "models/beam.hpp"
#include "models/beam/frame.hpp"
#include "models/beam/frame3d.hpp"
#include "models/beam/interpolation.hpp"
#include "models/cell_geometry.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

// The order is a contract: integrate_point writes its results in it, and it follows the leading
// rows of the beam strain matrix. Shear rows come last there, so having no shear force leaves no
// gap.
std::vector<std::string> bernoulli_state_components(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {"M"};
    case BeamConfiguration::Frame2D:
      return {"N", "M"};
    case BeamConfiguration::Frame3D:
      return {"N", "M_y", "M_z", "T"};
  }
  panic("bernoulli_state_components: unknown configuration");
}

// The third list fixes the indices used with required and mat: in frame_2d, 0 is E, 1 is A and 2
// is I. planar_1d has A in the last list instead, because its mass needs the area and its
// stiffness does not.
PointKernelNames bernoulli_point_names(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D:
      return {{"kappa"}, {}, {"E", "I"}, {"A", "rho"}};
    case BeamConfiguration::Frame2D:
      return {{"eps", "kappa"}, {}, {"E", "A", "I"}, {"rho"}};
    case BeamConfiguration::Frame3D:
      return {{"eps", "kappa_y", "kappa_z", "torsion"}, {}, {"E", "A", "I_y", "I_z", "J", "G"}, {"rho"}};
  }
  panic("bernoulli_point_names: unknown configuration");
}

void add_bernoulli_bending(double ei, double half_length, std::span<const double> d2h, double weight,
                           std::span<double, 16> block) {
  PYM_ASSERT(d2h.size() >= 4, "add_bernoulli_bending: a row of second derivatives holds fewer than four values");
  const double h = half_length;
  double b[4];
  for (std::size_t k = 0; k < 4; ++k) {
    // Odd entries belong to the rotations. The reference functions take a slope per unit of ξ,
    // which is h times the slope per unit of x, hence the factor h.
    const double v = (k % 2 == 1) ? d2h[k] * h : d2h[k];
    // Two derivatives in x cost 1/h², so h must not be zero. With h = 2, a row 0, -0.5, 0, 0.5
    // gives b = 0, -0.25, 0, 0.25, which is a curvature of (θ₂ - θ₁) / 4 over a cell of length 4.
    b[k] = v / (h * h);
  }
  const double scale = ei * weight;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) block[i * 4 + j] += scale * b[i] * b[j];
}

// constinit has the table ready before any dynamic initialisation runs, and extern gives the const
// object external linkage so other sources can refer to it.
extern constinit const PhysicsKind kBernoulliKind{PhysicsKind::Table{
    .name = "Bernoulli",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::Own, LayoutShape::OwnByBeam, LayoutShape::None},
    .optional_source = OptionalSource::ByBeam,
    .variables = beam_variables,
}};

}  // namespace pym

// ---- the record ----

namespace pym {

std::array<double, 16> bernoulli_curvature_matrix(const CellGeometry& cell, double ei) {
  // Must start at zero, because add_bernoulli_bending accumulates into the block point after
  // point.
  std::array<double, 16> k{};
  const GaussTables& t = cell.tables();
  PYM_ASSERT(t.field_d2n.size() == cell.n_gauss(), "Bernoulli: a space without Hermite second derivatives");
  const double h = cell.half_length();
  for (std::size_t g = 0; g < cell.n_gauss(); ++g)
    add_bernoulli_bending(ei, h, t.field_d2n[g], cell.integration_weight(g), k);
  return k;
}

Bernoulli::Bernoulli(Setup setup) : BeamRecord(kBernoulliKind, std::move(setup)) {}

SubModelHandle bernoulli(const SubSpaceHandle& fespace) {
  // The two texts surround the name of the interpolation found, so the first ends at "got" and the
  // second opens with a full stop.
  return SubModel::make<Bernoulli>(BeamRecord::setup(
      fespace, kBernoulliKind, Interpolation::HERMITE3,
      "the beam interpolates its deflection with cubic Hermite functions, so it needs a HERMITE3 subspace — got ",
      ". Build it with `FiniteElementSpace(mesh, \"HERMITE3\")`. A Lagrange subspace would carry a "
      "linear deflection, whose curvature is identically zero."));
}

std::vector<std::string> Bernoulli::material_components() const {
  return bernoulli_point_names(configuration()).material;
}
std::vector<std::string> Bernoulli::stress_components() const { return bernoulli_state_components(configuration()); }
std::vector<std::string> Bernoulli::strain_components() const {
  return bernoulli_point_names(configuration()).deformation;
}

void Bernoulli::element_matrix(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  // Refuses a zero-length cell before the axial and torsion terms divide by L. The results are
  // added to out, whose earlier contents are kept.
  const double L = checked_length(cell);
  const double e = required(a, 0);
  switch (configuration()) {
    case BeamConfiguration::Planar1D: {
      const auto k = bernoulli_curvature_matrix(cell, e * required(a, 1));
      for (std::size_t n = 0; n < 16; ++n) out[n] += k[n];
      return;
    }
    case BeamConfiguration::Frame2D: {
      const Frame2dAxis axis = frame_2d_axis(cell);
      const double ea = e * required(a, 1) / L;
      // Row-major 2 × 2 block over the two axial displacements: equal displacements give no force.
      const double axial[4] = {ea, -ea, -ea, ea};
      const auto bending = bernoulli_curvature_matrix(cell, e * required(a, 2));
      double local[36];
      frame_2d_local(axial, bending.data(), local);
      frame_2d_rotate_add(local, axis, out);
      return;
    }
    case BeamConfiguration::Frame3D: {
      const Frame3dAxes axes = frame3d_cell_axes(cell, name());
      double local[144] = {};
      const double ea = e * required(a, 1) / L, gj = required(a, 5) * required(a, 4) / L;
      // With six DOFs per node, 0 and 6 are the axial displacements and 3 and 9 the twists. Each
      // pair gets a two-node spring: EA/L is added at (0, 0) and (6, 6) and subtracted at (0, 6)
      // and (6, 0).
      constexpr std::size_t pairs[2][2] = {{0, 6}, {3, 9}};
      const double values[2] = {ea, gj};
      for (std::size_t p = 0; p < 2; ++p) {
        const std::size_t i = pairs[p][0], j = pairs[p][1];
        local[i * 12 + i] += values[p];
        local[j * 12 + j] += values[p];
        local[i * 12 + j] -= values[p];
        local[j * 12 + i] -= values[p];
      }
      // Deflection in the v plane bends about z and takes I_z, index 3; the w plane takes I_y,
      // index 2. Swapping them goes unnoticed on a section where both are equal.
      const auto pv = bernoulli_curvature_matrix(cell, e * required(a, 3));
      const auto pw = bernoulli_curvature_matrix(cell, e * required(a, 2));
      frame3d_put_plane_v(pv.data(), local);
      frame3d_put_plane_w(pw.data(), local);
      frame3d_rotate(local, axes, out, true);
      return;
    }
  }
}

void Bernoulli::element_mass(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  // rho closes the optional names: it follows A in planar_1d and stands alone for the frames.
  const std::size_t last = optional_material_components().size() - 1;
  const double rho = optional_or_fail(a, last, "rho");
  const double e = required(a, 0);
  switch (configuration()) {
    case BeamConfiguration::Planar1D: {
      const double area = optional_or_fail(a, 0, "A");
      const double i = required(a, 1);
      // Called only for its refusal of a zero-length cell; the signed dx is needed below, not the
      // length.
      checked_length(cell);
      const double dx = cell.node_position(1)[0] - cell.node_position(0)[0];
      // The mass is built on the positive length, and the cell's direction is then applied by
      // orient_planar from the signed dx.
      auto m = beam_bending_mass(rho * area, rho * i, e * i, std::nullopt, std::abs(dx));
      orient_planar(dx, m.data());
      for (std::size_t n = 0; n < 16; ++n) out[n] += m[n];
      return;
    }
    case BeamConfiguration::Frame2D: {
      const double area = required(a, 1), i = required(a, 2);
      frame_2d_mass(cell, rho * area, rho * i, e * i, std::nullopt, out);
      return;
    }
    case BeamConfiguration::Frame3D:
      frame3d_mass(cell, name(), rho, required(a, 1), required(a, 2), required(a, 3), e, std::nullopt, std::nullopt,
                   std::nullopt, out);
      return;
  }
}

void Bernoulli::element_geometric(const ElementArgs& a, std::span<double> out) const {
  // axial_force refuses planar_1d, which has no N in its state, so the else branch below is
  // reached by the 3-D frame alone.
  const double n = axial_force(a);
  if (configuration() == BeamConfiguration::Frame2D)
    frame_2d_geometric(a.cells[0], n, out);
  else
    frame3d_geometric(a.cells[0], name(), n, out);
}

void Bernoulli::integrate_point(const PointArgs& p, std::span<double> out) const {
  // The kernel maps position i in the name lists to the component's place in the point's row, so
  // zones may order their components differently.
  auto strain = [&](std::size_t i) { return p.deformation[p.kernel.deformation[i]]; };
  // Each value passes section_value on every use, so a stiffness that is not positive and finite
  // stops the integration; J alone may be zero.
  auto mat = [&](std::size_t i) { return section_value(p.material[p.kernel.material[i]], i); };
  switch (configuration()) {
    case BeamConfiguration::Planar1D:
      // Each force depends on its own strain only and no previous state is read. E = 200, I = 0.5
      // and a curvature of 0.01 give M = 1.
      out[0] = mat(0) * mat(1) * strain(0);
      return;
    case BeamConfiguration::Frame2D:
      out[0] = mat(0) * mat(1) * strain(0);
      out[1] = mat(0) * mat(2) * strain(1);
      return;
    case BeamConfiguration::Frame3D:
      out[0] = mat(0) * mat(1) * strain(0);
      out[1] = mat(0) * mat(2) * strain(1);
      out[2] = mat(0) * mat(3) * strain(2);
      // G is index 5 and J index 4, as in the torsion term of element_matrix.
      out[3] = mat(5) * mat(4) * strain(3);
      return;
  }
}

}  // namespace pym

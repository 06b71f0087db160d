// Timoshenko: the shear-deformable beam in its three configurations.
#include "models/timoshenko.hpp"

#include <cmath>

#include "models/beam.hpp"
#include "models/beam/frame.hpp"
#include "models/beam/frame3d.hpp"
#include "models/beam/interpolation.hpp"
#include "models/cell_geometry.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

// constinit makes this a compile-time initialization, so other static objects can refer to it
// whatever the order of start-up; extern gives the const object external linkage.
extern constinit const PhysicsKind kTimoshenkoKind{PhysicsKind::Table{
    .name = "Timoshenko",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Beam, LayoutShape::Beam, LayoutShape::ByBeam, LayoutShape::None},
    .computed_blocks = true,
    .optional_source = OptionalSource::ByBeam,
    .variables = beam_variables,
}};

Timoshenko::Timoshenko(Setup setup) : BeamRecord(kTimoshenkoKind, std::move(setup)) {}

SubModelHandle timoshenko(const SubSpaceHandle& fespace) {
  return SubModel::make<Timoshenko>(BeamRecord::setup(
      fespace, kTimoshenkoKind, Interpolation::MODEL_EMBEDDED,
      "this element is the exact beam, whose interpolation is cubic/quadratic and depends on the material "
      "through Φ = 12EI/(G·A_s·L²) — it is owned by the formulation, not by the space. Build the subspace with "
      "`FiniteElementSpace(mesh, \"MODEL_EMBEDDED\")`; got ",
      "."));
}

// The order is a contract: element_matrix, element_mass and integrate_point read these constants
// by index. In 3-D, for example, G is 5 and A_sz is 7, so inserting a name shifts the later ones
// and every read of them must follow.
std::vector<std::string> Timoshenko::material_components() const {
  switch (configuration()) {
    case BeamConfiguration::Planar1D: return {"E", "I", "G", "A_s"};
    case BeamConfiguration::Frame2D: return {"E", "A", "I", "G", "A_s"};
    case BeamConfiguration::Frame3D: return {"E", "A", "I_y", "I_z", "J", "G", "A_sy", "A_sz"};
  }
  panic("Timoshenko: unknown configuration");
}

// The names follow the slots integrate_point writes, with the shear ratios after the forces and
// moments.
std::vector<std::string> Timoshenko::stress_components() const {
  switch (configuration()) {
    case BeamConfiguration::Planar1D: return {"M", "V", "phi"};
    case BeamConfiguration::Frame2D: return {"N", "M", "V", "phi"};
    case BeamConfiguration::Frame3D: return {"N", "M_y", "M_z", "T", "V_y", "V_z", "phi_y", "phi_z"};
  }
  panic("Timoshenko: unknown configuration");
}

std::vector<std::string> Timoshenko::strain_components() const { return beam_strain_names(configuration()); }

// Every configuration works from the two end nodes. The planar and 2-D cases build the same 4 × 4
// bending table from EI, Φ and L; the 2-D case adds the axial terms and turns the result to global
// axes, while the 3-D case hands the section to frame3d_stiffness.
void Timoshenko::element_matrix(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  switch (configuration()) {
    case BeamConfiguration::Planar1D: {
      PYM_ASSERT(out.size() >= 16, "Timoshenko: a block shorter than 4 × 4");
      const double e = required(a, 0), i = required(a, 1), g = required(a, 2), as = required(a, 3);
      const double L = checked_length(cell);
      auto k = planar_beam_table(e * i, shear_ratio(e * i, g * as, L), L);
      // The length has no sign, so the direction of the cell comes from the signed difference of
      // x: nodes at 2 and 0 pass −2.
      orient_planar(cell.node_position(1)[0] - cell.node_position(0)[0], k.data());
      for (std::size_t n = 0; n < 16; ++n) out[n] += k[n];
      return;
    }
    case BeamConfiguration::Frame2D: {
      const double e = required(a, 0), area = required(a, 1), i = required(a, 2), g = required(a, 3),
                   as = required(a, 4);
      const Frame2dAxis axis = frame_2d_axis(cell);
      const double ea = e * area / axis.length;
      // Row-major 2 × 2 bar stiffness: EA = 10 and L = 2 give 5, −5, −5, 5. Each row sums to zero,
      // so an equal axial shift of both nodes produces no force.
      const double axial[4] = {ea, -ea, -ea, ea};
      const auto bending = planar_beam_table(e * i, shear_ratio(e * i, g * as, axis.length), axis.length);
      double local[36];
      frame_2d_local(axial, bending.data(), local);
      for (std::size_t n = 0; n < 36; ++n) out[n] = 0.0;
      frame_2d_rotate_add(local, axis, out);
      return;
    }
    case BeamConfiguration::Frame3D: {
      const double e = required(a, 0), g = required(a, 5);
      // The section takes EA and GJ as products but E, I_y, I_z, G, A_sy and A_sz one by one,
      // because the two bending planes have their own Φ.
      frame3d_stiffness(cell, name(),
                        Frame3dSection{e * required(a, 1), g * required(a, 4), e, required(a, 2), required(a, 3), g,
                                       required(a, 6), required(a, 7)},
                        out);
      return;
    }
  }
}

// The bending stiffness EI and the shear stiffness GA_s enter the mass as well, since the
// interpolation being integrated depends on Φ.
void Timoshenko::element_mass(const ElementArgs& a, std::span<double> out) const {
  const CellGeometry& cell = a.cells[0];
  // The density is read as the last optional constant, so that list must not be empty and rho must
  // stay at its end.
  const std::size_t last = optional_material_components().size() - 1;
  const double rho = optional_or_fail(a, last, "rho");
  switch (configuration()) {
    case BeamConfiguration::Planar1D: {
      // The planar beam does not need an area for its stiffness, so here it is the first optional
      // constant; the two frames take theirs from the required ones.
      const double area = optional_or_fail(a, 0, "A");
      const double e = required(a, 0), i = required(a, 1), g = required(a, 2), as = required(a, 3);
      const double L = checked_length(cell);
      auto m = beam_bending_mass(rho * area, rho * i, e * i, g * as, L);
      orient_planar(cell.node_position(1)[0] - cell.node_position(0)[0], m.data());
      for (std::size_t n = 0; n < 16; ++n) out[n] += m[n];
      return;
    }
    case BeamConfiguration::Frame2D: {
      const double e = required(a, 0), area = required(a, 1), i = required(a, 2), g = required(a, 3),
                   as = required(a, 4);
      frame_2d_mass(cell, rho * area, rho * i, e * i, g * as, out);
      return;
    }
    case BeamConfiguration::Frame3D:
      frame3d_mass(cell, name(), rho, required(a, 1), required(a, 2), required(a, 3), required(a, 0), required(a, 5),
                   required(a, 6), required(a, 7), out);
      return;
  }
}

void Timoshenko::element_geometric(const ElementArgs& a, std::span<double> out) const {
  const double n = axial_force(a);
  if (configuration() == BeamConfiguration::Frame2D)
    frame_2d_geometric(a.cells[0], n, out);
  else
    frame3d_geometric(a.cells[0], name(), n, out);
}

// The section law is diagonal: each force or moment is its own stiffness times its own strain, and
// the shear ratios are stored after them. Planar example: E = 10, I = 2, G = 4, A_s = 3 and L = 2
// with strains 0.1 and 0.5 give M = 20 · 0.1 = 2, V = 12 · 0.5 = 6 and Φ = 12 · 20 / (12 · 4) = 5.
void Timoshenko::integrate_point(const PointArgs& p, std::span<double> out) const {
  // Φ depends on the element length, so material and strain alone are not enough here.
  PYM_ASSERT(p.cell != nullptr, "Timoshenko: a section update without its cell");
  const double L = checked_length(*p.cell);
  // Strains and constants are read through the kernel's positions, so the indices below follow
  // strain_components and material_components, not the layout of the point arrays.
  auto strain = [&](std::size_t i) { return p.deformation[p.kernel.deformation[i]]; };
  auto mat = [&](std::size_t i) { return section_value(p.material[p.kernel.material[i]], i); };
  auto ratio = [&](double ei, double gas) { return shear_ratio(ei, gas, L); };
  switch (configuration()) {
    case BeamConfiguration::Planar1D: {
      const double ei = mat(0) * mat(1), gas = mat(2) * mat(3);
      out[0] = ei * strain(0);
      out[1] = gas * strain(1);
      out[2] = ratio(ei, gas);
      return;
    }
    case BeamConfiguration::Frame2D: {
      const double ei = mat(0) * mat(2), gas = mat(3) * mat(4);
      out[0] = mat(0) * mat(1) * strain(0);
      out[1] = ei * strain(1);
      out[2] = gas * strain(2);
      out[3] = ratio(ei, gas);
      return;
    }
    case BeamConfiguration::Frame3D: {
      const double e = mat(0), g = mat(5);
      const double eiy = e * mat(2), eiz = e * mat(3), gasy = g * mat(6), gasz = g * mat(7);
      out[0] = e * mat(1) * strain(0);
      out[1] = eiy * strain(1);
      out[2] = eiz * strain(2);
      out[3] = g * mat(4) * strain(3);
      out[4] = gasy * strain(4);
      out[5] = gasz * strain(5);
      // The indices cross on purpose: deflection along y bends the section about z, so phi_y pairs
      // EI_z with GA_sy and phi_z pairs EI_y with GA_sz.
      out[6] = ratio(eiz, gasy);
      out[7] = ratio(eiy, gasz);
      return;
    }
  }
}

}  // namespace pym

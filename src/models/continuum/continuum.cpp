/*
 * Gives the continuum solids their variable names, their checked record and the element operations
 * they have in common. `continuum_sub_model` reads a sub-space, refuses a geometry that does not
 * fit the kinematics and returns a `Continuum`. The `ContinuumSolid` methods then derive layouts,
 * component names and kernels from that record and pass the numerical work to free functions.
 * `solid_point_kernel` and `held_out_of_plane_strain` depend on each other: the first stores a
 * position at the slot where the second looks for it.
 */
#include "models/continuum/continuum.hpp"

#include <array>
#include <string>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/internal_forces.hpp"
#include "models/continuum/voigt.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/tensor.hpp"

namespace pym {

std::vector<std::string> displacement_vars(std::size_t dim) { return axis_names("u_", dim); }
std::vector<std::string> force_vars(std::size_t dim) { return axis_names("f_", dim); }

// Only the number of primals matters: two names, whatever they are, give u_x, u_y and f_x, f_y.
// More than three have no axis to stand for and yield no names.
std::optional<VariableNames> continuum_variables(std::span<const std::string> primals) {
  if (primals.size() > 3) return std::nullopt;
  return VariableNames{displacement_vars(primals.size()), force_vars(primals.size())};
}

BlockSpec continuum_layout(SubSpaceHandle space, SubMeshHandle support, std::size_t dim) {
  return BlockSpec::single({std::move(space)}, force_vars(dim), displacement_vars(dim), std::move(support));
}

std::vector<std::string> stress_component_names(std::size_t dim, Kinematics kinematics) {
  // Tested before the kinematics, so `Axisymmetric` changes the list in 2-D only.
  if (dim != 2) return {"sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"};
  if (kinematics == Kinematics::Axisymmetric) return {"sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy"};
  return {"sigma_xx", "sigma_yy", "sigma_xy"};
}

// The out-of-plane stress is appended last here, whereas `stress_component_names` puts it before
// the shear. Look components up by name rather than carry a position from one list to the other.
std::vector<std::string> continuum_state_components(std::size_t dim, bool axisymmetric) {
  std::vector<std::string> out = tensor_component_names("sigma", dim);
  if (axisymmetric) out.emplace_back("sigma_zz");
  return out;
}

Continuum continuum_sub_model(const SubSpaceHandle& space, Kinematics kinematics, std::string_view name,
                              std::uint8_t physics_byte) {
  SubMeshHandle submesh;
  std::size_t d = 0, e = 0;
  bool axisymmetric = false;
  {
    // The scope releases the read handle of the space once the needed values are copied, before
    // the submesh is read further down.
    auto s = space.read();
    submesh = s->submesh();
    d = s->space_dim();
    e = s->ref_dim();
    axisymmetric = s->axisymmetric();
  }
  const std::string head(name);
  const std::string kin(kinematics_text(kinematics));
  // Comes first so that a triangle in 3-D (e = 2, d = 3) is reported as a manifold and not as a
  // mismatch of kinematics.
  if (e != d) {
    fail(head + ": a " + std::to_string(e) + "-D element in a " + std::to_string(d) +
         "-D space is a manifold, not a solid — a boundary mesh carries loads (flux, convection), and a bar or "
         "beam is a structural physics of its own (`truss`, `bernoulli`, `timoshenko`)");
  }
  auto incompatible = [&] {
    fail(head + ": kinematics " + kin + " is incompatible with a " + std::to_string(d) +
         "-D space (2-D ⇒ plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)");
  };
  auto revolution = [&] {
    fail(head + ": kinematics " + kin +
         " on an axisymmetric geometry — a body of revolution requires the `axisymmetric` kinematics (its "
         "integrals already carry the 2πr factor)");
  };
  if (d == 3) {
    if (kinematics != Kinematics::Full3D) incompatible();
    if (axisymmetric) revolution();
  } else if (d == 2) {
    if (kinematics == Kinematics::Full3D) incompatible();
    const bool wants_revolution = kinematics == Kinematics::Axisymmetric;
    // The kinematics and the geometry must agree in both directions, and each direction has its
    // own message because the remedy differs.
    if (axisymmetric && !wants_revolution) revolution();
    if (!axisymmetric && wants_revolution) {
      fail(head +
           ": the `axisymmetric` kinematics requires an axisymmetric geometry (build the Coords with "
           "Coords.axisymmetric())");
    }
  } else {
    // Reached for dimensions other than 2 and 3, such as a 1-D element in a 1-D space: no
    // kinematics is accepted there.
    incompatible();
  }
  SubMeshHandle support = submesh.read()->to_poi1();
  return Continuum{space, std::move(support), d, kinematics, physics_byte};
}

// ---- ContinuumSolid ----

std::optional<BlockSpec> ContinuumSolid::layout(BlockKind block) const {
  // The kind decides only whether the block exists. Stiffness, mass, geometric and tangent blocks
  // that do exist share one layout.
  if (kind().layout(block) == LayoutShape::None) return std::nullopt;
  return continuum_layout(c_.space, c_.support, c_.space_dim);
}

std::vector<std::string> ContinuumSolid::state_components() const {
  return continuum_state_components(c_.space_dim, c_.kinematics == Kinematics::Axisymmetric);
}

std::vector<std::string> ContinuumSolid::optional_material_components() const {
  return kind().fixed_optional_material();
}

std::vector<std::string> ContinuumSolid::state_reads(BlockKind block) const {
  // Only the geometric block depends on the current stress, so the other blocks ask for no state.
  // The names are those of `state_components`, which lets a stored state be read directly.
  if (block != BlockKind::Geometric) return {};
  return continuum_state_components(c_.space_dim, c_.kinematics == Kinematics::Axisymmetric);
}

ElementKernel ContinuumSolid::element_kernel(BlockKind block, const SubElementField& material,
                                             const SubElementField* state) const {
  return standard_element_kernel(*this, block, material, state);
}

void ContinuumSolid::element_mass(const ElementArgs& args, std::span<double> out) const {
  // The `pym::` qualifier is needed: inside the class the bare name finds this member, not the
  // free function. The same holds in `element_geometric`.
  pym::element_mass(args, out);
}

void ContinuumSolid::element_geometric(const ElementArgs& args, std::span<double> out) const {
  // The state is an optional pointer in the arguments and is dereferenced on the next line, so a
  // caller must supply it for this block.
  PYM_ASSERT(args.inputs.state != nullptr, "element_geometric: no stress field");
  pym::element_geometric(args.cells[0], *args.inputs.state, args.kernel.state, out);
}

void ContinuumSolid::isotropic_element_matrix(const ElementArgs& args, std::span<double> out) const {
  const CellGeometry& cell = args.cells[0];
  const std::span<const std::uint32_t> at = args.kernel.material;
  // Scratch shared by the two callbacks: the first fills it from the material values, the second
  // adds its contribution at Gauss point g. It has room for the 6 × 6 matrix of the 3-D case.
  std::array<double, 36> d;
  CellMaterial(args).for_each_point(
      cell.n_gauss(),
      [&](std::span<const double> v) {
        // Runs before the stiffness is formed, so values that a derived solid refuses never reach
        // `isotropic_stiffness`.
        check_stiffness_material(v, args.kernel);
        isotropic_stiffness(v[at[0]], v[at[1]], c_.kinematics, c_.space_dim, d);
      },
      [&](std::size_t g) { add_stiffness_at_point(cell, g, c_.kinematics, d, out); });
}

std::vector<std::string> ContinuumSolid::stress_components() const {
  return stress_component_names(c_.space_dim, c_.kinematics);
}

std::vector<std::string> ContinuumSolid::strain_components() const {
  return strain_component_names(c_.space_dim, c_.kinematics);
}

PointKernel ContinuumSolid::solid_point_kernel(std::vector<std::string> previous, const SubElementField& deformation,
                                               const SubElementField& previous_state,
                                               const SubElementField& material) const {
  // The order of the groups is fixed: strains, previous state, required material, optional
  // material.
  PointKernel k = build_point_kernel(
      {strain_components(), std::move(previous), material_components(), optional_material_components()},
      deformation, previous_state, material);
  if (plane_strain()) {
    // Pushed after the strains are resolved, so its slot equals the number of strains. Adding
    // another deformation entry before it would break the lookup in `held_out_of_plane_strain`.
    const std::string zz[] = {"eps_zz"};
    k.deformation.push_back(resolve_optional_components(zz, deformation.components())[0]);
  }
  return k;
}

double ContinuumSolid::held_out_of_plane_strain(const PointArgs& args) const {
  if (!plane_strain()) return 0.0;
  // The strains occupy slots 0 to `at` − 1, so `at` is the slot of eps_zz: with three in-plane
  // strains it is 3.
  const std::size_t at = strain_row_count(c_.space_dim, c_.kinematics);
  const std::span<const std::uint32_t> k = args.kernel.deformation;
  // Covers both a kernel that has no such slot and one whose slot records that the deformation
  // lacks eps_zz. Either way the point is held at zero out-of-plane strain.
  if (k.size() <= at || k[at] == kAbsentComponent) return 0.0;
  return args.deformation[k[at]];
}

// The material argument is unnamed because the starting state does not depend on it.
SubElementField ContinuumSolid::initial_state(const SubElementField&) const {
  return SubElementField::create(c_.space, stress_components());
}

std::string ContinuumSolid::describe_with(std::span<const std::string_view> details) const {
  return describe_submodel(describe_head(kind(), details), primal_vars(), dual_vars(),
                           support_node_count(c_.support));
}

}  // namespace pym

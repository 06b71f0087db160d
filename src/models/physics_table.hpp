// The framework-level answers of the seventeen physics, as shared tables and builders.
//
// Each physics record answers the Physics, Domain, Behavior and ConstraintModel interfaces
// itself; what the framework fixes about those answers lives here once: the kind's natures and
// interfaces, its variable names, its layouts by block kind, its material and state lists, and
// its text views. Records call these builders; the conformance tests compare records against
// the traits.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/finite_element_space/sub_space.hpp"
#include "containers/submesh.hpp"
#include "models/physics.hpp"
#include "models/kernel.hpp"
#include "models/symmetry.hpp"

namespace pym {

// What a layout of a given block kind is, for one physics.
enum class LayoutShape : std::uint8_t {
  None = 0,       // no block of that kind
  Thermal = 1,    // Single: dual "q", primal "T"
  Continuum = 2,  // Single: forces / displacements of the record's dimension
  Beam = 3,       // Single: the names of the beam configuration
  Own = 4,        // built by the physics itself
  ByBeam = 5,     // Beam for frame_2d and frame_3d, None for planar_1d
  OwnByBeam = 6,  // Own for frame_2d and frame_3d, None for planar_1d
};

// Where an optional-material list comes from.
enum class OptionalSource : std::uint8_t { Fixed = 0, ByBeam = 1, ByShellTheory = 2, ByPlasticityLaw = 3 };

struct PhysicsTraits {
  PhysicsKind kind;
  // Fixed natures; empty when the record stores its own one tag (chosen at construction).
  std::span<const PhysicsCategory> categories;
  bool own_category;
  bool domain;
  bool behavior;
  bool constraint;
  std::array<LayoutShape, 4> layouts;  // by BlockKind
  bool external_layouts;               // one external-force layout (Flux)
  OptionalSource optional_source;
  std::span<const std::string_view> optional_material;  // OptionalSource::Fixed
};

const PhysicsTraits& physics_traits(PhysicsKind kind);

// The static one-tag list of a nature chosen at construction (Mechanical … Radiation).
std::span<const PhysicsCategory> own_category_list(PhysicsCategory category);

// The layout shape of `kind` for a block kind, a beam configuration settling the By* shapes.
LayoutShape layout_shape(PhysicsKind kind, BlockKind block, BeamConfiguration beam = BeamConfiguration::Frame2D);

// ---- Variable names ----

// "x", "y", "z" for axes 0 to 2 (a further axis is an internal error).
std::string_view axis_letter(std::size_t axis);
std::vector<std::string> displacement_vars(std::size_t dim);  // "u_x" …
std::vector<std::string> force_vars(std::size_t dim);         // "f_x" …
std::vector<std::string> thermal_primal_vars();               // "T"
std::vector<std::string> thermal_dual_vars();                 // "q"
std::vector<std::string> beam_primal_vars(BeamConfiguration config);
std::vector<std::string> beam_dual_vars(BeamConfiguration config);
std::vector<std::string> shell_primal_vars();  // u_x u_y u_z r_x r_y r_z
std::vector<std::string> shell_dual_vars();    // f_x f_y f_z m_x m_y m_z
std::vector<std::string> fick_primal_vars(std::string_view species);  // "c_<species>"
std::vector<std::string> fick_dual_vars(std::string_view species);    // "j_<species>"
std::vector<std::string> contact_primal_vars();                       // "lambda_contact"
std::vector<std::string> contact_dual_vars();                         // "contact_gap"
std::vector<std::string> mpc_primal_vars();                           // "lambda_mpc"
std::vector<std::string> mpc_dual_vars();                             // "mpc_rhs"
std::string multiplier_name(std::string_view variable);               // "lambda_<variable>"
std::string imposed_value_name(std::string_view variable);            // "imposed_<variable>"

// ---- Layouts ----

// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support);
BlockSpec continuum_layout(SubSpaceHandle space, SubMeshHandle support, std::size_t dim);
BlockSpec beam_layout(SubSpaceHandle space, SubMeshHandle support, BeamConfiguration config);

// ---- Material lists ----

// The fixed optional list of a kind (OptionalSource::Fixed), as owned names.
std::vector<std::string> fixed_optional_material(PhysicsKind kind);
std::vector<std::string> beam_optional_material(BeamConfiguration config);  // planar "A", "rho"; frames "rho"
std::vector<std::string> shell_optional_material(bool kirchhoff);           // thick "rho", "k_s"; Kirchhoff "rho"
std::vector<std::string> truss_material_components();                       // "E", "A"
std::vector<std::string> radiation_material_components();                   // "emis", "T_inf"
std::vector<std::string> radiation_optional_material();                     // "sigma"
// "h_<p>" for every primal of the pairs, then "a_ext_<p>" for every primal.
std::vector<std::string> boundary_transfer_material_components(std::span<const std::string> primals);
std::vector<std::string> flux_material_components(std::string_view dual);  // "phi_<dual>"
std::vector<std::string> gurson_material_components();

// ---- State components ----

// prefix + "_" + two axis letters for every pair i ≤ j over d axes, j fastest.
std::vector<std::string> tensor_component_names(std::string_view prefix, std::size_t dim);
// Continuum stresses in Voigt order: 3-D xx yy zz yz xz xy; 2-D axisymmetric xx yy zz xy; 2-D xx yy xy.
std::vector<std::string> stress_component_names(std::size_t dim, Kinematics kinematics);
// The stored stress state of a continuum, also what its geometric block reads: the tensor names of
// "sigma", then "sigma_zz" when axisymmetric.
std::vector<std::string> continuum_state_components(std::size_t dim, bool axisymmetric);
std::vector<std::string> heat_flux_names(std::size_t dim);  // "flux_x" …
std::vector<std::string> truss_state_components();          // "n", also what its geometric block reads
std::vector<std::string> radiation_state_components();      // "flux"
std::vector<std::string> bernoulli_state_components(BeamConfiguration config);
std::vector<std::string> shell_state_components(bool kirchhoff);
std::vector<std::string> interface_jump_names(std::span<const std::string> primals);  // "jump_<p>"

// ---- Point-kernel names ----

PointKernelNames radiation_point_names();
PointKernelNames bernoulli_point_names(BeamConfiguration config);

// ---- Texts ----

// "SubModel<name>"
std::string plain_type_label(std::string_view name);
// The number of point cells of a POI1 support, under its read lock.
std::size_t support_node_count(const SubMeshHandle& support);
// "SubModel<head>\n  primal var(s): …\n  dual var(s):   …\n  support: n node(s)"
std::string describe_submodel(std::string_view head, std::span<const std::string> primals,
                              std::span<const std::string> duals, std::size_t support_nodes);
// The head "Name" or "Name(a, b)".
std::string describe_head(PhysicsKind kind, std::span<const std::string_view> details);
// "SubModel<InterfaceTransfer>\n … \n  interface: n facing cell pair(s)"
std::string describe_interface(std::span<const std::string> primals, std::span<const std::string> duals,
                               std::size_t pairs);
// "Flux<category> sur n maille(s) → dual"
std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual);

// ---- Bernoulli bending block ----

// Adds EI × w × BᵀB into the 4 × 4 block over (w₁, θ₁, w₂, θ₂): B the first four second
// derivatives of the cubic Hermite functions at the point, the second and fourth times h, all
// divided by h²; h the cell's half length, w the point's integration weight.
void add_bernoulli_bending(double ei, double half_length, std::span<const double> d2h, double weight,
                           std::span<double, 16> block);

}  // namespace pym

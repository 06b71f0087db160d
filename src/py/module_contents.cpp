/*
 * Gathers the fixed facts about the extension module, its version, its feature names and two
 * ordered name tables, into one object that module_contents() hands out by reference. The tables
 * hold only names; the bodies come from registrars in the other files, such as those of the damage
 * and transport builders. A name here must therefore be spelled exactly as in its registration.
 * The order is independent of where a body is defined: "damage_tc" precedes "mazars" here,
 * although its registrar comes after.
 */
#include "py/module_contents.hpp"

namespace pym::py {

namespace {

// The registration order of the module's functions and classes; a function or class is
// registered once its body exists.
constexpr std::string_view kFunctionOrder[] = {
    "spill_stats", "save", "load", "solve", "solve_eliminate", "solve_unilateral", "heat_conduction", "fick",
    "radiation", "interface_transfer", "boundary_transfer", "truss", "elasticity", "plasticity_perfect",
    "plasticity_isotropic", "drucker_prager", "ottosen", "creep_norton", "creep_blackburn", "creep_lemaitre",
    "viscoplasticity_chaboche", "viscoplasticity_lemaitre_chaboche", "damage_tc", "damage_sic_sic", "gurson",
    "mazars", "bernoulli", "shell", "timoshenko", "dirichlet", "mpc", "embedded", "contact", "from_live_nodes",
    "line", "circle", "arc", "sweep", "transfinite", "sweep_solid", "extrude", "revolve", "translate", "rotate",
    "symmetry_point", "symmetry_line", "symmetry_plane", "to_quadratic", "convert", "copy", "triangulate_volume",
    "triangulate_surface", "cleanup", "grid_surface", "grid_surface2", "merge_triangles", "regularize",
    "pave_surface", "pave_volume", "poi1_from_nodes", "to_poi1", "barycenter", "border", "skin", "orient", "invert",
    "chain", "merge_nodes", "elements_on", "points_in_sphere", "points_on_sphere", "points_on_plane",
    "points_below_plane", "points_on_line", "points_in_cylinder", "points_on_cylinder", "points_in_cone",
    "points_on_cone", "points_in_torus", "points_on_torus", "from_arrays", "element_type_from_gmsh",
    "gauss_to_external", "match_gauss", "read_gmsh", "read_gmsh_str", "export_vtk", "to_arrays", "consolidate_mesh",
    "consolidate_node", "consolidate_element", "positions", "set_positions", "displace", "restrict", "restrict_like",
    "select", "mask_node", "mask_element", "merge", "gradient", "deformation", "interp_to_gauss", "thermal_strain",
    "beam_deformation", "shell_deformation", "divergence", "integral", "xty", "xtx", "psca", "abs", "sqrt", "exp",
    "log", "log10", "cos", "sin", "tan", "sinh", "cosh", "tanh", "stiffness", "mass", "lump", "geometric", "tangent",
    "flux", "internal_forces", "external_forces", "integrate_behavior", "sub_material_field", "material_field",
    "material_field_per_sub_model"};

// Handles and aggregates go in pairs, the single zone before its container, as with "SubNodeField"
// and "NodeField". The names must match those given to the class blocks and to PYM_CLASS_NAME.
constexpr std::string_view kClassOrder[] = {
    "Coords", "Node", "SubMesh", "Mesh", "Cell", "Element", "SubNodeField", "NodeField", "SubFiniteElementSpace",
    "FiniteElementSpace", "SubElementField", "ElementField", "SubMatrix", "Matrix", "SubModel", "Model",
    "SubEvolution", "Evolution", "Array"};

constexpr std::string_view kFeatures[] = {"python-api", "extension-module", "viz", "viz-interactive", "abi3", "spill"};

}  // namespace

const ModuleContents& module_contents() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The three tables share one element type, so their position alone tells features,
  // functions and classes apart.
  static const ModuleContents m{"0.10.0", kFeatures, kFunctionOrder, kClassOrder};
  return m;
}

}  // namespace pym::py

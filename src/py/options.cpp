#include "py/options.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/words.hpp"

namespace pym::py {

ElementType parse_element_type(PyObject* o) {
  const std::string text = trim_white_space(to_text(o));
  if (auto t = element_type_from_name(text)) return *t;
  std::string m = "unknown element type '" + text + "' (expected ";
  for (int i = 0; i < kElementTypeCount; ++i) {
    if (i) m += '|';
    m += kElementTypeNames[i];
  }
  m += ')';
  value_error(m);
}

Interpolation parse_interpolation(PyObject* o) {
  return static_cast<Interpolation>(parse_word(o, "interpolation",
                    {{"LAGRANGE1", 0}, {"LAG1", 0}, {"LAGRANGE2", 1}, {"LAG2", 1}, {"HERMITE3", 2}, {"HER3", 2},
                     {"MODEL_EMBEDDED", 3}, {"MODELEMBEDDED", 3}, {"EMBEDDED", 3}},
                    {"LAGRANGE1", "LAGRANGE2", "HERMITE3", "MODEL_EMBEDDED"}));
}

Quadrature parse_quadrature(PyObject* o) {
  return static_cast<Quadrature>(
      parse_word(o, "quadrature rule", {{"GAUSS", 0}, {"REDUCED", 1}}, {"GAUSS", "REDUCED"}));
}

Kinematics parse_kinematics(PyObject* o) {
  return static_cast<Kinematics>(parse_word(
      o, "kinematics", {{"plane_stress", 0}, {"plane_strain", 1}, {"axisymmetric", 2}, {"full_3d", 3}, {"solid", 3}},
      {"plane_stress", "plane_strain", "axisymmetric", "full_3d"}));
}

MaterialSymmetry parse_symmetry(PyObject* o) {
  return static_cast<MaterialSymmetry>(parse_word(o, "symmetry",
                                                  {{"isotropic", 0}, {"orthotropic", 1}, {"anisotropic", 2}},
                                                  {"isotropic", "orthotropic", "anisotropic"}));
}

SolveMethod parse_solver_method(PyObject* o) {
  return static_cast<SolveMethod>(parse_word(o, "solver method", {{"lu", 0}, {"cholesky", 1}}, {"lu", "cholesky"}));
}

Verbosity parse_verbosity(PyObject* o) {
  return static_cast<Verbosity>(parse_word(o, "verbosity", {{"silent", 0}, {"brief", 1}, {"detailed", 2}},
                                           {"silent", "brief", "detailed"}));
}

FrontRelaxation parse_relax(PyObject* o) {
  return static_cast<FrontRelaxation>(parse_word(o, "front relaxation",
                                                 {{"free", 0}, {"along", 1}, {"none", 2}, {"off", 2}},
                                                 {"free", "along", "none"}));
}

BlockSymmetry parse_block_symmetry(PyObject* o) {
  return parse_word(o, "symmetry", {{"full", 0}, {"none", 1}}, {"full", "none"}) == 0 ? BlockSymmetry::full()
                                                                                      : BlockSymmetry::none();
}

PhysicsCategory parse_physics_category(PyObject* o) {
  return static_cast<PhysicsCategory>(parse_word(o, "physics",
                                                 {{"mechanical", 0}, {"thermal", 1}, {"constraint", 2}, {"other", 3},
                                                  {"diffusion", 4}, {"radiation", 5}},
                                                 {"mechanical", "thermal", "constraint", "other", "diffusion",
                                                  "radiation"}));
}

OutOfRange parse_out_of_range(PyObject* o) {
  return static_cast<OutOfRange>(parse_word(o, "out_of_range policy", {{"error", 0}, {"clamp", 1}, {"extrapolate", 2}},
                                            {"error", "clamp", "extrapolate"}));
}

NodeOrder parse_node_order(const std::string& text) {
  const std::string t = fold_case(trim_white_space(text));
  if (t == "pymavlor" || t == "vtk") return NodeOrder::Pymavlor;
  if (t == "gmsh") return NodeOrder::Gmsh;
  if (t == "med") return NodeOrder::Med;
  value_error("unknown node order '" + t + "' (expected 'pymavlor', 'gmsh' or 'med')");
}

}  // namespace pym::py

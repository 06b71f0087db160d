/*
 * Turns the option words given from Python into the C++ enumerations, with one word table per
 * enumeration. Most parsers hand the object straight to parse_word; block symmetry and node order
 * take an extra step of their own.
 */
#include "py/options.hpp"

#include "py/binding/words.hpp"

namespace pym::py {

ElementType parse_element_type(PyObject* o) { return parse_word(o, kElementTypeWords); }
Interpolation parse_interpolation(PyObject* o) { return parse_word(o, kInterpolationWords); }
Quadrature parse_quadrature(PyObject* o) { return parse_word(o, kQuadratureWords); }
Kinematics parse_kinematics(PyObject* o) { return parse_word(o, kKinematicsWords); }
MaterialSymmetry parse_symmetry(PyObject* o) { return parse_word(o, kMaterialSymmetryWords); }
SolveMethod parse_solver_method(PyObject* o) { return parse_word(o, kSolveMethodWords); }
Verbosity parse_verbosity(PyObject* o) { return parse_word(o, kVerbosityWords); }
FrontRelaxation parse_relax(PyObject* o) { return parse_word(o, kFrontRelaxationWords); }
OutOfRange parse_out_of_range(PyObject* o) { return parse_word(o, kOutOfRangeWords); }
PhysicsCategory parse_physics_category(PyObject* o) { return parse_word(o, kPhysicsCategoryWords); }

// The table gives a Kind while callers need a BlockSymmetry. Whatever is not Full becomes none(),
// so a further word in the table would need its own case here.
BlockSymmetry parse_block_symmetry(PyObject* o) {
  return parse_word(o, kBlockSymmetryWords) == BlockSymmetry::Kind::Full ? BlockSymmetry::full()
                                                                          : BlockSymmetry::none();
}

// Its refusal shows the word trimmed and in lower case, and quotes the words.
NodeOrder parse_node_order(const std::string& text) {
  const std::string word = ascii_lower(trim_white_space(text));
  if (const auto order = find_word(kNodeOrderWords, word)) return *order;
  // The expected words are written out by hand and must be kept in step with kNodeOrderWords.
  value_error("unknown node order '" + word + "' (expected 'pymavlor', 'gmsh' or 'med')");
}

}  // namespace pym::py

// The option words of the module's enumerations.
#pragma once
#include <cstdint>
#include <string>

#include "atoms/element_kind/interpolation.hpp"
#include "atoms/element_type.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "base/option_enums.hpp"
#include "py/binding/python.hpp"

namespace pym::py {

ElementType parse_element_type(PyObject* o);
Interpolation parse_interpolation(PyObject* o);
Quadrature parse_quadrature(PyObject* o);
Kinematics parse_kinematics(PyObject* o);
MaterialSymmetry parse_symmetry(PyObject* o);
SolveMethod parse_solver_method(PyObject* o);
Verbosity parse_verbosity(PyObject* o);
FrontRelaxation parse_relax(PyObject* o);
// Matrix blocks: "full" or "none" (Half is never chosen by a word).
BlockSymmetry parse_block_symmetry(PyObject* o);
// "mechanical", "thermal", "constraint", "other", "diffusion" or "radiation".
PhysicsCategory parse_physics_category(PyObject* o);
NodeOrder parse_node_order(const std::string& text);
OutOfRange parse_out_of_range(PyObject* o);

}  // namespace pym::py

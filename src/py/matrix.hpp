// Python classes SubMatrix and Matrix, and the shared body of the solves.
#pragma once
#include "containers/matrix/matrix.hpp"
#include "ops/solver/lu.hpp"
#include "py/node_field.hpp"

PYM_CLASS_NAME(pym::SubMatrixHandle, "SubMatrix");
PYM_CLASS_NAME(pym::Matrix, "Matrix");

namespace pym::py {

// The interpreter's cancellation check, for the solvers.
CancelCheck interpreter_cancel_check();

// Solves with the matrix and wraps the solution as a new NodeField.
PyObject* solve_impl(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options);

// Reads the options (method, cache, verbosity) from their slots (null: absent) in that order.
SolveOptions solve_options(PyObject* method, PyObject* cache, PyObject* verbosity);

}  // namespace pym::py

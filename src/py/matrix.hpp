// Python classes SubMatrix and Matrix, and the shared body of the solves.
#pragma once
#include "containers/matrix/matrix.hpp"
#include "analysis/solver/eliminate.hpp"
#include "analysis/solver/lu.hpp"
#include "analysis/solver/unilateral.hpp"
#include "py/model.hpp"
#include "py/node_field.hpp"

PYM_CLASS_NAME(pym::SubMatrixHandle, "SubMatrix");
PYM_CLASS_NAME(pym::Matrix, "Matrix");

namespace pym::py {

// Solves with the matrix and wraps the solution as a new NodeField.
PyObject* solve_impl(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options);

// Reads the options (method, cache, verbosity) from their slots (null: absent) in that order.
SolveOptions solve_options(PyObject* method, PyObject* cache, PyObject* verbosity);

// The same by elimination of the model's constraints.
PyObject* solve_eliminate_impl(const Matrix& matrix, const Model& model, const NodeField& rhs,
                               const SolveOptions& options);

// The options of solve_unilateral from their slots (null: absent), in the order method,
// active_set, cache, max_iter, tol, verbosity; the active-set word is checked last.
UnilateralOptions unilateral_options(PyObject* method, PyObject* active_set, PyObject* cache, PyObject* max_iter,
                                     PyObject* tol, PyObject* verbosity);
PyObject* solve_unilateral_impl(const Matrix& matrix, const Model& model, const NodeField& rhs,
                                const UnilateralOptions& options);

}  // namespace pym::py

// Module functions solve and lump over the bodies of the Matrix methods.
#include "ops/matrix/lump.hpp"
#include "py/matrix.hpp"

namespace pym::py {
namespace {

// Offers the linear solvers and matrix lumping as module functions, for callers who prefer them to
// the Matrix methods. Each wrapper borrows its objects from the leading slots, turns the trailing
// ones into an options value where it has any, and hands both to a body that does the work. The
// slot numbers follow the order of the names in the describe constant above each wrapper, so the
// two must be changed together.
constexpr auto kSolve = describe("solve", nullptr, "matrix", "rhs", opt("method", "..."), opt("cache", "True"),
                                 opt("verbosity", "..."));

PyObject* solve_fn(PyObject*, const Slots<5>& s) {
  const auto matrix = s.as<Shared<Matrix>>(0);
  const auto rhs = s.as<Shared<NodeField>>(1);
  // Slots 2, 3 and 4 are method, cache and verbosity. They are parsed after the borrows, so a
  // wrong matrix or right-hand side is reported before a bad option.
  const SolveOptions options = solve_options(s[2], s[3], s[4]);
  // solve_impl already returns a Python object, so nothing is wrapped here, unlike in lump_fn.
  return solve_impl(*matrix, *rhs, options);
}

constexpr auto kSolveEliminate = describe("solve_eliminate", nullptr, "matrix", "model", "rhs", opt("method", "..."),
                                          opt("cache", "True"), opt("verbosity", "..."));

PyObject* solve_eliminate_fn(PyObject*, const Slots<6>& s) {
  const auto matrix = s.as<Shared<Matrix>>(0);
  const auto model = s.as<Shared<Model>>(1);
  const auto rhs = s.as<Shared<NodeField>>(2);
  // The same three options as in solve_fn, one slot further on because the model takes slot 1 and
  // pushes rhs to slot 2.
  const SolveOptions options = solve_options(s[3], s[4], s[5]);
  return solve_eliminate_impl(*matrix, *model, *rhs, options);
}

constexpr auto kSolveUnilateral =
    describe("solve_unilateral", nullptr, "matrix", "model", "rhs", opt("method", "..."), opt("active_set", "None"),
             opt("cache", "True"), opt("max_iter", "100"), opt("tol", "1e-10"), opt("verbosity", "..."));

PyObject* solve_unilateral_fn(PyObject*, const Slots<9>& s) {
  const auto matrix = s.as<Shared<Matrix>>(0);
  const auto model = s.as<Shared<Model>>(1);
  const auto rhs = s.as<Shared<NodeField>>(2);
  // Six options in declared order: method 3, active_set 4, cache 5, max_iter 6, tol 7, verbosity
  // 8. Here active_set stands between method and cache, so the indices of solve_fn can't be reused
  // by a plain shift; a new option means renumbering those after it.
  const UnilateralOptions options = unilateral_options(s[3], s[4], s[5], s[6], s[7], s[8]);
  // The three borrows are locals of this wrapper, so matrix, model and rhs stay held for the whole
  // active-set iteration.
  return solve_unilateral_impl(*matrix, *model, *rhs, options);
}

constexpr auto kLump = describe("lump", nullptr, "matrix");

// The inner lump is the library routine, told apart from this wrapper by the _fn suffix. The
// borrowed matrix is a temporary that lasts until the result is wrapped.
PyObject* lump_fn(PyObject*, const Slots<1>& s) { return new_instance(lump(*s.as<Shared<Matrix>>(0))); }

// The describe constant is a template argument and so must be constexpr, while the docstring is an
// ordinary function argument.
const FunctionRegistrar solve_registrar(function_def<&solve_fn, kSolve>(
    "Solve `matrix \u00b7 x = rhs` by a sparse LU (`method=\"lu\"`, the default) or a Cholesky\n"
    "(`\"cholesky\"`); the same as `matrix.solve(rhs, ...)`. Returns the solution `NodeField`.\n"
    "Refuses a numerically singular matrix (a pivot zero or negligible against its column: a body not\n"
    "held against rigid motion, a DOF imposed twice), a matrix or right-hand side entry that is not\n"
    "finite (naming its node and variable), a solution that overflows, and one whose relative residual\n"
    "|A\u00b7x \u2212 b| / (|A| |x| + |b|) (largest entries) exceeds 1e-10. Ctrl-C is honoured between the\n"
    "factorization's analysis and numeric steps and around the substitution. A row `rhs` lacks\n"
    "reads 0; a non-zero `rhs` value at a (node, component) that is no row of the matrix is refused,\n"
    "naming it and the matrix's row variables. A constrained model's solution holds each multiplier\n"
    "\"lambda_<variable>\" on its multiplier nodes: the force the body passes to the support, the\n"
    "reaction on the body being its negative (see `dirichlet`)."), "solver");

const FunctionRegistrar solve_eliminate_registrar(function_def<&solve_eliminate_fn, kSolveEliminate>(
    "Solve the constrained system of `model` by eliminating its equality relations (no multipliers);\n"
    "the same as `matrix.solve_eliminate(model, rhs, ...)`. Returns the physics DOFs and the slaves'\n"
    "reactions as one `NodeField` zone. Refuses, as `solve`, an `rhs` value that is neither at a row of the\n"
    "matrix nor a relation's imposed value."), "solver");

// This wrapper has nine slots, three objects and six options, which must match the nine names in
// kSolveUnilateral.
const FunctionRegistrar solve_unilateral_registrar(function_def<&solve_unilateral_fn, kSolveUnilateral>(
    "Solve a system with unilateral relations (\">=\", \"<=\") by the active-set method; the same as\n"
    "`matrix.solve_unilateral(model, rhs, ...)`, whose docstring gives the strategies' costs and the\n"
    "report. Returns the solution over the column DOFs. Refuses `rhs` values at no row of the matrix,\n"
    "as `solve`."), "solver");

const FunctionRegistrar lump_registrar(function_def<&lump_fn, kLump>(
    "The lumped (diagonal) matrix of a finalized square matrix: each diagonal entry is the sum of its\n"
    "row. The same as `matrix.lump()`."), "solver");

}  // namespace
}  // namespace pym::py

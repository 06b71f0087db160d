// Module functions solve and lump over the bodies of the Matrix methods.
#include "ops/matrix/lump.hpp"
#include "py/matrix.hpp"

namespace pym::py {
namespace {

constexpr auto kSolve = describe("solve", nullptr, "matrix", "rhs", opt("method", "..."), opt("cache", "True"),
                                 opt("verbosity", "..."));

PyObject* solve_fn(PyObject*, const Slots<5>& s) {
  // Matrix and right-hand side are converted before the options, so a wrong type in either is
  // reported ahead of a bad option word. Both Shared locals last until solve_impl has returned,
  // which keeps the two references passed to it valid.
  const auto matrix = s.as<Shared<Matrix>>(0);
  const auto rhs = s.as<Shared<NodeField>>(1);
  const SolveOptions options = solve_options(s[2], s[3], s[4]);
  return solve_impl(*matrix, *rhs, options);
}

constexpr auto kLump = describe("lump", nullptr, "matrix");

// The temporary Shared lives until the full expression ends, so the matrix stays borrowed while
// lump reads it.
PyObject* lump_fn(PyObject*, const Slots<1>& s) { return new_instance(lump(*s.as<Shared<Matrix>>(0))); }

const FunctionRegistrar solve_registrar(function_def<&solve_fn, kSolve>(
    "Solve `matrix \u00b7 x = rhs` by a sparse LU (`method=\"lu\"`, the default) or a Cholesky\n"
    "(`\"cholesky\"`); the same as `matrix.solve(rhs, ...)`. Returns the solution `NodeField`."));

const FunctionRegistrar lump_registrar(function_def<&lump_fn, kLump>(
    "The lumped (diagonal) matrix of a finalized square matrix: each diagonal entry is the sum of its\n"
    "row. The same as `matrix.lump()`."));

}  // namespace
}  // namespace pym::py

// Module functions solve and lump over the bodies of the Matrix methods.
#include "ops/matrix/lump.hpp"
#include "py/matrix.hpp"

namespace pym::py {
namespace {

PyObject* solve_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"matrix", "rhs", "method", "cache", "verbosity"};
  static constexpr ParameterDescription d{"solve", nullptr, pos, 2};
  auto s = parse<5>(d, args, n, kw);
  const auto matrix = arg("matrix", [&] { return extract<Matrix>(s[0]); });
  const auto rhs = arg("rhs", [&] { return extract<NodeField>(s[1]); });
  const SolveOptions options = solve_options(s[2], s[3], s[4]);
  return solve_impl(*matrix, *rhs, options);
}

PyObject* lump_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"matrix"};
  static constexpr ParameterDescription d{"lump", nullptr, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  const auto matrix = arg("matrix", [&] { return extract<Matrix>(s[0]); });
  return new_instance(lump(*matrix));
}

const FunctionRegistrar solve_registrar(fast_def<&solve_fn>(
    "solve",
    "solve(matrix, rhs, method=..., cache=True, verbosity=...)\n--\n\n"
    "Solve `matrix \u00b7 x = rhs` by a sparse LU (`method=\"lu\"`, the default) or a Cholesky\n"
    "(`\"cholesky\"`); the same as `matrix.solve(rhs, ...)`. Returns the solution `NodeField`."));

const FunctionRegistrar lump_registrar(fast_def<&lump_fn>(
    "lump",
    "lump(matrix)\n--\n\n"
    "The lumped (diagonal) matrix of a finalized square matrix: each diagonal entry is the sum of its\n"
    "row. The same as `matrix.lump()`."));

}  // namespace
}  // namespace pym::py

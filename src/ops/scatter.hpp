// The parallel scatter: the value array of an assembled matrix from its blocks and a pattern.
//
// Literal blocks add their stored values at their slots; computed blocks are evaluated cell by
// cell from their recipe (single-space blocks colour group by colour group straight into the
// value array, coupling blocks into a private buffer added afterwards from one thread). The
// values are bitwise the same for any number of threads.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/matrix.hpp"
#include "models/drivers.hpp"
#include "ops/matrix/pattern.hpp"

namespace pym {

// The element blocks of a coupling block (rows on the row spaces' cells, columns on the column
// spaces', cell i facing cell i): n_cells × per_cell values, cell after cell, each cell's block in
// the element layout, written by the kernel into its chunk. The kernel receives the row spaces'
// geometries, then the column spaces'. Fails with "coupling_block_values_per_cell: no row FE
// subspace", "… no column FE subspace", "node <id> not found or collected", "coupling block: the
// two sides of an interface must be conforming — <n> cell(s) facing <m>", the Gauss-table
// refusal or the kernel's error.
struct CouplingValues {
  std::vector<double> values;
  std::size_t per_cell = 0;
};
CouplingValues coupling_block_values_per_cell(std::span<const SubSpaceHandle> row_spaces,
                                              std::span<const SubSpaceHandle> col_spaces, std::size_t n_row_vars,
                                              std::size_t n_col_vars, std::span<const SubElementFieldHandle> zones,
                                              const CellKernel& kernel);

// The values of `matrix` in `pattern` (nnz values); block i meets slot table i. The matrix is not
// changed. Fails with "scatter_parallel: pattern/block kind mismatch (literal|computed block)",
// "scatter_parallel: literal block <i> holds <n> entries where its pattern has <m> slots",
// "<physics>: a computed matrix block needs material data", "… needs an element kernel",
// "… a behaviour recipe needs a law", "… computed block inputs do not match its matrix kind", or
// the errors of the kernels and drivers.
std::vector<double> scatter_parallel(const Matrix& matrix, const AssemblyPattern& pattern);

// The assembled state of `matrix` from its blocks alone: a new pattern, then the scatter;
// installing it empties the solver cache. On failure the matrix is unchanged.
void assemble(Matrix& matrix);

// The assembled state over `pattern` with `values` (nnz values).
MatrixCsr csr_from_pattern(const AssemblyPattern& pattern, std::vector<double> values);

}  // namespace pym

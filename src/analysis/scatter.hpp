// The parallel scatter: the value array of an assembled matrix from its blocks and a pattern.
//
// Literal blocks add their stored values at their slots; computed blocks are evaluated cell by
// cell from their recipe (single-space blocks colour group by colour group straight into the
// value array, coupling blocks into a private buffer added afterwards from one thread). The
// values are bitwise the same for any number of threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/matrix.hpp"
#include "models/drivers.hpp"
#include "ops/coloring.hpp"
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

// `values` made n zeros, filled in pieces with a look for Ctrl-C between them (a value array can
// be hundreds of megabytes).
void zero_values(std::vector<double>& values, std::uint64_t n);

// Element blocks evaluated ahead, one entry per block of a matrix.
using BlocksAhead = std::vector<std::optional<ValueBuffer>>;

// The values of `matrix` in `pattern` (nnz values); block i meets slot table i; `ahead` holds
// element blocks evaluate_ahead gave for this matrix; `zeros`, when it holds nnz zeros, becomes
// the value array. The matrix is not changed. Fails with "scatter_parallel: pattern/block kind mismatch (literal|computed block)",
// "scatter_parallel: literal block <i> holds <n> entries where its pattern has <m> slots",
// "<physics>: a computed matrix block needs material data", "… needs an element kernel",
// "… a behaviour recipe needs a law", "… computed block inputs do not match its matrix kind", or
// the errors of the kernels and drivers.
std::vector<double> scatter_parallel(const Matrix& matrix, const AssemblyPattern& pattern, BlocksAhead ahead = {},
                                     std::vector<double> zeros = {});

// The element blocks of the first single-space computed block of `matrix`, evaluated ahead of its
// pattern (one entry per block, the others empty). A failure leaves its entry empty: the scatter
// evaluates that block again and reports the error in block order. A Ctrl-C its loops saw (which
// the interpreter no longer holds) sets *interrupted, for the caller to raise.
BlocksAhead evaluate_ahead(const Matrix& matrix, bool* interrupted = nullptr) noexcept;

// make(zero) (the pattern, or a handle of it) and its zeroed value array beside
// evaluate_ahead(matrix), then the scatter, all beside prefetch_colorings(matrix) (the scatter
// waits for a colouring only when it adds the blocks group by group): the pattern and the values
// of a first assembly. make hands `zero` to build_pattern, which zeroes the value array beside
// its last steps; a pattern made otherwise gets it zeroed afterwards. make()'s exception, if any,
// is rethrown once all have finished.
template <class Make>
auto pattern_and_values(const Matrix& matrix, Make&& make) {
  auto of = [](const auto& made) -> const AssemblyPattern& {
    if constexpr (std::is_same_v<std::decay_t<decltype(made)>, AssemblyPattern>) {
      return made;
    } else {
      return *made;
    }
  };
  auto pattern_then_values = [&] {
    BlocksAhead ahead;
    bool interrupted = false;
    std::vector<double> zeros;
    const std::function<void(std::uint64_t)> zero = [&](std::uint64_t nnz) { zero_values(zeros, nnz); };
    auto pattern = par::beside(
        [&] {
          auto made = make(zero);
          if (zeros.size() != of(made).nnz()) zero(of(made).nnz());
          return made;
        },
        [&] { par::yielding([&] { ahead = evaluate_ahead(matrix, &interrupted); }); });
    if (interrupted) throw Error::interrupted();
    std::vector<double> values = scatter_parallel(matrix, of(pattern), std::move(ahead), std::move(zeros));
    return std::pair(std::move(pattern), std::move(values));
  };
  return par::beside(pattern_then_values, [&] { prefetch_colorings(matrix); });
}

// Refuses the first value of an assembly that is not finite. Where a computed block scaled by a
// non-finite factor adds into it: "assemble: the assembled <Kind> matrix at row (…), column (…) is not
// finite (<value>): its block <i> is scaled by <factor>". Where every term was finite, their sum
// overflowed, refused with fail_overflow: where a computed block scaled by more than 1 adds into
// it, "assemble: the assembled <Kind> matrix overflowed at row (…), column (…): its block <i> is
// scaled by <factor>, …"; else, in the name of a computed block and cell adding into it,
// "<Physics>: the assembled <Kind> matrix at row (node <id>, '<dual>'), column (…) (summed over the
// cells holding it, cell <c> (nodes …) among them) is not finite (…) with <parameters>"; else
// (literal blocks alone) "assemble: the sum of the <n> entries of block(s) <i, j> at row (…), column
// (…) would be inf, past the largest double". A NaN or an infinity a literal block brings in is left
// to the solve, which names it.
void check_assembled_values(const Matrix& matrix, const AssemblyPattern& pattern, std::span<const double> values);

// The assembled state of `matrix` from its blocks alone: a new pattern, the scatter, then
// check_assembled_values; installing it empties the solver cache. On failure the matrix is
// unchanged.
void assemble(Matrix& matrix);

// The assembled state over `pattern` with `values` (nnz values).
MatrixCsr csr_from_pattern(const AssemblyPattern& pattern, std::vector<double> values);

}  // namespace pym

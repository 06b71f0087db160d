// Tᵀ·K·T for T block-diagonal with copies of one 3 × 3 rotation R (local = R·global), as used by
// the frames and shells to bring local element matrices to global axes.
#pragma once
#include <cstddef>
#include <span>

namespace pym {

// K: blocks × blocks of 3 × 3, rows of `local_stride` values; the result (3·blocks square,
// row-major) is stored into `out`, or added when `add`.
void rotate_blocks(const double* local, std::size_t local_stride, const double (&r)[3][3], std::size_t blocks,
                   std::span<double> out, bool add);

}  // namespace pym

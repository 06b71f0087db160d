/*
 * Rotates each 3 × 3 block on its own as Rᵀ·(K·R), so T is never formed, and writes the result
 * densely whatever the stride of the input.
 */
#include "models/block_rotation.hpp"

#include "base/error.hpp"

namespace pym {

void rotate_blocks(const double* local, std::size_t local_stride, const double (&r)[3][3], std::size_t blocks,
                   std::span<double> out, bool add) {
  const std::size_t m = 3 * blocks;
  PYM_ASSERT(out.size() >= m * m, "rotate_blocks: an output shorter than the matrix");
  for (std::size_t bi = 0; bi < blocks; ++bi)
    for (std::size_t bj = 0; bj < blocks; ++bj) {
      double kr[3][3];
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          double v = 0.0;
          // Rows are 3 × blocks values long or more: entry k of the first row of block (1, 2) is
          // read at 3·local_stride + 6 + k.
          for (std::size_t k = 0; k < 3; ++k) v += local[(3 * bi + i) * local_stride + 3 * bj + k] * r[k][j];
          kr[i][j] = v;
        }
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          double v = 0.0;
          for (std::size_t k = 0; k < 3; ++k) v += r[k][i] * kr[k][j];
          double& o = out[(3 * bi + i) * m + 3 * bj + j];
          o = add ? o + v : v;
        }
    }
}

}  // namespace pym

// Lumping: the diagonal matrix of the row sums of an assembled square matrix.
#pragma once
#include "containers/matrix/matrix.hpp"

namespace pym {

// The diagonal of the row sums, each row's stored values added in order from -0.0, assembled over
// the source's own DOF tables and held as literal blocks, so that it joins sums and products like
// any matrix: one block per (row support, column support) of the source's sides, diagonal entry i
// in the block of the first row zone and the first column zone holding row DOF i and column
// DOF i; a block on one support whose entries lie on its diagonal is declared fully symmetric and
// carries the tags of the source's blocks on its row support. A source without blocks gives a
// matrix without blocks (its carried zone layouts kept). Fails with the not-finalized message or
// "lump: matrix must be square, got R×C".
Matrix lump(const Matrix& matrix);

}  // namespace pym

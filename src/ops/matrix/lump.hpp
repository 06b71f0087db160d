// Lumping: the diagonal matrix of the row sums of an assembled square matrix.
#pragma once
#include "containers/matrix/matrix.hpp"

namespace pym {

// A matrix without blocks whose assembled state holds one diagonal entry per row, the row's
// stored values added in order from -0.0, over the source's own DOF tables; it carries the
// source's zone layouts so that values laid out on it land in the source's zones. Fails with the
// not-finalized message or "lump: matrix must be square, got R×C".
Matrix lump(const Matrix& matrix);

}  // namespace pym

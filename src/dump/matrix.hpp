// The text views of a matrix.
#pragma once
#include <string>

#include "containers/matrix/matrix.hpp"
#include "dump/table.hpp"

namespace pym {

// "Matrix: n sub-matrix(es) [tags], R row(s) × C col(s)[, symmetric], ~size".
std::string matrix_summary(const Matrix& matrix);
// The summary, a line break and the table of the whole matrix; on a numbering failure the
// summary, a line break and the message in angle brackets.
std::string matrix_dump_text(const Matrix& matrix, const DumpOptions& options);

}  // namespace pym

// Literal coupling pairs: a constraint's rectangular block C and its transpose, made together.
//
// Node i of support A is paired with node i of support B (up to the shorter list). Block P has
// rows (A, p_row) and columns (B, p_col); block Q has rows (B, q_row) and columns (A, q_col); both
// hold one entry of value v per pair and are declared Half with keys that differ only in the
// lowest bit, derived from the supports' node lists, the four names and v, so that a matrix
// holding both numbers them as one symmetric contribution.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "containers/matrix/sub_matrix.hpp"

namespace pym {

// (P, Q) as described above; errors of add_entry pass through and nothing is produced.
std::pair<SubMatrix, SubMatrix> literal_block(const SubMeshHandle& a, const SubMeshHandle& b, const std::string& p_col,
                                              const std::string& q_row, const std::string& q_col,
                                              const std::string& p_row, double v);

}  // namespace pym

// Values on the DOFs of an assembled matrix and node fields, one into the other: a field read at
// a DOF table, values on a row or column table laid out as a field.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"

namespace pym {

// One value per key: from the first zone carrying the key's variable and holding its node; 0.0
// where none does. `met`, when given, tells whether any key was found in the field.
std::vector<double> gather_dof_values(const NodeField& field, std::span<const DofKey> keys,
                                      std::span<const std::string> names, bool* met = nullptr);

// Fails with "{prefix}: the matrix has no row for node N, 'v', where the right-hand side holds x;
// the matrix's rows are a, b, …" for the first non-zero value of the field (zone by zone, node by
// node, component by component) at a (node, component) that no key of `rows` names; zeros are not
// looked at.
void check_rhs_rows(std::string_view prefix, const NodeField& field, std::span<const DofKey> rows,
                    std::span<const std::string> names);

// The variables the keys use, in the order of `names`, joined by ", "; "none" when there are none.
std::string variable_list(std::span<const DofKey> keys, std::span<const std::string> names);

// The values, indexed like the column (row) DOF table of the assembled matrix, as a node field:
// one zone per distinct column (row) support, in first-seen order, where zones sharing a node
// agree; on the rows each (node, variable) is held once (hold_pairs_once), a later support
// keeping the nodes no earlier one holds. Fails with the not-finalized
// message or "field_from_col_values: n value(s) for m DOF(s)".
NodeField field_from_col_values(const Matrix& matrix, std::span<const double> values);
NodeField field_from_row_values(const Matrix& matrix, std::span<const double> values);

// Fails with "mismatched Coords" when the field has zones on another Coords than the matrix's.
void check_field_coords(const Matrix& matrix, const NodeField& field);

}  // namespace pym

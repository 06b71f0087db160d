// Names and texts shared by the physics: axis letters, prefixed and tensor component lists, the
// multiplier and imposed-value names of constraints, and the description texts of sub-models.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/finite_element_space/sub_space.hpp"
#include "containers/submesh.hpp"
#include "models/physics_kind.hpp"

namespace pym {

// "x", "y", "z" for axes 0 to 2 (a further axis is an internal error).
std::string_view axis_letter(std::size_t axis);
// prefix + axis letter for the first `dim` axes ("u_x" …).
std::vector<std::string> axis_names(std::string_view prefix, std::size_t dim);
// prefix + name for every name.
std::vector<std::string> prefixed_names(std::string_view prefix, std::span<const std::string> names);
// prefix + "_" + two axis letters for every pair i ≤ j over d axes, j fastest.
std::vector<std::string> tensor_component_names(std::string_view prefix, std::size_t dim);

std::string multiplier_name(std::string_view variable);     // "lambda_<variable>"
std::string imposed_value_name(std::string_view variable);  // "imposed_<variable>"
// The rule of Dirichlet and Embedded: every primal is "lambda_<v>", its dual "imposed_<v>".
std::optional<VariableNames> multiplier_variables(std::span<const std::string> primals);

// ---- Texts ----

// "SubModel<name>"
std::string plain_type_label(std::string_view name);
// "SubFiniteElementSpace<SEG2, LAGRANGE1, GAUSS> over 4 cell(s)": a sub-space as Python prints it,
// with its cell count, for messages (read-locked here).
std::string space_words(const SubSpaceHandle& space);
// The number of point cells of a POI1 support, under its read lock.
std::size_t support_node_count(const SubMeshHandle& support);
// "\n  primal var(s): …\n  dual var(s):   …"
std::string variable_lines(std::span<const std::string> primals, std::span<const std::string> duals);
// "SubModel<head>\n  primal var(s): …\n  dual var(s):   …\n  support: n node(s)"
std::string describe_submodel(std::string_view head, std::span<const std::string> primals,
                              std::span<const std::string> duals, std::size_t support_nodes);
// The head "Name" or "Name(a, b)".
std::string describe_head(const PhysicsKind& kind, std::span<const std::string_view> details);

}  // namespace pym

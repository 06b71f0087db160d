// Results that finite inputs drove to NaN or infinity, refused naming the sub-model, the cell
// with its nodes and the parameters it read: "<Physics>: <what> at cell <c> (nodes …) is not
// finite (<value>) with <name> = <value>, …" (fail_non_finite). Each check scans a result once,
// after it is computed, and builds its message only on failure. Parameter refusals raised while a
// cell is evaluated are given the same where (refusing_at).
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/finite.hpp"
#include "containers/element_field.hpp"
#include "containers/node_field.hpp"
#include "models/parameter_check.hpp"
#include "models/physics.hpp"

namespace pym {

class CellGeometry;

// Whether some Gauss point of `material` holds other values than its first point.
bool varies_by_point(const SubElementField& material);

// The refusal again, as "<refusal> — in <physics> at cell <c> (nodes …)[, Gauss point <g>]" when
// `material` varies by point ("in <physics>" left out where the refusal opens with its name), the
// point `gauss` or else the one the refusal carries; as it is when there is no material, and marked
// as held by `physics` in every cell when every point holds the material refused (the model
// operation then names the sub-model: in_sub_model).
[[noreturn]] void fail_parameter_at(const ParameterRefusal& refusal, const Physics& physics,
                                    const SubElementField* material, const CellGeometry& cell,
                                    std::optional<std::size_t> gauss = std::nullopt);
// The same for a reader that is not a physics: `owner` its name, `cell` the text of the cell.
[[noreturn]] void fail_parameter_at(const ParameterRefusal& refusal, std::string_view owner,
                                    const SubElementField* material, std::string_view cell,
                                    std::optional<std::size_t> gauss = std::nullopt);

// Runs `body` for one cell (at Gauss point `gauss` when given), a parameter refusal it throws
// thrown again by fail_parameter_at.
template <class Body>
void refusing_at(const Physics& physics, const SubElementField* material, const CellGeometry& cell, Body&& body,
                 std::optional<std::size_t> gauss = std::nullopt) {
  try {
    std::forward<Body>(body)();
  } catch (const ParameterRefusal& refusal) {
    fail_parameter_at(refusal, physics, material, cell, gauss);
  }
}

// A refusal of a value that every cell of a sub-model's material held, again as "<refusal> — in
// sub-model <index> (<physics>)".
[[noreturn]] void fail_in_sub_model(const ParameterRefusal& refusal, std::size_t index, std::string_view physics);

// Runs `body` for sub-model `index` of a model, a refusal of a value every cell of its material
// held thrown again by fail_in_sub_model.
template <class Body>
void in_sub_model(std::size_t index, std::string_view physics, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const ParameterRefusal& refusal) {
    if (refusal.uniform_in() == nullptr) throw;
    fail_in_sub_model(refusal, index, physics);
  }
}

// "cell <c> (nodes <a>, <b>, …)" of the submesh of `space` (read-locked here).
std::string cell_nodes_text(const SubSpaceHandle& space, std::size_t cell);

// The parameters `domain` reads (its required material components, then the optional ones the
// zone holds) and their values at point (cell, gauss) of `material`; none past the zone.
struct CellParameters {
  std::vector<std::string> names;
  std::vector<double> values;
};
CellParameters cell_parameters(const Domain& domain, const SubElementField& material, std::size_t cell,
                               std::size_t gauss = 0);

// "<physics>: <what> at <where> is not finite (…) with <parameters>", the parameters those of the
// physics' domain at (cell, gauss) of `material` (read-locked here; none when null).
[[noreturn]] void fail_non_finite_cell(const Physics& physics, std::string_view what, std::string_view where,
                                       std::span<const double> result, const SubElementFieldHandle* material,
                                       std::size_t cell, std::size_t gauss = 0);

// The same for an unlocked material zone the caller already holds read-locked.
[[noreturn]] void fail_non_finite_cell(const Physics& physics, std::string_view what, std::string_view where,
                                       std::span<const double> result, const SubElementField& material,
                                       std::size_t cell, std::size_t gauss = 0);

// A state a behaviour integrated (cells × Gauss points × components of its space): refused at its
// first non-finite value as "the integrated state at cell … , Gauss point g", or as "the
// deformation read" / "the previous state read" there when that input was not finite.
void check_finite_state(const Physics& physics, const SubElementField& state, const SubElementFieldHandle& deformation,
                        const SubElementFieldHandle& previous_state, const SubElementFieldHandle& material);

// Nodal forces summed over the cells of `space`: refused at the first non-finite value as
// "<what> summed at node <id>, '<dual>' (over the cells holding it, cell … among them)".
void check_finite_forces(const Physics& physics, std::string_view what, const SubNodeField& forces,
                         const SubSpaceHandle& space, const SubElementFieldHandle* material);

// A force field summed over sub-models (whose integrated terms were each checked): refused at its
// first non-finite value as "<operation>: the force at node <id>, '<dual>' is not finite (…) — the
// sum of the terms the sub-models put there".
void check_finite_sum(const NodeField& forces, std::string_view operation);

}  // namespace pym

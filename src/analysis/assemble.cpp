#include "analysis/assemble.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "models/non_finite.hpp"
#include "models/parameter_check.hpp"
#include "models/sub_model.hpp"
#include "analysis/scatter.hpp"

namespace pym {

namespace {

// The zones of an element field grouped by their space, each group in field order: a sub-model
// finds its zones without a scan of the whole field.
class ZonesBySpace {
 public:
  explicit ZonesBySpace(const ElementField* field) {
    if (field == nullptr) return;
    for (const SubElementFieldHandle& z : field->subs()) groups_[SubElementField::support_of(z).identity()].add_sub(z);
  }
  // The zones on `space`, as a field of their own (empty when there are none).
  const ElementField& on(const SubSpaceHandle& space) const {
    const auto it = groups_.find(space.identity());
    return it == groups_.end() ? none_ : it->second;
  }

 private:
  std::unordered_map<const void*, ElementField> groups_;
  ElementField none_;
};

struct FieldIndex {
  ZonesBySpace materials, stress, deformation, previous_state;
};

// The kernel inputs of one sub-model with a Domain on space `space`.
RecipeInput kernel_inputs(const Physics& physics, const SubSpaceHandle& space, BlockKind kind,
                          const AssemblyInputs& in, const FieldIndex& zones, const SubElementFieldHandle& material) {
  RecipeInput out;
  if (kind == BlockKind::Geometric) {
    PYM_ASSERT(in.stress != nullptr, "assemble_model_matrix: a geometric matrix without a stress field");
    out.kind = RecipeInput::Kind::Stress;
    out.stress = zones.stress.on(space).sub_for_fespace(space);
    return out;
  }
  if (kind != BlockKind::Tangent) return out;
  PYM_ASSERT(in.deformation != nullptr, "assemble_model_matrix: a tangent matrix without a deformation field");
  const Behavior* behavior = physics.behavior();
  if (behavior && behavior->is_rate_dependent() && !in.dt) {
    fail(std::string(physics.name()) +
         ": this law is rate-dependent and needs a time increment \u2014 pass `dt` to tangent");
  }
  if (in.dt) checked_parameter(ParameterOwner{{}, physics.name()}, "dt", *in.dt, ParameterRange::NonNegative);
  out.kind = RecipeInput::Kind::Tangent;
  out.deformation = zones.deformation.on(space).sub_for_fespace(space);
  if (in.previous_state) {
    out.state = zones.previous_state.on(space).sub_for_fespace(space);
  } else {
    if (!behavior) fail(std::string(physics.name()) + ": a tangent needs a behaviour");
    // The rest state is seeded from the material zone (the behaviours read their seeds there).
    out.state = SubElementFieldHandle::make(behavior->initial_state(*material.read()));
  }
  out.dt = in.dt.value_or(0.0);
  return out;
}

// The cell of a computed block's slot table that adds into value `at`, if any.
std::optional<std::size_t> cell_adding_at(const BlockSlots& table, std::uint64_t at) {
  if (table.is_literal() || table.per_cell == 0) return std::nullopt;
  const std::size_t width = table.form == BlockSlots::Form::Compact ? table.n_col_vars : 1;
  for (std::size_t k = 0; k < table.slots.size(); ++k)
    if (table.slots[k] <= at && at < table.slots[k] + width) return k / table.per_cell;
  return std::nullopt;
}

// A sum of finite element blocks that is not: named by the first computed block and cell adding
// into it, with that cell's parameters.
[[noreturn]] void fail_non_finite_sum(const Matrix& matrix, const AssemblyPattern& pattern,
                                      std::span<const double> values, std::uint64_t at, BlockKind kind) {
  const std::vector<std::uint64_t>& offsets = *pattern.row_offsets;
  const auto row = static_cast<std::uint64_t>(std::upper_bound(offsets.begin(), offsets.end(), at) - offsets.begin()) - 1;
  auto dof = [&](const DofTable& table, std::uint64_t i) {
    const DofKey key = table[i];
    return "node " + std::to_string(dof_node(key)) + ", '" + (*pattern.names)[dof_var(key)] + "'";
  };
  const std::string entry =
      "row (" + dof(*pattern.row_dofs, row) + "), column (" + dof(*pattern.col_dofs, (*pattern.col_indices)[at]) + ")";
  const std::string what = "the assembled " + std::string(block_kind_text(kind)) + " matrix";
  for (std::size_t i = 0; i < pattern.slots.size() && i < matrix.subs().size(); ++i) {
    const std::optional<std::size_t> cell = cell_adding_at(pattern.slots[i], at);
    if (!cell) continue;
    const auto block = matrix.subs()[i].read();
    if (!block->recipe() || block->recipe()->fespaces.empty()) continue;
    const ComputedRecipe& recipe = *block->recipe();
    const auto sub = recipe_sub_model(recipe).read();
    fail_non_finite_cell(sub->record(), what,
                         entry + " (summed over the cells holding it, " + cell_nodes_text(recipe.fespaces[0], *cell) +
                             " among them)",
                         values.subspan(at, 1), recipe.material ? &*recipe.material : nullptr, *cell);
  }
  fail(what + " at " + entry + " is not finite: a sum of finite entries overflowed");
}

}  // namespace

std::shared_ptr<const AssemblyPattern> model_pattern(const Model& model, BlockKind kind, const Matrix& matrix,
                                                      const std::function<void(std::uint64_t nnz)>& beside) {
  const std::vector<BlockShape> shapes = block_shapes(matrix);
  return model.refreshed_pattern(
      kind, [&](const AssemblyPattern& p) { return same_shapes(p.shapes, shapes); },
      [&] {
        // Stiffness, mass and tangent of one layout share their pattern.
        for (BlockKind other : {BlockKind::Stiffness, BlockKind::Mass, BlockKind::Tangent, BlockKind::Geometric}) {
          if (other == kind) continue;
          if (auto p = model.pattern(other); p && same_shapes(p->shapes, shapes)) return p;
        }
        return std::make_shared<const AssemblyPattern>(build_pattern(matrix, beside));
      });
}

Matrix assemble_model_matrix(const Model& model, const ElementField& materials, BlockKind kind,
                             const AssemblyInputs& inputs) {
  const FieldIndex zones{ZonesBySpace(&materials), ZonesBySpace(kind == BlockKind::Geometric ? inputs.stress : nullptr),
                         ZonesBySpace(kind == BlockKind::Tangent ? inputs.deformation : nullptr),
                         ZonesBySpace(kind == BlockKind::Tangent ? inputs.previous_state : nullptr)};
  Matrix matrix;
  for (const SubModelHandle& h : model.subs()) {
    // Shared at once: a vector of blocks would copy them whole each time it grows.
    std::vector<SubMatrixHandle> made;
    {
      const auto sub = h.read();
      const Physics& physics = sub->record();
      std::optional<SubElementFieldHandle> material;
      RecipeInput input;
      if (const Domain* domain = physics.domain()) {
        const SubSpaceHandle space = domain->fespace();
        const std::vector<std::string> names = domain->material_components();
        material = zones.materials.on(space).components_on_space(space, names);
        input = kernel_inputs(physics, space, kind, inputs, zones, *material);
      }
      const std::span<const PhysicsCategory> natures = physics.physics();
      const std::vector<PhysicsCategory> tags(natures.begin(), natures.end());
      for (BlockPlan& plan : physics.build_blocks(kind, material)) {
        if (plan.form == BlockPlan::Form::Literal) {
          for (SubMatrix& b : plan.blocks) {
            b.set_physics(tags);
            made.push_back(SubMatrixHandle::make(std::move(b)));
          }
          continue;
        }
        const BlockSpec& spec = plan.spec;
        ComputedRecipe recipe;
        recipe.source = block_source(h);
        recipe.fespaces = spec.fespaces;
        if (material) recipe.material = *material;
        recipe.kind = kind;
        recipe.input = input;
        if (spec.is_coupling()) recipe.col_fespaces = spec.col_fespaces;
        SubMatrix b = SubMatrix::computed(spec.row_support(), spec.column_support(), spec.dual_vars, spec.primal_vars,
                                          spec.ordering, spec.symmetry, std::move(recipe));
        b.set_physics(tags);
        made.push_back(SubMatrixHandle::make(std::move(b)));
      }
    }
    for (SubMatrixHandle& b : made) matrix.add_sub(std::move(b));
  }
  auto [pattern, values] = pattern_and_values(matrix, [&](const auto& zero) { return model_pattern(model, kind, matrix, zero); });
  if (const std::uint64_t bad = first_non_finite(values); bad != values.size())
    fail_non_finite_sum(matrix, *pattern, values, bad, kind);
  matrix.install(csr_from_pattern(*pattern, std::move(values)));
  return matrix;
}

}  // namespace pym

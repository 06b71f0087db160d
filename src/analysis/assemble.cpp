/*
 * Builds the matrix of one block kind by turning every sub-model's block plans into sub-matrices,
 * then scattering their values into one CSR matrix. The input fields are first grouped by space,
 * so each sub-model looks up its material and kernel inputs among the zones of its own space.
 * Computed blocks carry a recipe that is evaluated later, during the scatter, while literal blocks
 * are taken as they come. The pattern is kept on the model and reused while the block shapes
 * match. Values are checked before the matrix is installed, and parameter refusals raised in the
 * scatter are given their sub-model's name where it can be found.
 */
#include "analysis/assemble.hpp"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/model.hpp"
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
  // A null field leaves the index empty, so on() then returns the empty field for whatever space
  // is asked.
  explicit ZonesBySpace(const ElementField* field) {
    if (field == nullptr) return;
    // Zones are grouped by the identity of their space handle, not by comparing what the spaces
    // contain.
    for (const SubElementFieldHandle& z : field->subs()) groups_[SubElementField::support_of(z).identity()].add_sub(z);
  }
  // The zones on `space`, as a field of their own (empty when there are none).
  const ElementField& on(const SubSpaceHandle& space) const {
    // The result refers into this object, so the index must outlive every use of it.
    const auto it = groups_.find(space.identity());
    return it == groups_.end() ? none_ : it->second;
  }

 private:
  std::unordered_map<const void*, ElementField> groups_;
  ElementField none_;
};

// The order of the members matters: assemble_model_matrix fills them by position.
struct FieldIndex {
  ZonesBySpace materials, stress, deformation, previous_state;
};

// What to do with a sub-model that adds nothing to a tangent.
constexpr std::string_view kLeaveOut =
    "leave it out of the model given to tangent and add its stiffness, as in stiffness(model, materials) + "
    "tangent(behaviours, materials, deformation)";

// The zone of a tangent's input `what` (`field`) for sub-model `index`: the lookup's refusal is
// followed by what the call should be given instead.
template <class Lookup>
SubElementFieldHandle tangent_input(Lookup&& lookup, const Physics& physics, std::size_t index,
                                    const SubSpaceHandle& space, std::string_view what, const ElementField& field,
                                    std::span<const std::string> expected) {
  const std::string name(physics.name());
  // The advice stays empty when the physics has a behaviour; the lookup's own refusal then has to
  // suffice.
  const std::string advice =
      physics.behavior() == nullptr ? name + " has no behaviour and adds nothing to a tangent: " + std::string(kLeaveOut)
                                    : std::string();
  return explained_zone(std::forward<Lookup>(lookup), "tangent", sub_model_reader(index, name), what, space, expected,
                        field, advice);
}

// The Python function assembling `kind`.
const char* operation_of(BlockKind kind) {
  // The name goes into error messages only. There is no default case; a value outside the four
  // listed falls through to the generic name.
  switch (kind) {
    case BlockKind::Stiffness: return "stiffness";
    case BlockKind::Mass: return "mass";
    case BlockKind::Geometric: return "geometric";
    case BlockKind::Tangent: return "tangent";
  }
  return "assemble";
}

// The kernel inputs of sub-model `index`, with a Domain on space `space`.
RecipeInput kernel_inputs(const Physics& physics, std::size_t index, const SubSpaceHandle& space, BlockKind kind,
                          const AssemblyInputs& in, const FieldIndex& zones, const SubElementFieldHandle& material) {
  // Stiffness and mass need no field input and return this default untouched.
  RecipeInput out;
  if (kind == BlockKind::Geometric) {
    PYM_ASSERT(in.stress != nullptr, "assemble_model_matrix: a geometric matrix without a stress field");
    out.kind = RecipeInput::Kind::Stress;
    const ElementField& stress = zones.stress.on(space);
    const std::vector<std::string> states = physics.state_components();
    // The lookup searches only the zones on this space, but the whole stress field is passed along
    // for the explanation of a refusal.
    out.stress = explained_zone([&] { return stress.state_on_space(space, states); }, "geometric",
                                sub_model_reader(index, physics.name()), "stress", space, states, *in.stress);
    return out;
  }
  if (kind != BlockKind::Tangent) return out;
  PYM_ASSERT(in.deformation != nullptr, "assemble_model_matrix: a tangent matrix without a deformation field");
  const Behavior* behavior = physics.behavior();
  // The missing increment is refused here, before the 0.0 fallback at the end could stand in for
  // it. Laws that do not depend on the rate may omit dt.
  if (behavior && behavior->is_rate_dependent() && !in.dt) {
    fail(std::string(physics.name()) +
         ": this law is rate-dependent and needs a time increment \u2014 pass `dt` to tangent");
  }
  // A given dt is checked even when the law ignores it. Zero is accepted, a negative value is not.
  if (in.dt) checked_parameter(ParameterOwner{{}, physics.name()}, "dt", *in.dt, ParameterRange::NonNegative);
  out.kind = RecipeInput::Kind::Tangent;
  const ElementField& deformation = zones.deformation.on(space);
  const std::vector<std::string> strains = behavior ? behavior->strain_components() : std::vector<std::string>();
  // Without a behaviour the list of expected strains is empty, and a failed lookup adds the advice
  // to leave the sub-model out.
  out.deformation = tangent_input([&] { return deformation.sub_for_fespace(space); }, physics, index, space,
                                  "deformation", *in.deformation, strains);
  if (in.previous_state) {
    const ElementField& previous = zones.previous_state.on(space);
    const std::vector<std::string> states = physics.state_components();
    out.state = tangent_input([&] { return previous.state_on_space(space, states); }, physics, index, space, "prev",
                              *in.previous_state, states);
  } else {
    // The check is needed before the initial state is requested below, since that call goes
    // through the behaviour pointer.
    if (!behavior) {
      fail(std::string(physics.name()) + ": a tangent needs a behaviour \u2014 sub-model " + std::to_string(index) +
           " adds nothing to a tangent: " + std::string(kLeaveOut));
    }
    // The rest state is seeded from the material zone (the behaviours read their seeds there).
    out.state = SubElementFieldHandle::make(behavior->initial_state(*material.read()));
  }
  // An absent dt can reach this line only for a law that is not rate-dependent, or for a physics
  // without a behaviour.
  out.dt = in.dt.value_or(0.0);
  return out;
}

// A refusal of a value every cell of a sub-model's material held, thrown again naming the sub-model.
[[noreturn]] void name_sub_model(const Model& model, const ParameterRefusal& refusal) {
  // The refusal identifies the material's owner by the address of its record, so the search
  // compares addresses, not names: two sub-models with the same physics name stay distinct.
  if (refusal.uniform_in() != nullptr) {
    for (std::size_t index = 0; index < model.size(); ++index) {
      const auto sub = model.subs()[index].read();
      if (&sub->record() == refusal.uniform_in()) fail_in_sub_model(refusal, index, sub->record().name());
    }
  }
  // Reached when the refusal names no record or the record belongs to none of this model's
  // sub-models; it then goes on unchanged.
  throw refusal;
}

}  // namespace

std::shared_ptr<const AssemblyPattern> model_pattern(const Model& model, BlockKind kind, const Matrix& matrix,
                                                      const std::function<void(std::uint64_t nnz)>& beside) {
  const std::vector<BlockShape> shapes = block_shapes(matrix);
  // The first callback decides whether the kept pattern still fits, the second supplies a
  // replacement. Building is the last resort, after the patterns kept for the other kinds have
  // been tried.
  return model.refreshed_pattern(
      kind, [&](const AssemblyPattern& p) { return same_shapes(p.shapes, shapes); },
      [&] {
        // Stiffness, mass and tangent of one layout share their pattern.
        for (BlockKind other : {BlockKind::Stiffness, BlockKind::Mass, BlockKind::Tangent, BlockKind::Geometric}) {
          // The pattern of this kind is the one being replaced, so it is no candidate.
          if (other == kind) continue;
          if (auto p = model.pattern(other); p && same_shapes(p->shapes, shapes)) return p;
        }
        // Only this path calls build_pattern, so `beside` is not handed on when a pattern is
        // reused.
        return std::make_shared<const AssemblyPattern>(build_pattern(matrix, beside));
      });
}

Matrix assemble_model_matrix(const Model& model, const ElementField& materials, BlockKind kind,
                             const AssemblyInputs& inputs) {
  // Fields that the kind does not use are passed as null and cost no grouping, even if the caller
  // supplied them.
  const FieldIndex zones{ZonesBySpace(&materials), ZonesBySpace(kind == BlockKind::Geometric ? inputs.stress : nullptr),
                         ZonesBySpace(kind == BlockKind::Tangent ? inputs.deformation : nullptr),
                         ZonesBySpace(kind == BlockKind::Tangent ? inputs.previous_state : nullptr)};
  Matrix matrix;
  for (std::size_t index = 0; index < model.size(); ++index) {
    const SubModelHandle& h = model.subs()[index];
    // Shared at once: a vector of blocks would copy them whole each time it grows.
    std::vector<SubMatrixHandle> made;
    {
      // This inner scope ends the read access to the sub-model before its blocks are added to the
      // matrix.
      const auto sub = h.read();
      const Physics& physics = sub->record();
      std::optional<SubElementFieldHandle> material;
      RecipeInput input;
      // A physics without a Domain keeps an empty material and a default input, and build_blocks
      // receives that empty material.
      if (const Domain* domain = physics.domain()) {
        const SubSpaceHandle space = domain->fespace();
        const std::vector<std::string> names = domain->material_components();
        const ElementField& on_space = zones.materials.on(space);
        material = explained_zone([&] { return on_space.components_on_space(space, names); }, operation_of(kind),
                                  sub_model_reader(index, physics.name()), "materials", space, names, materials);
        input = kernel_inputs(physics, index, space, kind, inputs, zones, *material);
      }
      const std::span<const PhysicsCategory> natures = physics.physics();
      const std::vector<PhysicsCategory> tags(natures.begin(), natures.end());
      for (BlockPlan& plan : physics.build_blocks(kind, material)) {
        if (plan.form == BlockPlan::Form::Literal) {
          // Literal blocks already hold their values, so they need no recipe, only the tags.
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
        // Copied, not moved, because several plans of one sub-model may share the same input.
        recipe.input = input;
        // Column spaces are set for coupling blocks only; otherwise the recipe's default stays.
        if (spec.is_coupling()) recipe.col_fespaces = spec.col_fespaces;
        SubMatrix b = SubMatrix::computed(spec.row_support(), spec.column_support(), spec.dual_vars, spec.primal_vars,
                                          spec.ordering, spec.symmetry, std::move(recipe));
        b.set_physics(tags);
        made.push_back(SubMatrixHandle::make(std::move(b)));
      }
    }
    // Blocks enter in sub-model order, and within a sub-model in plan order.
    for (SubMatrixHandle& b : made) matrix.add_sub(std::move(b));
  }
  // The pattern is requested through a callback so that pattern_and_values can pass its own work
  // on as `beside`. The catch branch never returns, so the lambda yields a result only on success.
  auto [pattern, values] = [&] {
    try {
      return pattern_and_values(matrix, [&](const auto& zero) { return model_pattern(model, kind, matrix, zero); });
    } catch (const ParameterRefusal& refusal) {
      name_sub_model(model, refusal);
    }
  }();
  // Must come before the next statement, which moves the values away.
  check_assembled_values(matrix, *pattern, values);
  matrix.install(csr_from_pattern(*pattern, std::move(values)));
  return matrix;
}

}  // namespace pym

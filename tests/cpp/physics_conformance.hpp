// Conformance of a physics record with its kind (models/physics_kind): every physics must pass
// `physics_conformance_problems` as it lands (an empty list), e.g.
//
//   EXPECT_THAT_PHYSICS_CONFORMS(heat_conduction_sub_model);
//
// The check asks the record through its interfaces only: natures, interfaces offered, variable
// names, layouts and their dispatch, block plans, material and state lists, and texts.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "containers/element_field.hpp"
#include "base/error.hpp"
#include "models/physics.hpp"
#include "models/beam.hpp"
#include "models/naming.hpp"
#include "models/shell/shell.hpp"
#include "models/sub_model.hpp"

namespace physics_conformance {

using namespace pym;
using Names = std::vector<std::string>;

// Puts the separator before each name but the first, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
inline std::string joined(const Names& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// The brackets keep an empty list visible in a message, as "[]".
inline std::string listed(const Names& names) { return "[" + joined(names) + "]"; }

// compare clamps the count to the length of s, so a string shorter than the prefix compares
// unequal instead of throwing.
inline bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Checks a record against its own kind only: nothing here knows a particular physics.
class Checker {
 public:
  // Keeps references into the sub-model, which must outlive the checker. name_ is read through p_,
  // so p_ has to stay declared before it.
  explicit Checker(const SubModel& sub) : k_(sub.kind()), p_(sub.record()), name_(p_.name()) {}

  // Fills primals_ and duals_ first, because the later checks read them. The checks don't stop
  // each other, so one run reports every departure found, in this order. Problems accumulate in
  // the checker, so a second run on the same object would repeat them.
  std::vector<std::string> run() {
    primals_ = p_.primal_vars();
    duals_ = p_.dual_vars();
    expect(name_ == k_.name(), "name is '" + name_ + "'");
    check_categories();
    check_interfaces();
    check_variables();
    check_layouts();
    check_block_plans();
    check_lists();
    check_texts();
    return problems_;
  }

 private:
  // Records a failure and goes on. A caller that would dereference or index something doubtful
  // after a failed expectation must therefore test it again or return.
  void expect(bool ok, const std::string& what) {
    if (!ok) problems_.push_back(name_ + ": " + what);
  }

  void check_categories() {
    const auto tags = p_.physics();
    // A kind with its own category leaves the nature to the record. The size test runs first to
    // protect tags[0], and the cast to unsigned turns a negative value into a large one that fails
    // the bound.
    if (k_.own_category()) {
      expect(tags.size() == 1 && static_cast<unsigned>(tags[0]) <= 5, "stores one nature among the first six");
    } else {
      // With four iterators std::equal compares the lengths too, so a missing or an extra nature
      // also fails.
      expect(std::equal(tags.begin(), tags.end(), k_.categories().begin(), k_.categories().end()),
             "natures differ from the table");
    }
  }

  void check_interfaces() {
    const Domain* d = p_.domain();
    const Behavior* b = p_.behavior();
    // Presence must match the table in both directions. The message follows the table's answer: if
    // the kind has a Domain, the only possible failure is that the record offers none.
    expect((d != nullptr) == k_.domain(), k_.domain() ? "offers no Domain" : "offers a Domain");
    expect((b != nullptr) == k_.behavior(), k_.behavior() ? "offers no Behavior" : "offers a Behavior");
    expect((p_.constraint_model() != nullptr) == k_.constraint(),
           k_.constraint() ? "offers no ConstraintModel" : "offers a ConstraintModel");
    if (b != nullptr) {
      // The cast adjusts the pointer to the Domain part of the Behavior, so equality holds only
      // when both accessors lead to the same object. It also fails if a Behavior comes without a
      // Domain.
      expect(d == static_cast<const Domain*>(b), "domain() and behavior() are not views of one record");
      expect(!b->stress_components().empty(), "Behavior lists no stress component");
    }
    if (d != nullptr) expect(static_cast<bool>(d->fespace()), "Domain has no space");
  }

  void check_variables() {
    // Loads leave here, since the pairing and naming rules below need primals.
    if (k_.load()) {
      expect(primals_.empty() && duals_.size() == 1, "a load has no primal and feeds one dual");
      return;
    }
    expect(!primals_.empty() && primals_.size() == duals_.size(),
           "primal " + listed(primals_) + " and dual " + listed(duals_) + " are not paired");
    // Kinds that don't prescribe names are held to the pairing rule alone.
    if (!k_.names_variables()) return;
    // The expected names are worked out from the record's own primals. No value means these
    // primals fit no naming of the kind, which is reported apart from a plain mismatch and returns
    // before want is dereferenced.
    const std::optional<VariableNames> want = k_.expected_variables(primals_);
    if (!want) {
      expect(false, "variables " + listed(primals_) + " / " + listed(duals_) + " break the naming of the kind");
      return;
    }
    expect(primals_ == want->primals && duals_ == want->duals,
           "variables " + listed(primals_) + " / " + listed(duals_) + ", expected " + listed(want->primals) + " / " +
               listed(want->duals));
  }

  void check_layouts() {
    const BeamConfiguration beam = beam_configuration_of(primals_);
    // The array is indexed by the value of BlockKind, so its order must stay that of the
    // enumerators: stiffness, mass, geometric, tangent.
    const std::optional<BlockSpec> by_op[4] = {p_.stiffness_layout(), p_.mass_layout(), p_.geometric_layout(),
                                               p_.tangent_layout()};
    for (std::size_t k = 0; k < 4; ++k) {
      const auto block = static_cast<BlockKind>(k);
      const std::string what = std::string(block_kind_text(block)) + " layout";
      const std::optional<BlockSpec> via = p_.layout_for(block);
      // Passes when both routes give nothing, or both give the same spec. Presence is compared
      // first, so neither optional is dereferenced while empty.
      expect(via.has_value() == by_op[k].has_value() && (!via || same_block_spec(*via, *by_op[k])),
             "layout_for(" + std::string(block_kind_text(block)) + ") differs from its own operation");
      const LayoutShape shape = k_.layout(block, beam);
      expect(by_op[k].has_value() == (shape != LayoutShape::None),
             by_op[k] ? what + " where the table has none" : "no " + what);
      // An absent layout has nothing more to inspect; whether it may be absent was settled just
      // above.
      if (!by_op[k]) continue;
      const BlockSpec& s = *by_op[k];
      expect(s.ordering == DofOrdering::NodesThenVars, what + " is not NodesThenVars");
      // For a layout of the record's own shape, the table fixes its presence and ordering but not
      // its spaces or names.
      if (shape == LayoutShape::Own) continue;
      const Domain* d = p_.domain();
      expect(s.is_single() && s.fespaces.size() == 1 && static_cast<bool>(s.support), what + " is not Single");
      expect(s.dual_vars == duals_ && s.primal_vars == primals_, what + " names differ from the variables");
      // The size is tested again because the failed expectation above doesn't stop the loop, and
      // fespaces[0] needs an entry.
      if (d != nullptr && s.fespaces.size() == 1) expect(s.fespaces[0].same(d->fespace()), what + " on another space");
    }
    if (k_.constraint()) {
      const auto layouts = p_.block_layouts();
      expect(layouts.size() == 1 && layouts[0].is_constraint(), "block_layouts is not one constraint entry");
    }
    const bool external = k_.external_layouts();
    expect(p_.external_layouts().size() == (external ? 1u : 0u),
           external ? "declares no external layout" : "declares external layouts");
  }

  void check_block_plans() {
    // Constraints go through two rounds: element_block must refuse all four block kinds here, then
    // build_blocks is checked below as for other physics.
    if (k_.constraint()) {
      // No Domain: every element block is refused with the same message.
      const SubElementField zone = SubElementField::restore(SubSpaceHandle{}, {"x"}, 0, 0, {});
      const ElementKernel kernel;
      const BlockInputs inputs;
      double out[1] = {0.0};
      for (std::size_t k = 0; k < 4; ++k) {
        // Declared inside the loop so that a call which throws nothing leaves it empty and fails
        // the comparison, instead of passing on the text of the previous kind.
        std::string message;
        try {
          p_.element_block(static_cast<BlockKind>(k), ElementArgs{{}, zone, kernel, inputs}, out);
        } catch (const Error& e) {
          message = e.display();
        }
        expect(message == name_ + ": no element kernel — this sub-model declares no Domain",
               "element_block answers '" + message + "'");
      }
      expect(p_.state_components().empty(), "a constraint stores state components");
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const auto block = static_cast<BlockKind>(k);
      const std::string what = "build_blocks(" + std::string(block_kind_text(block)) + ")";
      std::vector<BlockPlan> plans;
      try {
        // Planning must work with no material given, for each block kind.
        plans = p_.build_blocks(block, std::nullopt);
      } catch (const Error& e) {
        expect(false, what + " fails without material: " + e.display());
        // Skips the rest, because the empty plans left by the exception would pass as correct for
        // a load.
        continue;
      }
      if (k_.load()) {
        expect(plans.empty(), what + " of a load is not empty");
      } else if (k_.constraint()) {
        // all_of is true for an empty list, so a constraint may plan no stiffness block. For the
        // other block kinds the list has to be empty.
        const bool literal = std::all_of(plans.begin(), plans.end(),
                                         [](const BlockPlan& b) { return b.form == BlockPlan::Form::Literal; });
        expect(literal && (block == BlockKind::Stiffness || plans.empty()), what + " of a constraint");
      } else if (k_.computed_blocks()) {
        const std::optional<BlockSpec> layout = p_.layout_for(block);
        // A layout calls for exactly one Computed plan carrying that same spec, and no layout
        // calls for no plan. The size is tested before plans[0] is read.
        const bool ok = layout ? plans.size() == 1 && plans[0].form == BlockPlan::Form::Computed &&
                                     same_block_spec(plans[0].spec, *layout)
                               : plans.empty();
        expect(ok, what + " is not the computed block of its layout");
      }
    }
  }

  void check_lists() {
    const Domain* d = p_.domain();
    // Material and optional components are asked of the Domain, so a record without one has no
    // lists to compare.
    if (d == nullptr) return;
    const Names optional = d->optional_material_components();
    const Names states = p_.state_components();
    switch (k_.optional_source()) {
      case OptionalSource::Fixed:
        expect(optional == k_.fixed_optional_material(), "optional material " + listed(optional));
        break;
      case OptionalSource::ByBeam:
        expect(optional == beam_optional_material(beam_configuration_of(primals_)),
               "optional material " + listed(optional));
        break;
      case OptionalSource::ByShellTheory: {
        // The theory is inferred from the number of states: seven selects the Kirchhoff lists, any
        // other count the other theory. A wrong count is still caught, because the states are then
        // compared with the full list of the chosen theory.
        const bool kirchhoff = states.size() == 7;
        expect(optional == shell_optional_material(kirchhoff) && states == shell_state_components(kirchhoff),
               "shell lists " + listed(optional) + " / " + listed(states));
        break;
      }
      // The optional list isn't compared for this source; the states and material below still are.
      case OptionalSource::ByPlasticityLaw:
        break;
    }
    NameContext context;
    {
      // The inner block ends this read access to the space before the calls below.
      auto s = d->fespace().read();
      context.dim = s->space_dim();
      context.axisymmetric = s->axisymmetric();
    }
    context.primals = primals_;
    context.duals = duals_;
    // No value means the kind doesn't fix the states, so nothing is compared; the material below
    // follows the same rule.
    if (const std::optional<Names> want = k_.expected_states(context))
      expect(states == *want, "state components " + listed(states) + ", expected " + listed(*want));
    if (const std::optional<Names> want = k_.expected_material(context)) {
      const Names material = d->material_components();
      expect(material == *want, "material " + listed(material) + ", expected " + listed(*want));
    }
  }

  void check_texts() {
    const std::string label = p_.type_label();
    const std::string text = p_.describe();
    if (k_.constraint()) {
      // Only the opening of a constraint's texts is fixed; what follows the name is left free.
      expect(starts_with(label, "SubModel<" + name_), "type_label '" + label + "'");
      expect(starts_with(text, "SubModel<" + name_), "describe does not open with its name");
      return;
    }
    expect(label == plain_type_label(name_), "type_label '" + label + "'");
    if (k_.load()) {
      expect(starts_with(text, name_ + "<") && text.size() >= duals_[0].size() &&
                 text.compare(text.size() - duals_[0].size(), std::string::npos, duals_[0]) == 0,
             "describe '" + text + "'");
      return;
    }
    // The variable lines must be followed directly by the extent line, indented by two spaces. The
    // fragment may stand anywhere after the opening, so a record can add text around it.
    const std::string lines =
        variable_lines(primals_, duals_) + "\n  " + std::string(k_.extent()) + ": ";
    expect(starts_with(text, "SubModel<" + name_) && text.find(lines) != std::string::npos,
           "describe '" + text + "'");
  }

  const PhysicsKind& k_;
  const Physics& p_;
  std::string name_;
  // Empty until run() fills them.
  Names primals_;
  Names duals_;
  std::vector<std::string> problems_;
};

// Every departure of a sub-model's physics from the framework's table; empty when it conforms.
inline std::vector<std::string> physics_conformance_problems(const SubModelHandle& sub) {
  // The read access must last for the whole check, since the checker holds references reached
  // through it. The returned list owns its strings and outlives it.
  auto r = sub.read();
  return Checker(*r).run();
}

}  // namespace physics_conformance

// The do-while makes the macro a single statement, usable in an unbraced if. The argument is
// evaluated once, and a failure lists all problems in one message without ending the test.
#define EXPECT_THAT_PHYSICS_CONFORMS(sub)                                                  \
  do {                                                                                     \
    const auto problems_ = ::physics_conformance::physics_conformance_problems(sub);       \
    std::string text_;                                                                     \
    for (const auto& p_ : problems_) text_ += "\n  " + p_;                                 \
    EXPECT_TRUE(problems_.empty()) << "physics departs from the table:" << text_;          \
  } while (0)

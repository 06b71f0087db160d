// Conformance of a physics record with the framework's table: every physics must pass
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
#include "models/physics_table.hpp"
#include "models/sub_model.hpp"

namespace physics_conformance {

using namespace pym;
using Names = std::vector<std::string>;

inline std::string joined(const Names& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

inline std::string listed(const Names& names) { return "[" + joined(names) + "]"; }

inline bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The beam configuration a record's names reveal (frames otherwise).
inline BeamConfiguration beam_of(const Names& primals) {
  if (primals == beam_primal_vars(BeamConfiguration::Planar1D)) return BeamConfiguration::Planar1D;
  if (primals == beam_primal_vars(BeamConfiguration::Frame3D)) return BeamConfiguration::Frame3D;
  return BeamConfiguration::Frame2D;
}

class Checker {
 public:
  explicit Checker(const SubModel& sub) : sub_(sub), p_(sub.record()), name_(p_.name()) {}

  std::vector<std::string> run() {
    const PhysicsKind kind = sub_.kind();
    const PhysicsTraits& t = physics_traits(kind);
    primals_ = p_.primal_vars();
    duals_ = p_.dual_vars();
    expect(name_ == physics_kind_name(kind), "name is '" + name_ + "'");
    check_categories(t);
    check_interfaces(t);
    check_variables(kind);
    check_layouts(kind);
    check_block_plans(kind, t);
    check_lists(kind, t);
    check_texts(kind);
    return problems_;
  }

 private:
  void expect(bool ok, const std::string& what) {
    if (!ok) problems_.push_back(name_ + ": " + what);
  }

  void check_categories(const PhysicsTraits& t) {
    const auto tags = p_.physics();
    if (t.own_category) {
      expect(tags.size() == 1 && static_cast<unsigned>(tags[0]) <= 5, "stores one nature among the first six");
    } else {
      expect(std::equal(tags.begin(), tags.end(), t.categories.begin(), t.categories.end()),
             "natures differ from the table");
    }
  }

  void check_interfaces(const PhysicsTraits& t) {
    const Domain* d = p_.domain();
    const Behavior* b = p_.behavior();
    expect((d != nullptr) == t.domain, t.domain ? "offers no Domain" : "offers a Domain");
    expect((b != nullptr) == t.behavior, t.behavior ? "offers no Behavior" : "offers a Behavior");
    expect((p_.constraint_model() != nullptr) == t.constraint,
           t.constraint ? "offers no ConstraintModel" : "offers a ConstraintModel");
    if (b != nullptr) {
      expect(d == static_cast<const Domain*>(b), "domain() and behavior() are not views of one record");
      expect(!b->stress_components().empty(), "Behavior lists no stress component");
    }
    if (d != nullptr) expect(static_cast<bool>(d->fespace()), "Domain has no space");
  }

  void check_variables(PhysicsKind kind) {
    if (kind == PhysicsKind::Flux) {
      expect(primals_.empty() && duals_.size() == 1, "a load has no primal and feeds one dual");
      return;
    }
    expect(!primals_.empty() && primals_.size() == duals_.size(),
           "primal " + listed(primals_) + " and dual " + listed(duals_) + " are not paired");
    auto expect_names = [&](const Names& p, const Names& d) {
      expect(primals_ == p && duals_ == d, "variables " + listed(primals_) + " / " + listed(duals_) + ", expected " +
                                               listed(p) + " / " + listed(d));
    };
    switch (kind) {
      case PhysicsKind::HeatConduction:
      case PhysicsKind::Radiation:
        expect_names(thermal_primal_vars(), thermal_dual_vars());
        break;
      case PhysicsKind::Contact:
        expect_names(contact_primal_vars(), contact_dual_vars());
        break;
      case PhysicsKind::Shell:
        expect_names(shell_primal_vars(), shell_dual_vars());
        break;
      case PhysicsKind::Truss:
      case PhysicsKind::Elasticity:
      case PhysicsKind::Plasticity:
      case PhysicsKind::Damage:
        if (primals_.size() <= 3) expect_names(displacement_vars(primals_.size()), force_vars(primals_.size()));
        else expect(false, "more than three displacement components");
        break;
      case PhysicsKind::Timoshenko:
      case PhysicsKind::Bernoulli: {
        const BeamConfiguration c = beam_of(primals_);
        expect_names(beam_primal_vars(c), beam_dual_vars(c));
        break;
      }
      case PhysicsKind::Fick:
        if (primals_.size() == 1 && starts_with(primals_[0], "c_"))
          expect_names(primals_, fick_dual_vars(primals_[0].substr(2)));
        else expect(false, "Fick names its concentration \"c_<species>\"");
        break;
      case PhysicsKind::Dirichlet:
      case PhysicsKind::Embedded:
        for (std::size_t i = 0; i < primals_.size() && i < duals_.size(); ++i) {
          const bool ok = starts_with(primals_[i], "lambda_") &&
                          duals_[i] == imposed_value_name(primals_[i].substr(std::string("lambda_").size()));
          expect(ok, "multiplier '" + primals_[i] + "' and imposed value '" + duals_[i] + "' do not match");
        }
        break;
      default:
        break;
    }
  }

  void check_layouts(PhysicsKind kind) {
    const BeamConfiguration beam = beam_of(primals_);
    const std::optional<BlockSpec> by_op[4] = {p_.stiffness_layout(), p_.mass_layout(), p_.geometric_layout(),
                                               p_.tangent_layout()};
    for (std::size_t k = 0; k < 4; ++k) {
      const auto block = static_cast<BlockKind>(k);
      const std::string what = std::string(block_kind_text(block)) + " layout";
      const std::optional<BlockSpec> via = p_.layout_for(block);
      expect(via.has_value() == by_op[k].has_value() && (!via || same_block_spec(*via, *by_op[k])),
             "layout_for(" + std::string(block_kind_text(block)) + ") differs from its own operation");
      const LayoutShape shape = layout_shape(kind, block, beam);
      expect(by_op[k].has_value() == (shape != LayoutShape::None),
             by_op[k] ? what + " where the table has none" : "no " + what);
      if (!by_op[k]) continue;
      const BlockSpec& s = *by_op[k];
      expect(s.ordering == DofOrdering::NodesThenVars, what + " is not NodesThenVars");
      if (shape == LayoutShape::Own) continue;
      const Domain* d = p_.domain();
      expect(s.is_single() && s.fespaces.size() == 1 && static_cast<bool>(s.support), what + " is not Single");
      expect(s.dual_vars == duals_ && s.primal_vars == primals_, what + " names differ from the variables");
      if (d != nullptr && s.fespaces.size() == 1) expect(s.fespaces[0].same(d->fespace()), what + " on another space");
    }
    if (physics_traits(kind).constraint) {
      const auto layouts = p_.block_layouts();
      expect(layouts.size() == 1 && layouts[0].is_constraint(), "block_layouts is not one constraint entry");
    }
    const bool external = physics_traits(kind).external_layouts;
    expect(p_.external_layouts().size() == (external ? 1u : 0u),
           external ? "a load declares one external layout" : "declares external layouts");
  }

  void check_block_plans(PhysicsKind kind, const PhysicsTraits& t) {
    if (t.constraint) {
      // No Domain: every element block is refused with the same message.
      const SubElementField zone = SubElementField::restore(SubSpaceHandle{}, {"x"}, 0, 0, {});
      const ElementKernel kernel;
      const BlockInputs inputs;
      double out[1] = {0.0};
      for (std::size_t k = 0; k < 4; ++k) {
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
    const bool computed_only = kind == PhysicsKind::HeatConduction || kind == PhysicsKind::Truss ||
                               kind == PhysicsKind::Elasticity || kind == PhysicsKind::Plasticity ||
                               kind == PhysicsKind::Damage || kind == PhysicsKind::Timoshenko ||
                               kind == PhysicsKind::Radiation;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto block = static_cast<BlockKind>(k);
      const std::string what = "build_blocks(" + std::string(block_kind_text(block)) + ")";
      std::vector<BlockPlan> plans;
      try {
        plans = p_.build_blocks(block, std::nullopt);
      } catch (const Error& e) {
        expect(false, what + " fails without material: " + e.display());
        continue;
      }
      if (kind == PhysicsKind::Flux) {
        expect(plans.empty(), what + " of a load is not empty");
      } else if (t.constraint) {
        const bool literal = std::all_of(plans.begin(), plans.end(),
                                         [](const BlockPlan& b) { return b.form == BlockPlan::Form::Literal; });
        expect(literal && (block == BlockKind::Stiffness || plans.empty()), what + " of a constraint");
      } else if (computed_only) {
        const std::optional<BlockSpec> layout = p_.layout_for(block);
        const bool ok = layout ? plans.size() == 1 && plans[0].form == BlockPlan::Form::Computed &&
                                     same_block_spec(plans[0].spec, *layout)
                               : plans.empty();
        expect(ok, what + " is not the computed block of its layout");
      }
    }
  }

  void check_lists(PhysicsKind kind, const PhysicsTraits& t) {
    const Domain* d = p_.domain();
    if (d == nullptr) return;
    const Names optional = d->optional_material_components();
    const Names states = p_.state_components();
    switch (t.optional_source) {
      case OptionalSource::Fixed:
        expect(optional == fixed_optional_material(kind), "optional material " + listed(optional));
        break;
      case OptionalSource::ByBeam:
        expect(optional == beam_optional_material(beam_of(primals_)), "optional material " + listed(optional));
        break;
      case OptionalSource::ByShellTheory: {
        const bool kirchhoff = states.size() == 7;
        expect(optional == shell_optional_material(kirchhoff) && states == shell_state_components(kirchhoff),
               "shell lists " + listed(optional) + " / " + listed(states));
        break;
      }
      case OptionalSource::ByPlasticityLaw:
        break;
    }
    std::size_t dim = 0;
    bool axisymmetric = false;
    {
      auto s = d->fespace().read();
      dim = s->space_dim();
      axisymmetric = s->axisymmetric();
    }
    std::optional<Names> want;
    switch (kind) {
      case PhysicsKind::HeatConduction: want = heat_flux_names(dim); break;
      case PhysicsKind::Truss: want = truss_state_components(); break;
      case PhysicsKind::BoundaryTransfer: want = primals_; break;
      case PhysicsKind::InterfaceTransfer: want = interface_jump_names(primals_); break;
      case PhysicsKind::Flux: want = Names{}; break;
      case PhysicsKind::Elasticity:
      case PhysicsKind::Plasticity: want = continuum_state_components(dim, axisymmetric); break;
      default: break;
    }
    if (want) expect(states == *want, "state components " + listed(states) + ", expected " + listed(*want));
    if (kind == PhysicsKind::Truss)
      expect(d->material_components() == truss_material_components(), "Truss material");
    if (kind == PhysicsKind::Radiation)
      expect(d->material_components() == radiation_material_components(), "Radiation material");
    if (kind == PhysicsKind::Flux)
      expect(d->material_components() == flux_material_components(duals_.at(0)), "Flux material");
    if (kind == PhysicsKind::BoundaryTransfer)
      expect(d->material_components() == boundary_transfer_material_components(primals_), "BoundaryTransfer material");
  }

  void check_texts(PhysicsKind kind) {
    const std::string label = p_.type_label();
    const std::string text = p_.describe();
    if (physics_traits(kind).constraint) {
      expect(starts_with(label, "SubModel<" + name_), "type_label '" + label + "'");
      expect(starts_with(text, "SubModel<" + name_), "describe does not open with its name");
      return;
    }
    expect(label == plain_type_label(name_), "type_label '" + label + "'");
    if (kind == PhysicsKind::Flux) {
      expect(starts_with(text, "Flux<") && text.size() >= duals_[0].size() &&
                 text.compare(text.size() - duals_[0].size(), std::string::npos, duals_[0]) == 0,
             "describe '" + text + "'");
      return;
    }
    const std::string lines = "\n  primal var(s): " + joined(primals_) + "\n  dual var(s):   " + joined(duals_) +
                              (kind == PhysicsKind::InterfaceTransfer ? "\n  interface: " : "\n  support: ");
    expect(starts_with(text, "SubModel<" + name_) && text.find(lines) != std::string::npos,
           "describe '" + text + "'");
  }

  const SubModel& sub_;
  const Physics& p_;
  std::string name_;
  Names primals_;
  Names duals_;
  std::vector<std::string> problems_;
};

// Every departure of a sub-model's physics from the framework's table; empty when it conforms.
inline std::vector<std::string> physics_conformance_problems(const SubModelHandle& sub) {
  auto r = sub.read();
  return Checker(*r).run();
}

}  // namespace physics_conformance

#define EXPECT_THAT_PHYSICS_CONFORMS(sub)                                                  \
  do {                                                                                     \
    const auto problems_ = ::physics_conformance::physics_conformance_problems(sub);       \
    std::string text_;                                                                     \
    for (const auto& p_ : problems_) text_ += "\n  " + p_;                                 \
    EXPECT_TRUE(problems_.empty()) << "physics departs from the table:" << text_;          \
  } while (0)

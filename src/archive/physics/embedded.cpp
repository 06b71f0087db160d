// Embedded: immersed_nodes, multiplier_mesh, host_nodes (the record's support: the immersed nodes,
// then the host nodes), bindings (nodes, weights), components (variable, target_dual, multiplier,
// imposed_value).
#include "archive/physics/tied_nodes.hpp"
#include "archive/physics_record.hpp"
#include "models/embedded.hpp"
#include "models/naming.hpp"

namespace pym::archive {
namespace {

SubModelHandle embedded_record(RecordIO& io) {
  using P = Embedded;
  using Binding = Embedded::HostBinding;
  using Component = Embedded::Component;
  Fields<P> f(io);
  Mesh immersed = f.mesh(&P::immersed_mesh);
  Mesh multipliers = f.mesh(&P::multiplier_submesh);
  Mesh support = f.mesh(&P::support_mesh);
  // The braces take the nodes before the weights, as their arguments are evaluated from left to
  // right; the components below rely on the same rule for their four texts.
  std::vector<Binding> bindings = f.sequence<Binding>(&P::host_bindings, [](Fields<Binding>& g) {
    return Binding{g.u32s(&Binding::nodes), g.f64s(&Binding::weights)};
  });
  std::vector<Component> components = f.sequence<Component>(&P::components, [](Fields<Component>& g) {
    return Component{g.text(&Component::variable), g.text(&Component::target_dual), g.text(&Component::multiplier),
                     g.text(&Component::imposed_value)};
  });
  return f.build([&] {
    // Needed as a test of its own: the loop below passes an empty list without complaint.
    if (components.empty()) fail("Embedded: at least one component is required");
    // Here the names belong to each component, so each pair is compared with its own variable, and
    // the first mismatch is the one reported.
    for (const Component& c : components) {
      if (c.multiplier != multiplier_name(c.variable) || c.imposed_value != imposed_value_name(c.variable))
        fail("Embedded: the multiplier and imposed-value names do not follow the variable `" + c.variable + "`");
    }
    std::vector<TieView> ties;
    // One entry per binding, in the same order, with the number of weights in place of their
    // values.
    for (const Binding& b : bindings) ties.push_back({b.nodes, b.weights.size()});
    check_ties(immersed, multipliers, support, ties, "Embedded");
    // The meshes and bindings are given away only after check_ties has used them.
    return SubModel::make<P>(std::move(immersed), std::move(multipliers), std::move(support), std::move(bindings),
                             std::move(components));
  });
}

}  // namespace

extern constinit const PhysicsRecord kEmbeddedRecord{&kEmbeddedKind, embedded_record};

}  // namespace pym::archive

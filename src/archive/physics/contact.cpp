// Contact: slave_nodes, multiplier_mesh, master_nodes (the record's support: the slave nodes, then
// the facet nodes), pairings (nodes, weights, normal, gap), components (variable, target_dual),
// multiplier, imposed_value.
#include "archive/physics/tied_nodes.hpp"
#include "archive/physics_record.hpp"
#include "models/contact.hpp"

namespace pym::archive {
namespace {

SubModelHandle contact_record(RecordIO& io) {
  using P = Contact;
  using Pairing = Contact::Pairing;
  using Component = Contact::Component;
  Fields<P> f(io);
  Mesh slaves = f.mesh(&P::slave_mesh);
  Mesh multipliers = f.mesh(&P::multiplier_submesh);
  Mesh support = f.mesh(&P::support_mesh);
  // The braces matter: they evaluate their arguments from left to right, so nodes, weights, normal
  // and gap are taken in the record's order. A call with parentheses would not promise that.
  std::vector<Pairing> pairings = f.sequence<Pairing>(&P::pairings, [](Fields<Pairing>& g) {
    return Pairing{g.u32s(&Pairing::nodes), g.f64s(&Pairing::weights), g.f64s(&Pairing::normal),
                   g.f64(&Pairing::gap)};
  });
  std::vector<Component> components = f.sequence<Component>(&P::components, [](Fields<Component>& g) {
    return Component{g.text(&Component::variable), g.text(&Component::target_dual)};
  });
  // The two names are fixed for this physics. They are taken only to be compared below and are not
  // passed on to make.
  const std::string multiplier = f.text([](const P& p) { return p.primal_vars()[0]; });
  const std::string imposed_value = f.text([](const P& p) { return p.dual_vars()[0]; });
  return f.build([&] {
    if (multiplier != contact_primal_vars()[0] || imposed_value != contact_dual_vars()[0])
      fail("Contact: the multiplier and gap are named `" + multiplier + "` and `" + imposed_value + "`");
    std::vector<TieView> ties;
    for (const Pairing& p : pairings) {
      // Together with the later test on the dimension, this gives each normal one entry per space
      // direction: in 3-D, three components and normals of three numbers.
      if (p.normal.size() != components.size()) {
        fail("Contact: a normal of " + std::to_string(p.normal.size()) + " component(s) for " +
             std::to_string(components.size()) + " component(s)");
      }
      // Only the number of weights is handed on, to be checked with the nodes.
      ties.push_back({p.nodes, p.weights.size()});
    }
    check_ties(slaves, multipliers, support, ties, "Contact");
    const std::size_t dim = slaves.coords().read()->dim();
    if (components.size() != dim) {
      fail("Contact: " + std::to_string(components.size()) + " component(s) for a " + std::to_string(dim) +
           "-D space");
    }
    // The moves come last, since the checks above still use the meshes, pairings and components.
    return SubModel::make<P>(std::move(slaves), std::move(multipliers), std::move(support), std::move(pairings),
                             std::move(components));
  });
}

}  // namespace

extern constinit const PhysicsRecord kContactRecord{&kContactKind, contact_record};

}  // namespace pym::archive

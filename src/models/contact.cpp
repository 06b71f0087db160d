/*
 * Ties the nodes of a slave mesh to the facets of a master surface through one multiplier and one
 * inequality per slave node. `contact` does the geometry once: it projects the distinct slave
 * nodes on the master, refuses a master turned the wrong way, and stores nodes, weights, normal
 * and gap in a `Contact`. Afterwards `build_blocks` turns these stored pairings into matrix
 * entries and `relations` turns them into explicit inequalities, with the same coefficients and
 * without projecting again. Slave nodes, multiplier nodes and pairings share the index k, so their
 * order must stay the same throughout.
 */
#include "models/contact.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"
#include "models/dirichlet.hpp"
#include "models/tied_nodes.hpp"
#include "meshing/geom/project.hpp"
#include "meshing/barycenter.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

// How many components a pairing's relation covers: those both its normal and the record have.
std::size_t normal_terms(const Contact::Pairing& p, std::size_t components) {
  return std::min(p.normal.size(), components);
}

// For each slave position k on the master (on[k]), the side of the master its cells of `slave`
// lie on: +1 in front (where the normal points), −1 behind, 0 when no cell tells (a point cell, or
// cells in the surface, whose centroid is off it by less than 1e-6 of the cell's size).
std::vector<int> side_of_cells(const Mesh& slave, const CoordsHandle& coords, std::span<const std::uint32_t> ids,
                               std::span<const std::uint8_t> on, std::span<const SurfaceProjection> projections) {
  // Only the nodes on the master enter the map, so a lookup both selects the nodes to judge and
  // gives their index k in `projections`.
  std::unordered_map<std::uint32_t, std::size_t> position;
  for (std::size_t k = 0; k < ids.size(); ++k)
    if (on[k]) position.emplace(ids[k], k);
  // Sum over a node's cells of their signed offsets, each divided by the cell's size, so that a
  // large cell does not outweigh a small one. Only the sign of the sum is used in the end.
  std::vector<double> lean(ids.size(), 0.0);
  for (const SubMeshHandle& h : slave.subs()) {
    std::vector<std::uint32_t> cells;
    std::size_t per = 0;
    {
      // The connectivity is copied inside this scope so that the submesh's read handle is released
      // before `node_positions` is called below.
      const auto s = h.read();
      per = s->nodes_per_cell();
      cells.assign(s->connectivity().begin(), s->connectivity().end());
    }
    // The centroid of a one-node cell is the node itself: it tells no side, and its size of 0
    // would be a divisor below.
    if (per < 2) continue;
    for (std::size_t first = 0; first + per <= cells.size(); first += per) {
      const std::span<const std::uint32_t> cell(cells.data() + first, per);
      // Cells that touch none of the mapped nodes are dropped before their coordinates are
      // fetched.
      if (std::none_of(cell.begin(), cell.end(), [&](std::uint32_t id) { return position.count(id) != 0; })) continue;
      const std::vector<double> x = node_positions(coords, cell);
      const std::size_t d = x.size() / per;
      std::vector<double> centroid(d, 0.0);
      for (std::size_t a = 0; a < per; ++a)
        for (std::size_t i = 0; i < d; ++i) centroid[i] += x[a * d + i] / static_cast<double>(per);
      // The cell's size is the largest distance from its centroid to one of its nodes: 1 for a
      // segment of length 2, about 0.707 for a unit square.
      double size = 0.0;
      for (std::size_t a = 0; a < per; ++a) {
        double r = 0.0;
        for (std::size_t i = 0; i < d; ++i) r += (x[a * d + i] - centroid[i]) * (x[a * d + i] - centroid[i]);
        size = std::max(size, std::sqrt(r));
      }
      for (std::uint32_t id : cell) {
        const auto it = position.find(id);
        if (it == position.end()) continue;
        const SurfaceProjection& p = projections[it->second];
        double offset = 0.0;
        // Component of the vector from the projected point to the centroid along the normal. A
        // unit square standing on the line y = 0 with normal (0, 1) has its centroid at height
        // 0.5, so the offset is 0.5 and each of its two bottom nodes gains 0.5 / 0.707, about
        // 0.707.
        for (std::size_t i = 0; i < d && i < p.normal.size(); ++i) offset += (centroid[i] - p.point[i]) * p.normal[i];
        if (std::fabs(offset) > 1e-6 * size) lean[it->second] += offset / size;
      }
    }
  }
  std::vector<int> side(ids.size(), 0);
  // A node whose cells were all skipped keeps exactly 0.0 and so gets side 0.
  for (std::size_t k = 0; k < ids.size(); ++k) side[k] = lean[k] > 0.0 ? 1 : lean[k] < 0.0 ? -1 : 0;
  return side;
}

// Refuses a master whose normals all point away from the slaves: every slave node behind its
// facet by more than round-off (relative to the coordinates' magnitude), or on it with its cells
// of `slave` behind it.
void check_master_side(const Mesh& master, const Mesh& slave, const CoordsHandle& coords,
                       std::span<const std::uint32_t> ids, std::span<const SurfaceProjection> projections,
                       std::span<const double> positions) {
  // Largest absolute coordinate among the slave nodes and their projections. With coordinates up
  // to 1000 the tolerance below is 1e-9.
  double scale = 0.0;
  for (double x : positions) scale = std::max(scale, std::fabs(x));
  for (const SurfaceProjection& p : projections)
    for (double y : p.point) scale = std::max(scale, std::fabs(y));
  const double tol = 1e-12 * scale;
  // Starts at minus infinity so that the first node behind the surface replaces it. Distances here
  // are negative, so the maximum is the one closest to the surface.
  double nearest = -std::numeric_limits<double>::infinity();
  std::vector<std::uint8_t> on(projections.size(), 0);
  // Index of the first node on the surface. The value `projections.size()` means that none was
  // found.
  std::size_t first = projections.size();
  for (std::size_t k = 0; k < projections.size(); ++k) {
    const double distance = projections[k].distance;
    // One node clearly in front is enough to accept the master, whatever the others do.
    if (distance > tol) return;
    if (distance < -tol) {
      nearest = std::max(nearest, distance);
    } else {
      on[k] = 1;
      first = std::min(first, k);
    }
  }
  const bool touching = first < projections.size();
  if (touching) {
    // The cells are walked only when no node is in front and at least one is on the surface, since
    // distances alone cannot settle that case.
    const std::vector<int> side = side_of_cells(slave, coords, ids, on, projections);
    // A single touching node whose cells lie in front, or tell nothing, accepts the master. A
    // slave given as a line lying in the master surface therefore passes with side 0; the failure
    // below needs −1 at every touching node.
    for (std::size_t k = 0; k < side.size(); ++k)
      if (on[k] && side[k] >= 0) return;
  } else {
    first = 0;
  }
  // The message names the facet of the first touching node, or that of slave node 0 when none
  // touches. This needs at least one projection, which `contact` ensures by refusing a slave mesh
  // without nodes.
  const SurfaceProjection& named = projections[first];
  const ElementType type = master.sub(named.submesh).read()->element_type();
  std::string nodes, normal;
  for (std::uint32_t id : named.nodes) nodes += (nodes.empty() ? "" : ", ") + std::to_string(id);
  for (double v : named.normal) normal += (normal.empty() ? "" : ", ") + format_repr(v + 0.0);  // no -0.0
  const bool planar = named.normal.size() == 2;
  const std::string where = touching ? "behind the master surface or on it with its cells behind it"
                                     : "behind the master surface (the nearest, " + format_repr(-nearest) +
                                           " behind it)";
  fail("Contact: every slave node lies " + where +
       ", so its normals point away from the slave body \u2014 master " + std::string(element_type_name(type)) +
       " cell " + std::to_string(named.cell) + " of submesh " + std::to_string(named.submesh) + " (nodes " + nodes +
       ") has the normal (" + normal + ")" +
       (planar ? ", on the right walking from its first node to its second"
               : ", toward the side its nodes turn counter-clockwise seen from") +
       ". Reverse the master's node order so that the slave side is the side its normals point to.");
}

}  // namespace

std::vector<std::string> contact_primal_vars() { return {"lambda_contact"}; }
std::vector<std::string> contact_dual_vars() { return {"contact_gap"}; }

// `extern` gives the constant external linkage, which a namespace-scope const lacks by default,
// and `constinit` has it initialised before any dynamic initialiser runs. The variables callback
// ignores its argument because the names are fixed, whatever primals are asked for.
extern constinit const PhysicsKind kContactKind{PhysicsKind::Table{
    .name = "Contact",
    .categories = kCategories,
    .constraint = true,
    .variables = [](std::span<const std::string>) {
      return std::optional<VariableNames>(VariableNames{contact_primal_vars(), contact_dual_vars()});
    },
}};

// Nothing is checked here: the meshes and pairings must already be aligned by k, as `contact`
// builds them. The multiplier mesh goes to the base class, the other parts stay in this one.
Contact::Contact(Mesh slaves, Mesh multipliers, Mesh support, std::vector<Pairing> pairings,
                 std::vector<Component> components)
    : ConstraintPhysics(kContactKind, std::move(multipliers)),
      slaves_(std::move(slaves)),
      support_(std::move(support)),
      pairings_(std::move(pairings)),
      components_(std::move(components)) {}

SubModelHandle contact(const Model& target, const Mesh& slave, const Mesh& master,
                       const std::vector<std::string>& variables) {
  std::vector<Contact::Component> components;
  for (const std::string& v : variables) components.push_back({v, constrained_dual(target, v, "Contact")});
  const CoordsHandle coords = slave.coords();
  if (!master.coords().same(coords)) fail("Contact: slave and master meshes must share a Coords");
  const std::size_t d = coords.read()->dim();
  // Component o is later multiplied by entry o of the normal, so the names must follow the axes.
  // This test compares the count only.
  if (components.size() != d) {
    fail("Contact: " + std::to_string(components.size()) + " component(s) for a " + std::to_string(d) +
         "-D space \u2014 the normal couples every displacement component, give one variable name per "
         "dimension, in ambient order");
  }
  // The order of `ids` defines k for everything that follows. A node shared by two slave cells
  // appears once and so gets one multiplier, not two.
  const std::vector<std::uint32_t> ids = distinct_mesh_nodes(slave);
  if (ids.empty()) fail("Contact: slave mesh carries no node");
  Mesh slaves = poi1_mesh(coords, ids);
  const std::vector<double> positions = node_positions(coords, ids);
  std::vector<SurfaceProjection> projections = project_points(master, positions, d);
  // Must run before the loop below, which moves the nodes and normals out of `projections`.
  check_master_side(master, slave, coords, ids, projections, positions);
  std::vector<Contact::Pairing> pairings;
  pairings.reserve(projections.size());
  // The signed distance becomes the gap: positive when the slave node starts in front of its
  // facet, negative when it starts behind.
  for (SurfaceProjection& p : projections)
    pairings.push_back({std::move(p.nodes), std::move(p.shape_values), std::move(p.normal), p.distance});
  // Taken over one-node cells, the barycenters give one multiplier node for each slave node.
  Mesh multipliers = mesh_ops::barycenter(slaves);
  // Computed while `pairings` is still filled, since the next statement moves it into the record.
  const std::vector<std::uint32_t> support = tie_support_ids<Contact::Pairing>(ids, pairings);
  return SubModel::make<Contact>(std::move(slaves), std::move(multipliers), poi1_mesh(coords, support),
                                 std::move(pairings), std::move(components));
}

std::vector<BlockPlan> Contact::build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>&) const {
  std::vector<BlockPlan> out;
  if (kind != BlockKind::Stiffness) return out;
  const std::string multiplier = contact_primal_vars()[0], imposed = contact_dual_vars()[0];
  std::vector<std::string> key_names = {multiplier, imposed}, variables, duals;
  for (const Component& c : components_) {
    key_names.push_back(c.variable);
    key_names.push_back(c.target_dual);
    variables.push_back(c.variable);
    duals.push_back(c.target_dual);
  }
  std::vector<std::uint32_t> slaves, mults;
  {
    // The ids are copied out so that the `PairedPoints` is gone before the `TiePair` is built.
    const PairedPoints at(slaves_, multipliers_);
    slaves.assign(at.first().begin(), at.first().end());
    mults.assign(at.second().begin(), at.second().end());
  }
  TiePair pair(multipliers_.sub(0), support_.sub(0), imposed, std::move(variables), std::move(duals), multiplier,
               key_names);
  // Upper bound of the entries added below. A slave facing a two-node facet in 2-D counts 2 × (2 +
  // 1) = 6.
  std::size_t entries = 0;
  for (const Pairing& p : pairings_) entries += normal_terms(p, components_.size()) * (p.nodes.size() + 1);
  pair.reserve(entries);
  for (std::size_t k = 0; k < pairings_.size(); ++k) {
    const Pairing& p = pairings_[k];
    PYM_ASSERT(k < slaves.size() && k < mults.size(), "Contact: fewer slave or multiplier nodes than pairings");
    const std::size_t facet = std::min(p.nodes.size(), p.weights.size());
    for (std::size_t o = 0; o < normal_terms(p, components_.size()); ++o) {
      // The row measures the slave's motion relative to the facet, along the normal. With n = (0,
      // 1) and weights 0.25 and 0.75, the second component gets 1 for the slave and −0.25 and
      // −0.75 for the facet nodes, while the first gets zeros.
      pair.add(mults[k], slaves[k], o, p.normal[o]);
      for (std::size_t j = 0; j < facet; ++j) pair.add(mults[k], p.nodes[j], o, -p.weights[j] * p.normal[o]);
    }
  }
  auto [c, ct] = std::move(pair).take();
  std::vector<SubMatrix> blocks;
  blocks.push_back(std::move(c));
  blocks.push_back(std::move(ct));
  out.push_back(BlockPlan::literal(std::move(blocks)));
  return out;
}

// These coefficients must stay equal to those of `build_blocks`, or the inequalities would
// describe another constraint than the assembled matrices.
std::vector<ConstraintRelation> Contact::relations() const {
  const std::string imposed = contact_dual_vars()[0];
  std::vector<ConstraintRelation> out(pairings_.size());
  const PairedPoints at(slaves_, multipliers_);
  for (std::size_t k = 0; k < pairings_.size(); ++k) {
    const Pairing& p = pairings_[k];
    PYM_ASSERT(k < at.first().size() && k < at.second().size(),
               "Contact: fewer slave or multiplier nodes than pairings");
    ConstraintRelation& rel = out[k];
    rel.multiplier = at.second()[k];
    rel.imposed_value = imposed;
    const std::size_t facet = std::min(p.nodes.size(), p.weights.size());
    rel.terms.reserve(components_.size() * (p.nodes.size() + 1));
    for (std::size_t o = 0; o < normal_terms(p, components_.size()); ++o) {
      const Component& c = components_[o];
      rel.terms.push_back(RelationTerm{at.first()[k], c.variable, c.target_dual, p.normal[o]});
      for (std::size_t j = 0; j < facet; ++j)
        rel.terms.push_back(RelationTerm{p.nodes[j], c.variable, c.target_dual, -p.weights[j] * p.normal[o]});
    }
    // The left side is the relative displacement along the normal, so its lower bound limits the
    // closing. With a gap of 0.2 and an imposed value of −0.2, the slave may approach its facet by
    // 0.2 and no more.
    rel.sense = RelationSense::GreaterEqual;
    rel.initial_gap = p.gap;
  }
  return out;
}

std::string Contact::type_label() const {
  return "SubModel<Contact>: " + std::to_string(pairings_.size()) + " slave node(s), " +
         std::to_string(components_.size()) + " component(s)";
}

std::string Contact::describe() const {
  std::string out = "SubModel<Contact>\n  primal var(s): " + contact_primal_vars()[0] +
                    " (multiplier)\n  dual var(s):   " + contact_dual_vars()[0] +
                    " (imposed value / \u2212g\u2080)\n  slave nodes: " + std::to_string(pairings_.size()) +
                    "\n  components:";
  for (const Component& c : components_) out += "\n    " + c.variable + " (dual " + c.target_dual + ")";
  return out;
}

}  // namespace pym

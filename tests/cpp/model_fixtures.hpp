// Test-only meshes, spaces and physics records for the model framework tests. The records here
// stand in for the physics of the system; they are never registered in the module.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "models/physics.hpp"
#include "models/model.hpp"
#include "models/boundary_transfer.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/drivers.hpp"
#include "models/flux.hpp"
#include "models/heat_conduction.hpp"
#include "models/naming.hpp"
#include "models/physics_catalogue.hpp"
#include "models/radiation.hpp"
#include "models/symmetry.hpp"
#include "models/truss.hpp"
#include "models/sub_model.hpp"

namespace model_fixtures {

using namespace pym;
using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

using pym::testing::error_of;

// A registry of dimension `dim` (or the axisymmetric 2-D one) with nodes at `xyz`, held only by
// the cells built on them.
inline CoordsHandle registry(std::uint8_t dim, const std::vector<double>& xyz, bool axisymmetric = false) {
  auto h = CoordsHandle::make(axisymmetric ? Coords::axisymmetric() : Coords::create(dim));
  auto w = h.write();
  // `xyz` is flat, `dim` values per node, and the result is a half-open range of new ids: 20
  // values in 2-D give ten nodes, first to end - 1.
  const auto r = w->add_nodes(xyz);
  Ids ids;
  for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
  // Drops the reference the new nodes start with. Without this the nodes would stay held by the
  // fixture after the last cell using them is gone.
  w->decref_all(ids);
  return h;
}

// `conn` is flat, with as many ids per cell as the element type has nodes: {0, 1, 2, 0, 2, 3} with
// TRI3 gives two triangles.
inline SubMeshHandle submesh(const CoordsHandle& c, ElementType t, Ids conn) {
  return SubMeshHandle::make(SubMesh::from_connectivity(c, t, std::move(conn)));
}

inline SubMeshHandle points(const CoordsHandle& c, const Ids& ids) {
  return SubMeshHandle::make(SubMesh::poi1_from_ids(c, ids));
}

// Linear Lagrange on the Gauss rule. Beam tests cannot use it, because their models refuse
// LAGRANGE1, so they build their own space.
inline SubSpaceHandle space_on(const SubMeshHandle& s) {
  return SubSpaceHandle::make(SubFiniteElementSpace::create(s, Interpolation::LAGRANGE1, Quadrature::GAUSS));
}

// Two triangles in 2-D on nodes 0..3 (nodes 4..9 live but unused: multipliers), their space and
// support.
struct Plate {
  // The members are initialised in declaration order and each later one reads an earlier one, so
  // this order must stay: registry, cells, then the space and support. The first four nodes are
  // the corners of the unit square, which the cells split along the diagonal 0–2.
  CoordsHandle coords = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 5, 5, 6, 5, 7, 5, 8, 5, 9, 5, 10, 5});
  SubMeshHandle cells = submesh(coords, ElementType::TRI3, {0, 1, 2, 0, 2, 3});
  SubSpaceHandle space = space_on(cells);
  SubMeshHandle support = cells.read()->to_poi1();
};

// Which element kernels a test record defines (the others keep their defaults).
enum Kernels : unsigned { kMatrix = 1, kMass = 2, kGeometric = 4, kCoupling = 8, kTangent = 16, kAllKernels = 31 };

// A record with a Domain (and a Behavior unless `behavior` is false), configured field by field.
// The kernels it defines write a marker into out[0]: 1 stiffness, 2 mass, 3 geometric, 4 coupling,
// 5 tangent.
struct DomainSpec {
  // Dereferenced when the record is built, so it must not be null.
  const PhysicsKind* kind = &kHeatConductionKind;
  SubSpaceHandle space;
  SubMeshHandle support;
  Names primals;
  Names duals;
  // A view, not a copy: the list it points at must outlive the record. The builders below pass
  // lists owned by the physics kinds or returned by own_category_list.
  std::span<const PhysicsCategory> categories;
  Names required;
  Names optional;
  Names states;
  Names geometric_reads;
  // Slots are stiffness, mass, geometric and tangent, in that order. continuum_spec casts the slot
  // number to a BlockKind, so the order must also match that enum. An empty slot means the record
  // declares no such block.
  std::array<std::optional<BlockSpec>, 4> layouts;
  std::vector<BlockSpec> externals;
  bool behavior = true;
  // A bit mask of Kernels: kMatrix | kMass, which is 3, keeps the two markers of stiffness and
  // mass and sends the other three kernels to their defaults.
  unsigned kernels = kAllKernels;
  std::string head;
};

// One object serves as physics, domain and behaviour: domain() and behavior() hand out the record
// itself, and the hooks answer from the stored DomainSpec. A test can thus give the framework a
// chosen combination of layouts, component names and kernels without writing a new class.
class DomainRecord final : public Physics, public Behavior {
 public:
  // Bases are initialised before members, so the kind is read from `s` before `s` is moved into
  // s_.
  explicit DomainRecord(DomainSpec s) : Physics(*s.kind), s_(std::move(s)) {}

  std::vector<std::string> primal_vars() const override { return s_.primals; }
  std::vector<std::string> dual_vars() const override { return s_.duals; }
  std::span<const PhysicsCategory> physics() const override { return s_.categories; }
  const Domain* domain() const override { return this; }
  // Null is how a record reports that it has no behaviour, even though the class itself derives
  // from Behavior.
  const Behavior* behavior() const override { return s_.behavior ? this : nullptr; }
  std::optional<BlockSpec> stiffness_layout() const override { return s_.layouts[0]; }
  std::optional<BlockSpec> mass_layout() const override { return s_.layouts[1]; }
  std::optional<BlockSpec> geometric_layout() const override { return s_.layouts[2]; }
  std::optional<BlockSpec> tangent_layout() const override { return s_.layouts[3]; }
  std::vector<std::string> state_components() const override { return s_.states; }
  std::vector<BlockSpec> external_layouts() const override { return s_.externals; }
  std::string describe() const override {
    // An empty head falls back on the name of the kind, and an empty support handle counts as 0
    // nodes, so a partly filled spec can still be described.
    return describe_submodel(s_.head.empty() ? std::string(name()) : s_.head, s_.primals, s_.duals,
                             s_.support ? support_node_count(s_.support) : 0);
  }

  SubSpaceHandle fespace() const override { return s_.space; }
  std::vector<std::string> material_components() const override { return s_.required; }
  std::vector<std::string> optional_material_components() const override { return s_.optional; }
  std::vector<std::string> state_reads(BlockKind kind) const override {
    return kind == BlockKind::Geometric ? s_.geometric_reads : Names{};
  }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override {
    return standard_element_kernel(*this, kind, material, state);
  }
  void element_matrix(const ElementArgs& a, std::span<double> out) const override {
    // With the bit cleared the call goes to the base class, which lets a test see the default
    // response to an undefined kernel.
    if (!(s_.kernels & kMatrix)) return Domain::element_matrix(a, out);
    // The marker is added, not assigned, so the caller must pass a zeroed block with at least one
    // entry to read back exactly 1.
    out[0] += 1;
  }
  void element_mass(const ElementArgs& a, std::span<double> out) const override {
    if (!(s_.kernels & kMass)) return Domain::element_mass(a, out);
    out[0] += 2;
  }
  void element_geometric(const ElementArgs& a, std::span<double> out) const override {
    if (!(s_.kernels & kGeometric)) return Domain::element_geometric(a, out);
    out[0] += 3;
  }
  // The marker is not the bit: coupling has bit 8 and marker 4, geometric bit 4 and marker 3,
  // tangent bit 16 and marker 5.
  void coupling_element(const ElementArgs& a, std::span<double> out) const override {
    if (!(s_.kernels & kCoupling)) return Domain::coupling_element(a, out);
    out[0] += 4;
  }

  std::vector<std::string> stress_components() const override { return s_.states; }
  std::vector<std::string> strain_components() const override { return {"eps"}; }
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous,
                           const SubElementField& material) const override {
    // The strain name here must agree with strain_components(), and the material names are the
    // ones the record also reports as a domain.
    return build_point_kernel({{"eps"}, {}, s_.required, s_.optional}, deformation, previous, material);
  }
  void element_tangent(const ElementArgs& a, std::span<double> out) const override {
    if (!(s_.kernels & kTangent)) return Behavior::element_tangent(a, out);
    out[0] += 5;
  }
  SubElementField initial_state(const SubElementField&) const override {
    return SubElementField::create(s_.space, s_.states);
  }
  // Writes nothing, so the output of a point keeps whatever the caller put there.
  void integrate_point(const PointArgs&, std::span<double>) const override {}

 private:
  DomainSpec s_;
};

inline SubModelHandle domain_sub(DomainSpec s) { return SubModel::make<DomainRecord>(std::move(s)); }

// Heat conduction over `space`: thermal stiffness and mass layouts, isotropic "k".
inline SubModelHandle heat(const SubSpaceHandle& space, const SubMeshHandle& support) {
  const std::size_t dim = space.read()->space_dim();
  DomainSpec s;
  s.kind = &kHeatConductionKind;
  s.space = space;
  s.support = support;
  s.primals = thermal_primal_vars();
  s.duals = thermal_dual_vars();
  s.categories = kHeatConductionKind.categories();
  s.required = conductivity_components(MaterialSymmetry::Isotropic, dim);
  s.optional = kHeatConductionKind.fixed_optional_material();
  s.states = heat_flux_names(dim);
  // Conduction has no geometric or tangent block here, so the last two slots stay empty.
  s.layouts = {thermal_layout(space, support), thermal_layout(space, support), std::nullopt, std::nullopt};
  s.head = "HeatConduction(isotropic)";
  return domain_sub(std::move(s));
}

// A continuum of `kind` (Elasticity, Plasticity, Damage) or a Truss over `space`, isotropic.
inline DomainSpec continuum_spec(const PhysicsKind& kind, const SubSpaceHandle& space, const SubMeshHandle& support) {
  std::size_t dim = 0;
  bool axisymmetric = false;
  {
    // The read guard lives in this inner scope, so the lock is released before `space` is handed
    // on to continuum_layout below.
    auto r = space.read();
    dim = r->space_dim();
    axisymmetric = r->axisymmetric();
  }
  DomainSpec s;
  s.kind = &kind;
  s.space = space;
  s.support = support;
  s.primals = displacement_vars(dim);
  s.duals = force_vars(dim);
  s.categories = kind.categories();
  const bool truss = kind == kTrussKind;
  s.required = truss ? truss_material_components() : elastic_material_components(MaterialSymmetry::Isotropic, dim);
  // Plasticity takes the optional material of Elasticity; the other kinds use their own list.
  s.optional = (kind == kPlasticityKind ? kElasticityKind : kind).fixed_optional_material();
  s.states = truss ? truss_state_components() : continuum_state_components(dim, axisymmetric);
  s.geometric_reads = s.states;
  // Fills a slot just where the kind declares a continuum-shaped layout for that block, so the
  // same loop serves Elasticity, Damage and Truss without a table per kind.
  for (std::size_t k = 0; k < 4; ++k) {
    if (kind.layout(static_cast<BlockKind>(k)) == LayoutShape::Continuum)
      s.layouts[k] = continuum_layout(space, support, dim);
  }
  s.head = truss ? "Truss" : std::string(kind.name()) + "(PlaneStrain, isotropic)";
  return s;
}

inline SubModelHandle elasticity(const SubSpaceHandle& space, const SubMeshHandle& support) {
  return domain_sub(continuum_spec(kElasticityKind, space, support));
}

inline SubModelHandle truss(const SubSpaceHandle& space, const SubMeshHandle& support) {
  return domain_sub(continuum_spec(kTrussKind, space, support));
}

// Radiation over `space`: thermal stiffness and tangent layouts, natures thermal and radiation.
inline SubModelHandle radiation(const SubSpaceHandle& space, const SubMeshHandle& support) {
  DomainSpec s;
  s.kind = &kRadiationKind;
  s.space = space;
  s.support = support;
  s.primals = thermal_primal_vars();
  s.duals = thermal_dual_vars();
  s.categories = kRadiationKind.categories();
  s.required = radiation_material_components();
  s.optional = radiation_optional_material();
  s.states = radiation_state_components();
  // The tangent sits in slot 3 with the same layout as the stiffness, while mass and geometric
  // stay empty. No head is set, so describe() shows the name of the kind.
  s.layouts = {thermal_layout(space, support), std::nullopt, std::nullopt, thermal_layout(space, support)};
  return domain_sub(std::move(s));
}

// A boundary transfer with its own nature and no behaviour.
inline SubModelHandle boundary_transfer(const SubSpaceHandle& space, const SubMeshHandle& support) {
  DomainSpec s;
  s.kind = &kBoundaryTransferKind;
  s.space = space;
  s.support = support;
  s.primals = {"T"};
  s.duals = {"q"};
  s.categories = own_category_list(PhysicsCategory::Thermal);
  s.required = boundary_transfer_material_components(s.primals);
  s.states = s.primals;
  // The stiffness layout must be set before the next line, which dereferences the slot and copies
  // it as the external layout. Rows are the duals and columns the primals, here q against T.
  s.layouts[0] = BlockSpec::single({space}, s.duals, s.primals, support);
  s.externals = {*s.layouts[0]};
  s.behavior = false;
  return domain_sub(std::move(s));
}

// A load feeding `dual`: no primal, no block, one external layout.
class FluxRecord final : public Physics, public Domain {
 public:
  FluxRecord(SubSpaceHandle space, SubMeshHandle support, std::string dual, PhysicsCategory category)
      : Physics(kFluxKind), space_(std::move(space)), support_(std::move(support)), dual_(std::move(dual)),
        category_(category) {}

  std::vector<std::string> primal_vars() const override { return {}; }
  std::vector<std::string> dual_vars() const override { return {dual_}; }
  std::span<const PhysicsCategory> physics() const override { return own_category_list(category_); }
  const Domain* domain() const override { return this; }
  // Empty for whatever kind is asked: a load contributes to the right-hand side and never to a
  // matrix.
  std::vector<BlockPlan> build_blocks(BlockKind, const std::optional<SubElementFieldHandle>&) const override {
    return {};
  }
  std::vector<BlockSpec> external_layouts() const override {
    // The empty primal list gives a layout with a dual row and no unknown, which matches
    // primal_vars() being empty.
    BlockSpec s = BlockSpec::single({space_}, {dual_}, {}, support_);
    return {s};
  }
  std::string describe() const override {
    return describe_flux(category_, space_.read()->cell_count(), dual_);
  }

  SubSpaceHandle fespace() const override { return space_; }
  std::vector<std::string> material_components() const override { return flux_material_components(dual_); }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override {
    return standard_element_kernel(*this, kind, material, state);
  }

 private:
  SubSpaceHandle space_;
  SubMeshHandle support_;
  std::string dual_;
  PhysicsCategory category_;
};

// A constraint of `kind` (Dirichlet, Mpc, Embedded, Contact) over given relations and multipliers.
struct ConstraintSpec {
  const PhysicsKind* kind = &kDirichletKind;
  Names primals;
  Names duals;
  Mesh multipliers;
  std::vector<ConstraintRelation> relations;
};

// Plays the constraint role as DomainRecord plays the domain role: constraint_model() returns the
// record itself, and the multipliers and relations come straight from the spec.
class ConstraintRecord final : public Physics, public ConstraintModel {
 public:
  explicit ConstraintRecord(ConstraintSpec s) : Physics(*s.kind), s_(std::move(s)) {}

  std::vector<std::string> primal_vars() const override { return s_.primals; }
  std::vector<std::string> dual_vars() const override { return s_.duals; }
  std::span<const PhysicsCategory> physics() const override {
    // Reports the categories of Dirichlet whatever kind the spec names, so tests must not read the
    // nature of an Mpc or Contact from this record.
    return kDirichletKind.categories();
  }
  const ConstraintModel* constraint_model() const override { return this; }
  std::vector<BlockPlan> build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>&) const override {
    std::vector<BlockPlan> out;
    // A single literal block built from an empty list for the stiffness and none for the other
    // kinds; the relations themselves are read through relations().
    if (kind == BlockKind::Stiffness) out.push_back(BlockPlan::literal({}));
    return out;
  }
  std::vector<BlockSpec> block_layouts() const override { return {BlockSpec::constraint()}; }
  std::string type_label() const override {
    return "SubModel<" + std::string(name()) + ">: " + std::to_string(s_.relations.size()) + " relation(s)";
  }
  std::string describe() const override { return "SubModel<" + std::string(name()) + ">"; }

  // A reference into the record, valid as long as the record lives, whereas relations() returns a
  // copy.
  const Mesh& multiplier_submesh() const override { return s_.multipliers; }
  std::vector<ConstraintRelation> relations() const override { return s_.relations; }

 private:
  ConstraintSpec s_;
};

inline SubModelHandle constraint(ConstraintSpec s) { return SubModel::make<ConstraintRecord>(std::move(s)); }

// One relation u(node, variable) = g keyed on `multiplier`.
inline ConstraintRelation relation(std::uint32_t multiplier, const std::string& slot,
                                   std::vector<std::pair<std::uint32_t, double>> terms,
                                   std::optional<double> gap = std::nullopt) {
  ConstraintRelation r;
  r.multiplier = multiplier;
  r.imposed_value = slot;
  // The variable is fixed to "T" and its dual to "q"; a caller chooses the nodes and coefficients
  // alone. Terms {{3, 1.0}, {4, -1.0}} mean T(3) - T(4) = g.
  for (const auto& [node, c] : terms) r.terms.push_back({node, "T", "q", c});
  r.initial_gap = gap;
  return r;
}

// A Dirichlet on "T": constrained node k paired with multiplier node multipliers[k].
inline SubModelHandle dirichlet_on(const CoordsHandle& coords, const Ids& constrained, const Ids& multipliers) {
  ConstraintSpec s;
  s.kind = &kDirichletKind;
  s.primals = {multiplier_name("T")};
  s.duals = {imposed_value_name("T")};
  s.multipliers.add_sub(points(coords, multipliers));
  // `multipliers` must be at least as long as `constrained`, since the index is not checked. With
  // constrained {3} and multipliers {12}, the relation reads 1.0 · T(3) = g and is keyed on node
  // 12.
  for (std::size_t k = 0; k < constrained.size(); ++k)
    s.relations.push_back(relation(multipliers[k], s.duals[0], {{constrained[k], 1.0}}));
  return constraint(std::move(s));
}

// A heat model on a strip of triangles over nodes 0 … 11 of a registry of 22 nodes (12 … 21 free
// for multipliers), and meshes of POI1 clouds on it: the target of the constraint tests.
struct HeatStrip {
  CoordsHandle coords = pym::testing::registry(22, 2);
  // Four triangles that use nodes 0, 1, 2, 5, 9 and 11; the model built in the constructor needs
  // these cells, which in turn need the registry above.
  SubMeshHandle cells = submesh(coords, ElementType::TRI3, {0, 1, 5, 0, 5, 9, 1, 2, 5, 9, 5, 11});
  Model model;
  HeatStrip() { model.add_sub(heat_conduction(space_on(cells), MaterialSymmetry::Isotropic)); }

  Mesh clouds(std::initializer_list<Ids> lists) const {
    Mesh m;
    // One submesh per list, in the order given, so the position of a list in the call is the
    // position of its cloud in the mesh.
    for (const Ids& ids : lists) m.add_sub(points(coords, ids));
    return m;
  }
};

// Every cell's element block of `kind` from `record` over `space` (n × n, row-major), in cell order;
// with `state`, the geometric inputs read it.
template <class Record>
std::vector<std::vector<double>> cell_blocks(const Record& record, const SubSpaceHandle& space,
                                             const SubElementFieldHandle& mat, BlockKind kind, std::size_t n,
                                             const SubElementFieldHandle* state = nullptr) {
  const ElementKernel kernel = record.element_kernel(kind, *mat.read(), state ? &state->unlocked() : nullptr);
  const SubSpaceHandle spaces[] = {space};
  std::vector<SubElementFieldHandle> zones;
  zones.push_back(mat);
  if (state) zones.push_back(*state);
  LockSet locks;
  // The locks must be taken before CellSide::collect and the unlocked() reads below, and `locks`
  // must stay in scope until the loop is done. `zones` is declared first, so its handles outlive
  // the locks.
  CellSide::lock(locks, {spaces}, {}, zones);
  const CellSide side = CellSide::collect(spaces, "test");
  const BlockInputs inputs = state ? BlockInputs::geometric(state->unlocked()) : BlockInputs::plain();
  std::vector<std::vector<double>> out;
  std::vector<CellGeometry> cells;
  for (std::size_t k = 0; k < side.n_cells; ++k) {
    side.geometries(k, cells);
    // A fresh zero block per cell, because element kernels add to their output; a reused one would
    // carry the values of the previous cell.
    std::vector<double> block(n * n, 0.0);
    record.element_block(kind, ElementArgs{cells, mat.unlocked(), kernel, inputs}, block);
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace model_fixtures

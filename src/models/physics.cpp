/*
 * Supplies what a sub-model gets when it overrides nothing: the choice of element kernel by block
 * kind, the block plans, the integration of a behaviour over Gauss points, and errors for kernels
 * it lacks. build_blocks asks layout_for for a layout and returns a computed plan; without one,
 * stiffness falls back to the matrices of build_stiffness_blocks. element_block runs the Domain or
 * Behavior kernel so that a parameter refusal gains its cell, then checks the block for non-finite
 * values. integrate_behavior first builds a point kernel under read locks, then hands a closure
 * over it to gauss_pointwise.
 */
#include "models/physics.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/non_finite.hpp"

namespace pym {
namespace {

// These tables are indexed by the numeric value of the enumerator, so their order must follow the
// enum declarations; swapping two entries would print the wrong word without any error.
constexpr std::array<std::string_view, 4> kKinematicsTexts = {"PlaneStress", "PlaneStrain", "Axisymmetric",
                                                              "Full3D"};
constexpr std::array<std::string_view, 3> kSymmetryTexts = {"isotropic", "orthotropic", "anisotropic"};
constexpr std::array<std::string_view, 3> kBeamTexts = {"planar_1d", "frame_2d", "frame_3d"};
constexpr std::array<std::string_view, 2> kOrderingTexts = {"VarsThenNodes", "NodesThenVars"};
constexpr std::array<std::string_view, 3> kSenseTexts = {"=", ">=", "<="};

template <std::size_t N, class E>
std::string_view text_at(const std::array<std::string_view, N>& texts, E value, const char* what) {
  const auto i = static_cast<std::size_t>(value);
  // Catches an enumerator added without its text: a fourth MaterialSymmetry would have index 3,
  // which is not below the table size 3.
  PYM_ASSERT(i < N, std::string(what) + ": value out of range");
  return texts[i];
}

std::string prefixed(const Physics& p, std::string_view text) {
  std::string out(p.name());
  out += ": ";
  out += text;
  return out;
}

}  // namespace

std::string_view kinematics_text(Kinematics k) { return text_at(kKinematicsTexts, k, "Kinematics"); }
std::string_view symmetry_text(MaterialSymmetry s) { return text_at(kSymmetryTexts, s, "MaterialSymmetry"); }
std::string_view beam_configuration_text(BeamConfiguration c) { return text_at(kBeamTexts, c, "BeamConfiguration"); }
std::string_view dof_ordering_text(DofOrdering o) { return text_at(kOrderingTexts, o, "DofOrdering"); }
std::string_view relation_sense_text(RelationSense s) { return text_at(kSenseTexts, s, "RelationSense"); }

RelationSense parse_relation_sense(const std::optional<std::string>& word) {
  // No word at all means equality; a word that is given must be found in the table, or the error
  // quotes it.
  if (!word) return RelationSense::Equal;
  if (const auto sense = find_word_exact(kRelationSenseWords, *word)) return *sense;
  fail("unknown relation sense '" + *word + "' (expected '=', '>=' or '<=')");
}

// ---- Physics defaults ----

namespace {

// A block that finite parameters drove out of range, with the parameters of the cell's first point.
[[noreturn]] void fail_non_finite_block(const Physics& p, BlockKind kind, const ElementArgs& args,
                                        std::span<const double> out) {
  // The place named is the first cell given, with the parameters at its Gauss point 0.
  // args.material is a plain zone, so the call below picks the overload that takes no lock on it.
  const CellGeometry& cell = args.cells[0];
  fail_non_finite_cell(p, "the " + std::string(block_kind_text(kind)) + " matrix", cell.cell_text(), out, args.material,
                       cell.cell());
}

// Behavior::integrate_point at every point, with the cell, the point kernel and dt; a parameter
// refusal names the point where `zone` varies by cell.
PointClosure behavior_closure(const Behavior& behavior, const PointKernel& kernel, double dt,
                              const SubElementField& zone) {
  // A Behavior carries no name for messages, so the object must also derive from Physics; the cast
  // finds that side of it.
  const auto* physics = dynamic_cast<const Physics*>(&behavior);
  PYM_ASSERT(physics != nullptr, "integrate_behavior: a behaviour that is no physics");
  // behavior, kernel and zone are captured by reference and must outlive the closure; dt and the
  // physics pointer are copied.
  return [&behavior, &kernel, dt, physics, &zone](const CellGeometry& cell, std::size_t g,
                                                  std::span<const double> deformation,
                                                  std::span<const double> previous, std::span<const double> material,
                                                  std::span<double> out) {
    // Passing g makes the message name the point being integrated, whatever point the refusal
    // itself carries.
    refusing_at(
        *physics, &zone, cell,
        [&] { behavior.integrate_point(PointArgs{&cell, g, kernel, deformation, previous, material, dt}, out); }, g);
  };
}

}  // namespace

void Physics::element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const {
  const Domain* d = domain();
  // Checked before the kind, so a physics without a Domain is refused for the tangent too,
  // although that kernel belongs to its Behavior.
  if (d == nullptr) fail(prefixed(*this, "no element kernel — this sub-model declares no Domain"));
  auto wrong_inputs = [&](BlockKind k) {
    fail(prefixed(*this, "the " + std::string(block_kind_text(k)) + " matrix was given the wrong inputs"));
  };
  // Kept as a callable so that the same dispatch can run bare or inside refusing_at, depending on
  // whether there is a cell to name.
  auto compute = [&] {
    switch (kind) {
      case BlockKind::Stiffness:
        d->element_matrix(args, out);
        break;
      case BlockKind::Mass:
        d->element_mass(args, out);
        break;
      case BlockKind::Geometric:
        // The geometric and tangent kernels need inputs of their own form; a mismatch is refused
        // before the kernel can read them.
        if (args.inputs.form != BlockInputs::Form::Geometric) wrong_inputs(kind);
        d->element_geometric(args, out);
        break;
      case BlockKind::Tangent: {
        if (args.inputs.form != BlockInputs::Form::Tangent) wrong_inputs(kind);
        const Behavior* b = behavior();
        if (b == nullptr) fail("no tangent kernel — element_tangent is undefined for this physics");
        b->element_tangent(args, out);
        break;
      }
      default:
        panic("element_block: unknown block kind");
    }
  };
  // A parameter refusal names the first cell; with no cell given, it stands as thrown.
  if (args.cells.empty())
    compute();
  else
    refusing_at(*this, &args.material, args.cells.front(), compute);
  // Checked after the kernel has finished, since finite parameters can still overflow in the
  // products; this keeps NaN and infinity from going on into an assembled matrix.
  if (!all_finite(out)) fail_non_finite_block(*this, kind, args, out);
}

void Physics::lawless_element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const {
  // Only a tangent request with tangent inputs gets this message; one with other inputs goes on to
  // element_block and its own checks.
  if (kind == BlockKind::Tangent && args.inputs.form == BlockInputs::Form::Tangent)
    fail(prefixed(*this, "no consistent tangent — this sub-model integrates no law"));
  // The qualified name runs this class's version, so a subclass can call this helper from its own
  // element_block without calling itself again.
  Physics::element_block(kind, args, out);
}

std::vector<BlockPlan> Physics::build_blocks(BlockKind kind,
                                             const std::optional<SubElementFieldHandle>& material) const {
  // A layout is enough for a computed plan, which is returned without looking at the material.
  std::optional<BlockSpec> layout = layout_for(kind);
  std::vector<BlockPlan> out;
  if (layout) {
    out.push_back(BlockPlan::computed(std::move(*layout)));
    return out;
  }
  // Only stiffness has a second route. For another kind a missing layout gives an empty list,
  // meaning the sub-model contributes no such block.
  if (kind != BlockKind::Stiffness) return out;
  if (!material) fail(prefixed(*this, "a stiffness assembled cell by cell needs material data"));
  // The matrices are computed now, not later from a layout. A physics arriving here has no
  // stiffness layout, so it must override build_stiffness_blocks, whose default refuses that case.
  out.push_back(BlockPlan::literal(build_stiffness_blocks(*material)));
  return out;
}

std::vector<SubMatrix> Physics::build_stiffness_blocks(const SubElementFieldHandle& material) const {
  const std::optional<BlockSpec> layout = stiffness_layout();
  if (!layout) {
    fail(prefixed(*this,
                  "build_stiffness_blocks has no default without a stiffness_layout — override it (e.g. a constraint "
                  "such as Dirichlet, or a multi-block physics)"));
  }
  const Domain* d = domain();
  PYM_ASSERT(d != nullptr, "build_stiffness_blocks: a stiffness layout without a Domain");
  // The read lock is held just while the kernel is built and is released when this lambda returns,
  // before the handle is passed on for the loop over cells. No state is given, hence the null
  // pointer.
  const ElementKernel kernel = [&] {
    auto zone = material.read();
    return d->element_kernel(BlockKind::Stiffness, *zone, nullptr);
  }();
  const SubElementField& zone = material.unlocked();
  const BlockInputs inputs = BlockInputs::plain();
  std::vector<SubMatrix> out;
  out.push_back(element_block_triplets_per_cell(
      *layout, material, [&](std::span<const CellGeometry> cells, std::span<double> block) {
        const ElementArgs args{cells, zone, kernel, inputs};
        // element_matrix is called directly and not through element_block, so the naming of the
        // cell and the check for non-finite values have to be repeated here.
        refusing_at(*this, &zone, cells[0], [&] { d->element_matrix(args, block); });
        if (!all_finite(block)) fail_non_finite_block(*this, BlockKind::Stiffness, args, block);
      }));
  return out;
}

// An empty result is an answer, not an error: build_blocks reads it as no block of that kind or,
// for stiffness, as the cell-by-cell route. The panic is reached only by a value outside the four
// kinds.
std::optional<BlockSpec> Physics::layout_for(BlockKind kind) const {
  switch (kind) {
    case BlockKind::Stiffness:
      return stiffness_layout();
    case BlockKind::Mass:
      return mass_layout();
    case BlockKind::Geometric:
      return geometric_layout();
    case BlockKind::Tangent:
      return tangent_layout();
  }
  panic("layout_for: unknown block kind");
}

// The work sits in a free function, so a physics that overrides this method can still call the
// default on its own terms.
SubElementFieldHandle Physics::solution_at_gauss(const SubSpaceHandle& space, const NodeField& solution) const {
  return solution_at_points(*this, space, solution);
}

SubElementFieldHandle solution_at_points(const Physics& physics, const SubSpaceHandle& space,
                                         const NodeField& solution) {
  const std::vector<std::string> names = solution.components();
  // Only primals that the solution holds somewhere are required: with primals u_x and u_y and a
  // solution holding u_x alone, u_x is required and u_y is not asked for.
  std::vector<std::string> required;
  for (const std::string& v : physics.primal_vars())
    if (std::find(names.begin(), names.end(), v) != names.end()) required.push_back(v);
  // A named string, because name() gives a view with no promised terminator, while c_str() below
  // needs a terminated text that lasts through the call.
  const std::string who(physics.name());
  const SubSpaceHandle spaces[] = {space};
  std::vector<SubElementFieldHandle> zones =
      nodal_pointwise(solution, spaces, required.empty() ? AbsentPairs() : AbsentPairs(who.c_str(), required));
  // One space goes in, so one zone must come back; the move below relies on it.
  PYM_ASSERT(zones.size() == 1, "solution_at_points: one zone per space");
  return std::move(zones[0]);
}

// The default reports the stiffness layout alone, and an empty list when there is none; mass,
// geometric and tangent layouts are reached through layout_for.
std::vector<BlockSpec> Physics::block_layouts() const {
  std::vector<BlockSpec> out;
  if (std::optional<BlockSpec> s = stiffness_layout()) out.push_back(std::move(*s));
  return out;
}

void Physics::external_force_element(const ForceArgs&, std::span<double>) const {
  // Reached when a physics is asked for external forces without overriding this method; the prefix
  // tells which one.
  fail(prefixed(*this, "no external kernel — external_force_element is undefined for this physics"));
}

std::string Physics::type_label() const { return "SubModel<" + std::string(name()) + ">"; }

// ---- Domain and Behavior defaults ----

void Domain::element_matrix(const ElementArgs&, std::span<double>) const {
  // Runs when a Domain does not override its stiffness kernel. The text goes out as it stands,
  // without the physics name that the Physics methods put in front.
  fail("no stiffness kernel — element_matrix is undefined for this physics");
}

void Domain::element_mass(const ElementArgs&, std::span<double>) const {
  // element_block reaches this for BlockKind::Mass when the Domain brings no mass kernel.
  fail("no mass kernel — element_mass is undefined for this physics");
}

void Domain::element_geometric(const ElementArgs&, std::span<double>) const {
  // The form of the inputs has already been accepted by element_block when a call from there ends
  // here.
  fail("no geometric-stiffness kernel — element_geometric is undefined for this physics");
}

void Domain::coupling_element(const ElementArgs&, std::span<double>) const {
  // Coupling is not one of the kinds element_block dispatches, so this kernel is called by another
  // route.
  fail("no coupling kernel — coupling_element is undefined for this physics");
}

void Behavior::element_tangent(const ElementArgs&, std::span<double>) const {
  // For a Behavior that exists but has no tangent kernel; element_block itself answers the case of
  // no Behavior at all.
  fail("no tangent kernel — element_tangent is undefined for this physics");
}

SubElementField Behavior::integrate_behavior(const SubElementFieldHandle& deformation,
                                            const SubElementFieldHandle& previous_state,
                                            const SubElementFieldHandle& material, double dt) const {
  const SubSpaceHandle space = fespace();
  std::vector<std::string> names = stress_components();
  // The three zones are locked together before any is read through unlocked(), and the locks end
  // with this lambda, so gauss_pointwise starts without them.
  const PointKernel kernel = [&] {
    LockSet locks;
    locks.read(deformation);
    locks.read(previous_state);
    locks.read(material);
    PointKernel k = point_kernel(deformation.unlocked(), previous_state.unlocked(), material.unlocked());
    // For a behaviour that takes one material per cell, each cell is passed to held_in_cell with
    // the required and optional components the kernel has located. This happens before any point
    // is integrated. A zone without Gauss points has nothing to compare and skips the loop.
    if (one_material_per_cell()) {
      const SubElementField& zone = material.unlocked();
      const auto* physics = dynamic_cast<const Physics*>(this);
      PYM_ASSERT(physics != nullptr, "integrate_behavior: a behaviour that is no physics");
      for (std::size_t c = 0; c < zone.cell_count() && zone.gauss_count() > 0; ++c)
        held_in_cell(zone, c, {k.material, k.optional_material}, physics->name(),
                     [&] { return cell_nodes_text(space, c); });
    }
    return k;
  }();
  // The closure refers to the local kernel and to the material zone, so both must stay alive until
  // gauss_pointwise returns.
  return gauss_pointwise(space, deformation, previous_state, material, std::move(names),
                         behavior_closure(*this, kernel, dt, material.unlocked()));
}

std::size_t Behavior::tangent_point(const PointArgs&, std::span<double>) const {
  fail("no tangent kernel — tangent_point is undefined for this physics");
}

SpaceSupport space_support(const SubSpaceHandle& space) {
  SubMeshHandle submesh;
  SpaceSupport out;
  {
    // The inner scope releases the lock on the space before the submesh is locked, so the two are
    // not held at once; the submesh handle is carried out of it for that purpose.
    const auto s = space.read();
    submesh = s->submesh();
    out.dim = s->space_dim();
  }
  out.support = submesh.read()->to_poi1();
  return out;
}

// The names come from the behaviour's own lists, so changing what it declares changes what the
// kernel looks up. The zones are plain references and nothing is locked here: the caller holds the
// locks, as integrate_behavior does around point_kernel.
PointKernel standard_point_kernel(const Behavior& behavior, const SubElementField& deformation,
                                  const SubElementField& previous_state, const SubElementField& material) {
  PointKernelNames names;
  names.deformation = behavior.strain_components();
  names.material = behavior.material_components();
  names.optional_material = behavior.optional_material_components();
  return build_point_kernel(names, deformation, previous_state, material);
}

// state may be null, and build_stiffness_blocks asks for its kernel that way. Which state
// components are read depends on the kind, whereas the material lists are the same for every kind.
// As above, locking is left to the caller.
ElementKernel standard_element_kernel(const Domain& domain, BlockKind kind, const SubElementField& material,
                                      const SubElementField* state) {
  const std::vector<std::string> required = domain.material_components();
  const std::vector<std::string> optional = domain.optional_material_components();
  const std::vector<std::string> reads = domain.state_reads(kind);
  return build_element_kernel(kind, required, optional, reads, material, state);
}

}  // namespace pym

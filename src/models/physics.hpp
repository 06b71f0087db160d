// The four interfaces through which the framework drives every physics.
//
// A sub-model holds one physics record. The record implements `Physics` and, where the physics
// has them, `Domain` (element kernels over cells), `Behavior` (a Domain with a constitutive
// behaviour) and `ConstraintModel` (Lagrange-multiplier relations). `domain()`, `behavior()` and
// `constraint_model()` hand back the same record seen through the other interface, or null.
// Operations a physics does not define keep the bodies below; their messages are fixed.
//
// Records never change after construction: every operation is const and may run on several
// worker threads at once while the sub-model is read-locked. Failures throw `Error`.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "models/block_layout.hpp"
#include "models/kernel.hpp"
#include "models/physics_kind.hpp"
#include "base/option_enums.hpp"

namespace pym {

// The per-cell context of a kernel; defined in models/cell_geometry.hpp.
class CellGeometry;

class Domain;
class Behavior;
class ConstraintModel;

enum class RelationSense : std::uint8_t { Equal = 0, GreaterEqual = 1, LessEqual = 2 };
// Matched byte for byte (find_word_exact).
inline constexpr auto kRelationSenseWords = option_words<RelationSense>(
    "relation sense",
    {{"=", RelationSense::Equal}, {"==", RelationSense::Equal}, {">=", RelationSense::GreaterEqual},
     {"\u2265", RelationSense::GreaterEqual}, {"<=", RelationSense::LessEqual}, {"\u2264", RelationSense::LessEqual}},
    {"=", ">=", "<="});
// Absent: Equal; else the word's sense. Anything else fails with
// "unknown relation sense 'w' (expected '=', '>=' or '<=')".
RelationSense parse_relation_sense(const std::optional<std::string>& word);

// Text forms used by descriptions and messages (block_kind_text beside BlockKind).
std::string_view kinematics_text(Kinematics kinematics);            // "PlaneStress", … "Full3D"
std::string_view symmetry_text(MaterialSymmetry symmetry);          // "isotropic", …
std::string_view beam_configuration_text(BeamConfiguration config); // "planar_1d", …
std::string_view dof_ordering_text(DofOrdering ordering);           // "VarsThenNodes", …
std::string_view relation_sense_text(RelationSense sense);          // "=", ">=", "<="

// One entry of build_blocks: a block computed cell by cell at assembly from a layout, or blocks
// whose entries are already known.
struct BlockPlan {
  enum class Form : std::uint8_t { Computed = 0, Literal = 1 };

  Form form = Form::Computed;
  BlockSpec spec;                 // Computed
  std::vector<SubMatrix> blocks;  // Literal

  static BlockPlan computed(BlockSpec spec) { return BlockPlan{Form::Computed, std::move(spec), {}}; }
  static BlockPlan literal(std::vector<SubMatrix> blocks) { return BlockPlan{Form::Literal, {}, std::move(blocks)}; }
};

// The field inputs of an element block, by the form its kind needs. The zones are laid on the
// block's first space and read-locked by the driver.
struct BlockInputs {
  enum class Form : std::uint8_t { Plain = 0, Geometric = 1, Tangent = 2 };

  Form form = Form::Plain;
  const SubElementField* state = nullptr;           // Geometric: the stress state
  const SubElementField* deformation = nullptr;     // Tangent
  const SubElementField* previous_state = nullptr;  // Tangent
  const PointKernel* point_kernel = nullptr;        // Tangent
  double dt = 0.0;                                  // Tangent

  static BlockInputs plain() { return {}; }
  static BlockInputs geometric(const SubElementField& state) {
    BlockInputs in;
    in.form = Form::Geometric;
    in.state = &state;
    return in;
  }
  static BlockInputs tangent(const SubElementField& deformation, const SubElementField& previous_state,
                             const PointKernel& kernel, double dt) {
    BlockInputs in;
    in.form = Form::Tangent;
    in.deformation = &deformation;
    in.previous_state = &previous_state;
    in.point_kernel = &kernel;
    in.dt = dt;
    return in;
  }
};

// What an element kernel receives for one cell: one geometry per space of the block (side A then
// side B for a coupling), the material zone, the kernel's component indices and the inputs.
struct ElementArgs {
  std::span<const CellGeometry> cells;
  const SubElementField& material;
  const ElementKernel& kernel;
  const BlockInputs& inputs;
};

// What a point update receives: the cell (absent for physics that take none), the Gauss point,
// the component indices and the point's slices of the three zones.
struct PointArgs {
  const CellGeometry* cell = nullptr;
  std::size_t gauss = 0;
  const PointKernel& kernel;
  std::span<const double> deformation;
  std::span<const double> previous_state;
  std::span<const double> material;
  double dt = 0.0;
};

// What a force kernel receives for one cell: the geometries, and the state and material (or load)
// zones with the positions of the components it reads in them.
struct ForceArgs {
  std::span<const CellGeometry> cells;
  const SubElementField* state = nullptr;
  std::span<const std::uint32_t> state_indices;
  const SubElementField* material = nullptr;
  std::span<const std::uint32_t> material_indices;
};

class Physics {
 public:
  explicit Physics(const PhysicsKind& kind) : kind_(&kind) {}
  virtual ~Physics() = default;
  Physics(const Physics&) = delete;
  Physics& operator=(const Physics&) = delete;

  const PhysicsKind& kind() const { return *kind_; }

  // 0, 1: variable names, dual i pairing with primal i.
  virtual std::vector<std::string> primal_vars() const = 0;
  virtual std::vector<std::string> dual_vars() const = 0;
  // 2: the natures of the physics (a static list).
  virtual std::span<const PhysicsCategory> physics() const = 0;
  // 3 to 5: the record through its other interfaces, or null.
  virtual const Domain* domain() const { return nullptr; }
  virtual const ConstraintModel* constraint_model() const { return nullptr; }
  virtual const Behavior* behavior() const { return nullptr; }
  // 6: fills one cell's element block of `kind` (out zeroed by the caller); dispatches to the
  // Domain kernels and checks that the inputs suit the kind.
  virtual void element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const;
  // 7: the entries this sub-model hands to assembly for `kind`.
  virtual std::vector<BlockPlan> build_blocks(BlockKind kind,
                                              const std::optional<SubElementFieldHandle>& material) const;
  // 8: the stiffness assembled at once, cell by cell, into literal blocks.
  virtual std::vector<SubMatrix> build_stiffness_blocks(const SubElementFieldHandle& material) const;
  // 9 to 13: layouts by block kind; none when the physics has no block of that kind.
  virtual std::optional<BlockSpec> stiffness_layout() const { return std::nullopt; }
  virtual std::optional<BlockSpec> mass_layout() const { return std::nullopt; }
  virtual std::optional<BlockSpec> geometric_layout() const { return std::nullopt; }
  virtual std::optional<BlockSpec> tangent_layout() const { return std::nullopt; }
  virtual std::optional<BlockSpec> layout_for(BlockKind kind) const;
  // 14: components of the per-point state the sub-model stores.
  virtual std::vector<std::string> state_components() const { return {}; }
  // 15: adds one cell's internal nodal forces into `out` (node-major); by default the continuum
  // ∫ Bᵀσ dV with its hoop term, defined with it (models/continuum/internal_forces).
  virtual void internal_forces(const ForceArgs& args, std::span<double> out) const;
  // 16: the nodal solution at the integration points of `space`; a cell node lacking a primal
  // variable the solution carries is refused (solution_at_points).
  virtual SubElementFieldHandle solution_at_gauss(const SubSpaceHandle& space, const NodeField& solution) const;
  // 17: one entry per node block, read by the internal-force driver.
  virtual std::vector<BlockSpec> block_layouts() const;
  // 18, 19: the external-force kernel of one cell and the layouts of its vectors.
  virtual void external_force_element(const ForceArgs& args, std::span<double> out) const;
  virtual std::vector<BlockSpec> external_layouts() const { return {}; }
  // 20 to 22: texts.
  virtual std::string_view name() const { return kind_->name(); }
  virtual std::string type_label() const;
  virtual std::string describe() const = 0;

 protected:
  // element_block of a physics that integrates no law: a tangent asked with tangent inputs fails
  // with "<Name>: no consistent tangent — this sub-model integrates no law", the rest as above.
  void lawless_element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const;

 private:
  const PhysicsKind* kind_;
};

class Domain {
 public:
  virtual ~Domain() = default;

  // 0: the space the kernels work on.
  virtual SubSpaceHandle fespace() const = 0;
  // 1, 2: required material components (by symmetry and dimension) and further accepted ones.
  virtual std::vector<std::string> material_components() const = 0;
  virtual std::vector<std::string> optional_material_components() const { return {}; }
  // 3: state components the kernel of `kind` reads.
  virtual std::vector<std::string> state_reads(BlockKind /*kind*/) const { return {}; }
  // 4: the component indices of the kernel of `kind`, resolved against the zones.
  virtual ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                                       const SubElementField* state) const = 0;
  // 5 to 8: element blocks of one cell into `out`, zeroed and sized by the caller.
  virtual void element_matrix(const ElementArgs& args, std::span<double> out) const;
  virtual void element_mass(const ElementArgs& args, std::span<double> out) const;
  virtual void element_geometric(const ElementArgs& args, std::span<double> out) const;
  virtual void coupling_element(const ElementArgs& args, std::span<double> out) const;
};

// A Domain with a constitutive behaviour; its first operations are those of Domain, `fespace`
// included (the space the behaviour is integrated on).
class Behavior : public Domain {
 public:
  // 10 to 12: names at a point.
  virtual std::vector<std::string> stress_components() const = 0;
  virtual std::vector<std::string> strain_components() const = 0;
  virtual std::vector<std::string> internal_variables() const { return {}; }
  // 13: the component indices of the point update.
  virtual PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                   const SubElementField& material) const = 0;
  // 14: element tangent of one cell.
  virtual void element_tangent(const ElementArgs& args, std::span<double> out) const;
  // 15: the state before the first step, on fespace() with the state components.
  virtual SubElementField initial_state(const SubElementField& material) const = 0;
  // Whether the behaviour holds one material per cell (a section): integrate_behavior then refuses a
  // material that varies within a cell (held_in_cell, models/drivers.hpp).
  virtual bool one_material_per_cell() const { return false; }
  // 16, 17
  virtual bool is_rate_dependent() const { return false; }
  virtual bool needs_local_iterations() const { return false; }
  // 18: tangent operator at one point, row-major into `out`; returns its size n (n × n values).
  virtual std::size_t tangent_point(const PointArgs& args, std::span<double> out) const;
  // 19: constitutive update at one point into `out`.
  virtual void integrate_point(const PointArgs& args, std::span<double> out) const = 0;
  // 20: the new state over every cell: the point kernel built under the three zones' read locks
  // (and, for one material per cell, the material checked), then integrate_point at every Gauss
  // point of fespace() (gauss_pointwise), the state components being stress_components().
  virtual SubElementField integrate_behavior(const SubElementFieldHandle& deformation,
                                             const SubElementFieldHandle& previous_state,
                                             const SubElementFieldHandle& material, double dt) const;
};

// One term of a relation: coefficient × u(node, variable); the multiplier's reaction goes to the
// row (node, target_dual).
struct RelationTerm {
  std::uint32_t node = 0;
  std::string variable;
  std::string target_dual;
  double coefficient = 0.0;
};

// Σ terms (sense) g, g read at (multiplier, imposed_value) in the load field. Contact relations
// also carry the initial signed gap of their pair.
struct ConstraintRelation {
  std::uint32_t multiplier = 0;
  std::string imposed_value;
  std::vector<RelationTerm> terms;
  RelationSense sense = RelationSense::Equal;
  std::optional<double> initial_gap;
};

class ConstraintModel {
 public:
  virtual ~ConstraintModel() = default;

  // 0: the POI1 submeshes of the multiplier nodes.
  virtual const Mesh& multiplier_submesh() const = 0;
  // 1: the relations, in the constraint's fixed order.
  virtual std::vector<ConstraintRelation> relations() const = 0;
};

// The POI1 support of a sub-space's submesh (built once, cached by the submesh) and the space
// dimension; the space's lock, then the submesh's, never both at once.
struct SpaceSupport {
  SubMeshHandle support;
  std::size_t dim = 0;
};
SpaceSupport space_support(const SubSpaceHandle& space);

// Every component of `solution` interpolated at the Gauss points of `space` (nodal_pointwise), a
// cell node where the solution lacks one of the primal variables of `physics` that it carries
// being refused in the physics' name; its other components (multipliers, on nodes of their own)
// read 0.0 where missing.
SubElementFieldHandle solution_at_points(const Physics& physics, const SubSpaceHandle& space,
                                         const NodeField& solution);

// The element kernel of `kind` by the common rules: the domain's required and optional material
// components and the state components that kind reads.
ElementKernel standard_element_kernel(const Domain& domain, BlockKind kind, const SubElementField& material,
                                      const SubElementField* state);

// The point kernel of a behaviour that reads its strain components and its required and optional
// material, and no previous state.
PointKernel standard_point_kernel(const Behavior& behavior, const SubElementField& deformation,
                                  const SubElementField& previous_state, const SubElementField& material);

}  // namespace pym

/*
 * Common base of the beam theories, covering what does not depend on the interpolation. Setup
 * validates the space and derives the support and configuration, and the constructor takes that
 * result as given. The configuration then selects names, layouts and material lists through the
 * beam tables. At element level, the helpers fetch section properties, density and axial force for
 * a cell and fail with the physics name when a value is missing or out of range.
 */
#include "models/beam/record.hpp"

#include <cmath>

#include "atoms/element_kind/interpolation.hpp"
#include "atoms/element_type.hpp"
#include "base/error.hpp"
#include "models/beam.hpp"
#include "models/beam/interpolation.hpp"
#include "models/beam/section.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/parameter_check.hpp"

namespace pym {

BeamRecord::Setup BeamRecord::setup(const SubSpaceHandle& space, const PhysicsKind& kind, Interpolation interpolation,
                                    std::string_view interpolation_message, std::string_view interpolation_tail) {
  ElementType type{};
  Interpolation interp{};
  std::size_t dim = 0;
  bool axisymmetric = false;
  SubMeshHandle submesh;
  {
    // Everything needed is copied out inside this block, so the read access to the space ends
    // before the checks and before the submesh is read.
    const auto s = space.read();
    type = s->element_type();
    interp = s->interpolation();
    dim = s->space_dim();
    axisymmetric = s->axisymmetric();
    submesh = s->submesh();
  }
  const std::string name(kind.name());
  if (type != ElementType::SEG2)
    fail(name + ": a beam needs SEG2 elements, got " + std::string(element_type_name(type)));
  // The message pieces come from the caller because the required interpolation differs between
  // theories; the name found is placed between them.
  if (interp != interpolation)
    fail(name + ": " + std::string(interpolation_message) + std::string(interpolation_name(interp)) +
         std::string(interpolation_tail));
  if (dim < 1 || dim > 3)
    fail(name + ": a beam lives in a 1-, 2- or 3-D configuration, got " + std::to_string(dim) + "-D");
  if (axisymmetric) fail(name + ": a segment in a meridian plane is a shell of revolution, not a beam");
  SubMeshHandle support = submesh.read()->to_poi1();
  // The cast relies on the enumerators being numbered by dimension minus one: 1-D gives 0 and 3-D
  // gives 2. The range check above must therefore come first, since dimension 0 would wrap around.
  return Setup{space, std::move(support), static_cast<BeamConfiguration>(dim - 1)};
}

BeamRecord::BeamRecord(const PhysicsKind& kind, Setup setup)
    : Physics(kind), space_(std::move(setup.space)), support_(std::move(setup.support)), config_(setup.config) {}

std::size_t BeamRecord::section_force_count() const { return beam_strain_count(config_); }

// Works in whatever dimension the coordinates have. The negated test refuses a NaN length along
// with a zero one.
double BeamRecord::checked_length(const CellGeometry& cell) const {
  const auto x0 = cell.node_position(0), x1 = cell.node_position(1);
  double l2 = 0.0;
  for (std::size_t i = 0; i < x0.size() && i < x1.size(); ++i) l2 += (x1[i] - x0[i]) * (x1[i] - x0[i]);
  const double length = std::sqrt(l2);
  if (!(length > kZeroLength)) fail(std::string(name()) + ": cell " + std::to_string(cell.cell()) + " has zero length");
  return length;
}

std::vector<std::string> BeamRecord::primal_vars() const { return beam_primal_vars(config_); }
std::vector<std::string> BeamRecord::dual_vars() const { return beam_dual_vars(config_); }

std::optional<BlockSpec> BeamRecord::stiffness_layout() const { return beam_layout(space_, support_, config_); }

std::optional<BlockSpec> BeamRecord::geometric_layout() const {
  // A planar beam has no axial force to build the block from; axial_force fails for the same
  // configuration.
  if (config_ == BeamConfiguration::Planar1D) return std::nullopt;
  return stiffness_layout();
}

void BeamRecord::internal_forces(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.state != nullptr, std::string(name()) + ": internal forces without a state");
  const std::size_t n = section_force_count();
  PYM_ASSERT(args.state_indices.size() >= n, std::string(name()) + ": fewer state indices than section forces");
  const CellGeometry& cell = args.cells[0];
  // Called for its failure only; the length it returns is dropped.
  checked_length(cell);
  // The index list holds two groups in sequence: the first n are the section forces, and whatever
  // follows is passed on separately, possibly empty.
  beam_internal_forces(config_, cell, *args.state, args.state_indices.first(n), args.state_indices.subspan(n), out);
}

std::string BeamRecord::describe() const {
  return describe_submodel(std::string(name()) + "(" + std::string(beam_configuration_text(config_)) + ")",
                           primal_vars(), dual_vars(), support_node_count(support_));
}

std::vector<std::string> BeamRecord::optional_material_components() const { return beam_optional_material(config_); }

std::vector<std::string> BeamRecord::state_reads(BlockKind kind) const {
  // axial_force reads the first state index of the kernel, so "N" has to stay first in this list.
  if (kind == BlockKind::Geometric) return {"N"};
  return {};
}

ElementKernel BeamRecord::element_kernel(BlockKind kind, const SubElementField& material,
                                         const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

PointKernel BeamRecord::point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                                     const SubElementField& material) const {
  return standard_point_kernel(*this, deformation, previous_state, material);
}

// The material argument is ignored: the field depends only on the space and the stress components.
SubElementField BeamRecord::initial_state(const SubElementField&) const {
  return SubElementField::create(space_, stress_components());
}

// `i` is a position in the material component list of the theory, and the kernel maps it to the
// place of that component in the material held by the cell. The same `i` then selects the
// admissible range and the name in the message, so list and kernel indices must keep one order.
double BeamRecord::required(const ElementArgs& a, std::size_t i) const {
  PYM_ASSERT(i < a.kernel.material.size(), "beam: a kernel with fewer material indices than the section needs");
  return section_value(CellMaterial(a).held(name())[a.kernel.material[i]], i);
}

double BeamRecord::section_value(double value, std::size_t i) const {
  // J is the fifth component of both theories' 3-D lists.
  const ParameterRange range =
      config_ == BeamConfiguration::Frame3D && i == 4 ? ParameterRange::NonNegative : ParameterRange::Positive;
  if (!parameter_within(value, range))
    fail_parameter(ParameterOwner{{}, name()}, material_components().at(i), value, range);
  return value;
}

// A list too short and an explicit absent marker are treated alike, as a missing component. `i`
// must be the place of `component` in beam_optional_material: "rho" is 1 for the planar beam,
// after "A", but 0 for the frames.
double BeamRecord::optional_or_fail(const ElementArgs& a, std::size_t i, const char* component) const {
  const std::uint32_t at = i < a.kernel.optional_material.size() ? a.kernel.optional_material[i] : kAbsentComponent;
  if (at == kAbsentComponent)
    fail(std::string(name()) + " mass matrix: material component `" + component + "` is required");
  // Zero density is accepted, giving a massless beam, while another component such as "A" must be
  // strictly positive.
  const ParameterRange range =
      std::string_view(component) == "rho" ? ParameterRange::NonNegative : ParameterRange::Positive;
  return checked_parameter(ParameterOwner{{}, name()}, component, CellMaterial(a).held(name())[at],
                           range);
}

double BeamRecord::axial_force(const ElementArgs& a) const {
  // Tested before the state, so that a planar beam gets this explanation rather than a failed
  // assertion.
  if (config_ == BeamConfiguration::Planar1D)
    fail(std::string(name()) +
         ": a pure-bending beam carries no axial force, so it has no geometric stiffness — use a 2-D or 3-D "
         "configuration");
  PYM_ASSERT(a.inputs.state != nullptr && !a.kernel.state.empty(), "beam: a geometric block without its state");
  // Only point 0 of the cell is read, so one axial force stands for the whole cell even if the
  // state varies between points.
  return a.inputs.state->point_slice(a.cells[0].cell(), 0)[a.kernel.state[0]];
}

}  // namespace pym

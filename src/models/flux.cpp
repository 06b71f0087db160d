/*
 * Turns a distributed load density into nodal forces on a dual row of another model.
 * `beam_load_of` picks one of two paths from the space and the dual: over a beam interpolation the
 * load goes to all the beam's rows, elsewhere it is integrated with the shape values onto the
 * named row alone. The constructor keeps that choice in `beam_`, and the layout, the material
 * names and the force integration all branch on it, so they stay consistent.
 */
#include "models/flux.hpp"

#include "models/beam.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual) { return {"phi_" + std::string(dual)}; }

std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual) {
  return "Flux<" + std::string(physics_category_word(category)) + "> sur " + std::to_string(cells) +
         " maille(s) → " + std::string(dual);
}

std::optional<BeamLoad> beam_load_of(Interpolation interpolation, ElementType type, std::size_t space_dim,
                                     bool axisymmetric, std::string_view dual) {
  const bool hermite = interpolation == Interpolation::HERMITE3;
  const bool timoshenko = interpolation == Interpolation::MODEL_EMBEDDED && type == ElementType::SEG2;
  if (!(hermite || timoshenko) || axisymmetric || space_dim < 1 || space_dim > 3) return std::nullopt;
  // Relies on the enumerators being numbered by dimension from 0: dimension 3 gives 2.
  // `timoshenko_load_ratios` uses the reverse when it loops over coordinates 0 to `config`. The
  // range test above keeps the cast within 0 to 2.
  const auto config = static_cast<BeamConfiguration>(space_dim - 1);
  const std::vector<std::string> rows = beam_dual_vars(config);
  // k records which beam row carries the load. A dual that is not a beam row gives no beam load,
  // and the flux falls back to the shape-value path.
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (rows[k] == dual) return BeamLoad{config, k, timoshenko};
  return std::nullopt;
}

std::optional<BeamLoad> beam_load_of(const SubSpaceHandle& fespace, std::string_view dual) {
  const auto space = fespace.read();
  return beam_load_of(space->interpolation(), space->element_type(), space->space_dim(), space->axisymmetric(), dual);
}

// The order is a contract with `timoshenko_load_ratios`, which reads these values by position, not
// by name.
std::vector<std::string> timoshenko_load_section(BeamConfiguration config) {
  if (config == BeamConfiguration::Frame3D) return {"E", "I_y", "I_z", "G", "A_sy", "A_sz"};
  return {"E", "I", "G", "A_s"};
}

// A Timoshenko load is the one case allowed on a MODEL_EMBEDDED space, because it goes through the
// beam interpolation and never reads the shape values.
void check_flux_space(const SubSpaceHandle& fespace, std::string_view dual) {
  const std::optional<BeamLoad> beam = beam_load_of(fespace, dual);
  if (!beam || !beam->timoshenko) check_not_model_embedded(fespace, "shape values");
}

extern constinit const PhysicsKind kFluxKind{PhysicsKind::Table{
    .name = "Flux",
    .domain = true,
    .load = true,
    .states = [](const NameContext&) { return std::vector<std::string>{}; },
    .material = [](const NameContext& c) { return flux_material_components(c.duals.empty() ? "" : c.duals[0]); },
}};

}  // namespace pym

// ---- the record ----

#include <algorithm>
#include <cmath>

#include "models/beam/interpolation.hpp"
#include "models/beam/load.hpp"
#include "models/cell_geometry.hpp"
#include "containers/field.hpp"
#include "models/queries.hpp"

namespace pym {

Flux::Flux(SubSpaceHandle fespace, SubMeshHandle support, std::string dual, PhysicsCategory category)
    : Physics(kFluxKind),
      fespace_(std::move(fespace)),
      support_(std::move(support)),
      dual_(std::move(dual)),
      category_{category} {
  // Uses the members, since the parameters of the same names were moved from in the initialiser
  // list.
  beam_ = beam_load_of(fespace_, dual_);
}

SubModelHandle flux(const SubSpaceHandle& fespace, const Model& target, std::string dual) {
  if (dual.empty())
    fail("Flux: name the dual row this load feeds, e.g. \"q\" for a heat source or \"f_x\" for a traction");
  // Finds the part of the target that owns the dual row; the load takes over its category.
  const std::optional<PhysicsCategory> category = model::find_sub_model_by_variable(target.subs(), dual);
  if (!category) {
    fail("Flux: `" + dual + "` is not a dual row of the model it loads \u2014 it declares " +
         name_list(model::dual_vars(target)));
  }
  check_flux_space(fespace, dual);
  const std::optional<BeamLoad> beam = beam_load_of(fespace, dual);
  if (beam) {
    // A beam load writes to every row of the beam, not just to `dual`, so each of them must exist
    // in the target, or forces would land on rows nobody declares.
    const std::vector<std::string> rows = beam_dual_vars(beam->config), declared = model::dual_vars(target);
    for (const std::string& row : rows) {
      if (std::find(declared.begin(), declared.end(), row) != declared.end()) continue;
      fail(std::string("Flux: over a ") + (beam->timoshenko ? "MODEL_EMBEDDED" : "HERMITE3") + " subspace a load on `" +
           dual + "` is a beam's, on all its rows, so the model it loads must declare " + name_list(rows) +
           " \u2014 it declares " + name_list(declared) + "; load a LAGRANGE1 subspace to spread it on `" + dual +
           "` alone");
    }
  }
  SubMeshHandle submesh = fespace.read()->submesh();
  SubMeshHandle support = submesh.read()->to_poi1();
  return SubModel::make<Flux>(fespace, std::move(support), std::move(dual), *category);
}

void Flux::element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const {
  lawless_element_block(kind, args, out);
}

namespace {

// Φ of each bending plane from the section at the cell's first Gauss point, read at the kernel's
// material positions after the density's: (v, θz) then (w, θy) in 3-D, the one plane otherwise.
void timoshenko_load_ratios(BeamConfiguration config, const CellGeometry& cell, const ForceArgs& args,
                            double phi[2]) {
  const std::span<const double> x0 = cell.node_position(0), x1 = cell.node_position(1);
  double l2 = 0.0;
  // Sums over config + 1 coordinates, the space dimension, so a value of 2 covers k = 0, 1 and 2.
  for (std::size_t k = 0; k <= static_cast<std::size_t>(config); ++k) l2 += (x1[k] - x0[k]) * (x1[k] - x0[k]);
  const double length = std::sqrt(l2);
  const std::span<const double> row = args.material->point_slice(cell.cell(), 0);
  // Position 0 is the density, so the section starts at 1: at(0) is E.
  const auto at = [&](std::size_t k) { return row[args.material_indices[1 + k]]; };
  // Seven is the density plus the six values of a 3-D section; the shorter list gives five. In
  // that case phi[1] is left as the caller set it, at zero.
  if (args.material_indices.size() == 7) {  // E, I_y, I_z, G, A_sy, A_sz
    // Each plane pairs its own inertia and shear area: I_z, at(2), with A_sy, at(4), for (v, θz),
    // then I_y, at(1), with A_sz, at(5), for (w, θy).
    phi[0] = shear_ratio(at(0) * at(2), at(3) * at(4), length);
    phi[1] = shear_ratio(at(0) * at(1), at(3) * at(5), length);
  } else {  // E, I, G, A_s
    phi[0] = shear_ratio(at(0) * at(1), at(2) * at(3), length);
  }
}

}  // namespace

void Flux::external_force_element(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.material != nullptr && !args.material_indices.empty(), "Flux: external forces without a density");
  const CellGeometry& cell = args.cells[0];
  const std::size_t n = cell.nodes_per_cell();
  // The density is first because `material_components` lists it before the section.
  const std::uint32_t p = args.material_indices[0];
  if (beam_) {
    const std::size_t n_g = cell.n_gauss();
    // The two arrays below have a fixed size, so a space with more Gauss points is refused before
    // they are written.
    if (n_g > kBeamLoadPoints) {
      fail("Flux: a beam load reads its density at up to " + std::to_string(kBeamLoadPoints) +
           " Gauss points per cell, this " + (beam_->timoshenko ? "MODEL_EMBEDDED" : "HERMITE3") + " subspace has " +
           std::to_string(n_g));
    }
    double points[kBeamLoadPoints], values[kBeamLoadPoints];
    for (std::size_t g = 0; g < n_g; ++g) {
      // Maps the reference abscissa from [−1, 1] to [0, 1]: −1 gives 0, 0 gives 0.5 and 1 gives 1.
      points[g] = 0.5 * (cell.tables().xi[g][0] + 1.0);  // node 0 at −1
      values[g] = args.material->point_slice(cell.cell(), g)[p];
    }
    // Stays zero for HERMITE3, which means no shear deformation.
    double phi[2] = {};
    if (beam_->timoshenko) timoshenko_load_ratios(beam_->config, cell, args, phi);
    add_beam_load(beam_->config, beam_->row, cell.node_position(0), cell.node_position(1), phi,
                  std::span<const double>(points, n_g), std::span<const double>(values, n_g), out);
    // Leaves before the shape-value loop, which would add the same load a second time.
    return;
  }
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    // Weight times density at the point. A weight of 0.5 and a density of 4 give x = 2, and a node
    // with shape value 0.25 receives 0.5.
    const double x = cell.integration_weight(g) * args.material->point_slice(cell.cell(), g)[p];
    if (x == 0.0) continue;
    const std::vector<double>& shape = cell.tables().n[g];  // geometric: one value per node
    for (std::size_t a = 0; a < n; ++a) out[a] += shape[a] * x;
  }
}

// The rows listed here fix the layout of `out` in `external_force_element`: all the beam's rows on
// the beam path, a single value per node otherwise.
std::vector<BlockSpec> Flux::external_layouts() const {
  std::vector<std::string> rows = beam_ ? beam_dual_vars(beam_->config) : std::vector<std::string>{dual_};
  return {BlockSpec::single({fespace_}, std::move(rows), {}, support_, BlockSymmetry::none())};
}

// The density must stay first and the section must follow in the order of
// `timoshenko_load_section`, since the force integration reads both by position. HERMITE3 loads
// need the density alone.
std::vector<std::string> Flux::material_components() const {
  std::vector<std::string> names = flux_material_components(dual_);
  if (beam_ && beam_->timoshenko)
    for (std::string& name : timoshenko_load_section(beam_->config)) names.push_back(std::move(name));
  return names;
}

std::string Flux::describe() const { return describe_flux(category(), fespace_.read()->cell_count(), dual_); }

ElementKernel Flux::element_kernel(BlockKind kind, const SubElementField& material,
                                   const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

}  // namespace pym

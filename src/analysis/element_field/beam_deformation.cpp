/*
 * Computes beam section strains at Gauss points by multiplying a strain matrix with the nodal
 * displacements and rotations of each two-node cell. For each sub-space it finds the material
 * zone, checks dimension, cell type and field components, and reduces the section data to two
 * shear flexibilities per cell. A closure then combines these with the cell length to get Φ and
 * evaluates the strain matrix at every Gauss point. The configuration chosen from the space
 * dimension fixes which names are read and how many strains come out.
 */
#include "analysis/element_field/beam_deformation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/beam.hpp"
#include "models/beam/interpolation.hpp"
#include "models/beam/section.hpp"
#include "models/drivers.hpp"
#include "models/model.hpp"
#include "models/non_finite.hpp"
#include "models/parameter_check.hpp"

namespace pym {
namespace {

constexpr const char* kPrefix = "beam_deformation: ";

// Gives the position of the first match, or nothing, so callers can tell optional components from
// required ones.
std::optional<std::uint32_t> find(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - names.begin());
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
  return s;
}

// EI/(G·A_s) of each plane of every cell (0 where the plane is Euler-Bernoulli): Φ = 12·c/L². A value
// refused in one cell of a zone that varies names that cell of `space`.
std::vector<double> flexibility_per_cell(const SubElementField& zone, const SubSpaceHandle& space,
                                         BeamConfiguration config) {
  const std::vector<std::string> names = zone.components();
  const auto e = find(names, "E");
  if (!e) fail(std::string(kPrefix) + "the material carries no `E`");
  const bool space_frame = config == BeamConfiguration::Frame3D;
  // Names differ between one bending plane and two. Below 3-D the second entries are never read,
  // since `planes` is then 1.
  const char* inertia[2] = {space_frame ? "I_z" : "I", "I_y"};
  const char* area[2] = {space_frame ? "A_sy" : "A_s", "A_sz"};
  const std::size_t planes = space_frame ? 2 : 1;
  std::uint32_t i_at[2] = {0, 0};
  std::optional<std::uint32_t> as_at[2];
  for (std::size_t p = 0; p < planes; ++p) {
    const auto i = find(names, inertia[p]);
    // The inertia is required even for a plane with no shear data, although its value is then not
    // used.
    if (!i) fail(std::string(kPrefix) + "the material carries no `" + inertia[p] + "`");
    i_at[p] = *i;
    as_at[p] = find(names, area[p]);
  }
  const auto g = find(names, "G");
  const std::size_t cells = zone.cell_count();
  // The stride is two for every configuration, so the closure can index 2·c + p without knowing
  // the number of planes. Slots that are not filled keep 0, which makes Φ zero.
  std::vector<double> out(2 * cells, 0.0);
  const ParameterOwner owner{{}, "beam_deformation"};
  auto positive = [&](std::string_view name, double v) {
    return checked_parameter(owner, name, v, ParameterRange::Positive);
  };
  // The components the shear-flexible planes read, each held by the whole cell.
  std::vector<std::uint32_t> read;
  // A plane counts as shear-flexible only if both G and its own shear area are present. In 3-D one
  // plane may be flexible while the other is not.
  for (std::size_t p = 0; p < planes; ++p)
    if (g && as_at[p]) read.insert(read.end(), {*e, *g, i_at[p], *as_at[p]});
  for (std::size_t c = 0; c < cells; ++c) {
    const auto row = held_in_cell(zone, c, {read}, "beam_deformation", [&] { return cell_nodes_text(space, c); });
    try {
      for (std::size_t p = 0; p < planes; ++p) {
        if (!g || !as_at[p]) continue;
        const double young = positive("E", row[*e]), inertia_p = positive(inertia[p], row[i_at[p]]);
        const double shear = positive("G", row[*g]), area_p = positive(area[p], row[*as_at[p]]);
        // With E = 200, I = 3, G = 80 and A_s = 2 this gives 600 / 160 = 3.75; a cell of length 3
        // then has Φ = 12·3.75 / 9 = 5. All four factors have been checked as positive, the
        // divisor's included.
        out[2 * c + p] = young * inertia_p / (shear * area_p);
      }
    } catch (const ParameterRefusal& refusal) {
      fail_parameter_at(refusal, "beam_deformation", &zone, cell_nodes_text(space, c));
    }
  }
  return out;
}

}  // namespace

ElementField beam_deformation(const NodeField& field, const FiniteElementSpace& space, const ElementField& material) {
  const std::vector<std::string> names = field.components();
  std::vector<SubElementFieldHandle> zones;
  for (std::size_t i = 0; i < space.size(); ++i) {
    const SubSpaceHandle& s = space.subs()[i];
    const SubElementFieldHandle zone =
        explained_zone([&] { return material.sub_for_fespace(s); }, "beam_deformation", sub_space_reader(i), "material",
                       s, {}, material, "Build it with material_field on the beam model over `fespace`");
    std::size_t dim = 0, npc = 0;
    {
      auto r = s.read();
      dim = r->space_dim();
      npc = r->nodes_per_cell();
    }
    // Has to precede the cast below, which would turn another dimension into a value outside the
    // enumeration.
    if (dim < 1 || dim > 3)
      fail(std::string(kPrefix) + "a beam lives in a 1-, 2- or 3-D configuration, got " + std::to_string(dim) + "-D");
    if (npc != 2) fail(std::string(kPrefix) + "a beam must be SEG2 (2 nodes/cell), got " + std::to_string(npc));
    // Relies on the enumerators being numbered from 0 in order of dimension, with Frame3D at 2.
    const auto config = static_cast<BeamConfiguration>(dim - 1);
    const std::vector<std::string> gathered = beam_primal_vars(config);
    // The gathered names also set the order of the nodal values the closure receives, so all must
    // be present in the field.
    for (const std::string& c : gathered)
      if (!find(names, c))
        fail(std::string(kPrefix) + "the field must carry a '" + c + "' component (has: [" + joined(names) + "])");
    const std::vector<double> flex = flexibility_per_cell(*zone.read(), s, config);
    const std::size_t k = gathered.size(), n_out = beam_strain_count(config);
    // `flex` is captured by reference; it stays valid because the closure is used within this
    // iteration.
    auto closure = [&flex, config, k, n_out](const CellGeometry& cell, std::span<const double> values,
                                             std::span<double> chunk) {
      const auto x0 = cell.node_position(0), x1 = cell.node_position(1);
      double l2 = 0.0;
      for (std::size_t i = 0; i < x0.size(); ++i) l2 += (x1[i] - x0[i]) * (x1[i] - x0[i]);
      // Written as a negated comparison so that a NaN length is refused too. This also protects
      // the divisions by l2 below.
      if (!(std::sqrt(l2) > kZeroLength))
        fail(std::string(kPrefix) + cell.cell_text() + " has zero length");
      const double phi[2] = {12.0 * flex[2 * cell.cell()] / l2, 12.0 * flex[2 * cell.cell() + 1] / l2};
      for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
        // Maps the reference coordinate from [-1, 1] to [0, 1], as the strain matrix expects: -0.5
        // becomes 0.25.
        const double xi = (cell.tables().xi[g][0] + 1.0) * 0.5;
        const BeamStrainMatrix b = beam_strain_matrix(config, x0, x1, phi, xi);
        for (std::size_t r = 0; r < n_out; ++r) {
          double v = 0.0;
          // Rows of the matrix are 12 entries apart in every configuration, but only the first 2·k
          // belong to the two nodes' values.
          for (std::size_t j = 0; j < 2 * k; ++j) v += b[r * 12 + j] * values[j];
          chunk[g * n_out + r] = v;
        }
      }
    };
    zones.push_back(SubElementFieldHandle::make(
        nodal_pointwise(s, field, gathered, beam_strain_names(config), closure, "beam_deformation")));
  }
  return ElementField::from_subs(std::move(zones));
}

}  // namespace pym

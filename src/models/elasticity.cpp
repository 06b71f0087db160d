// Elasticity: the linear elastic solid.
#include "models/elasticity.hpp"

#include <array>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/continuum/internal_forces.hpp"
#include "models/continuum/voigt.hpp"
#include "models/drivers.hpp"
#include "models/symmetry.hpp"
#include "models/tensor.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

extern constinit const PhysicsKind kElasticityKind{PhysicsKind::Table{
    .name = "Elasticity",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum},
    .computed_blocks = true,
    .optional_material = kContinuumOptionalMaterial,
    .variables = continuum_variables,
    .states = [](const NameContext& c) { return continuum_state_components(c.dim, c.axisymmetric); },
}};

namespace {

class ElasticityRecord final : public ContinuumSolid {
 public:
  explicit ElasticityRecord(Continuum c) : ContinuumSolid(kElasticityKind, std::move(c)) {}

  // Casts back the byte that `elasticity_sub_model` stored. The cast checks nothing, so a record
  // built elsewhere must already hold a valid symmetry value.
  MaterialSymmetry symmetry() const { return static_cast<MaterialSymmetry>(continuum().physics_byte); }

  std::string describe() const override {
    const std::string_view details[] = {kinematics_text(continuum().kinematics), symmetry_text(symmetry())};
    return describe_with(details);
  }

  std::vector<std::string> material_components() const override {
    return elastic_material_components(symmetry(), continuum().space_dim);
  }

  // D at every Gauss point, made again only where the material changes from one point to the next.
  void element_matrix(const ElementArgs& args, std::span<double> out) const override {
    const CellGeometry& cell = args.cells[0];
    const Kinematics kinematics = continuum().kinematics;
    // Rows are stored with a stride of 6 whatever the number of strain rows. The array lives
    // outside both callbacks: the first fills it, the second reads it at each point, so it carries
    // over between points that share a material.
    std::array<double, 36> d;
    CellMaterial(args).for_each_point(
        cell.n_gauss(), [&](std::span<const double> values) { stiffness_at(values, args.kernel.material, d); },
        [&](std::size_t g) { add_stiffness_at_point(cell, g, kinematics, d, out); });
  }

  // The stiffness: the tangent of a linear law at any strain.
  void element_tangent(const ElementArgs& args, std::span<double> out) const override { element_matrix(args, out); }

  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override {
    return solid_point_kernel({}, deformation, previous_state, material);
  }

  // Copies the leading n × n corner of the 6-stride array into a packed n × n output and returns
  // n. With n = 3, entry (1, 2) is read at d[8] and written at out[5].
  std::size_t tangent_point(const PointArgs& args, std::span<double> out) const override {
    std::array<double, 36> d;
    const std::size_t n = stiffness_at(args.material, args.kernel.material, d);
    PYM_ASSERT(out.size() >= n * n, "Elasticity::tangent_point: output shorter than n × n");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) out[i * n + j] = d[i * 6 + j];
    return n;
  }

  // Computes the stress as D times the engineering strain over the n rows of the kinematics, then
  // adds the part due to a held out-of-plane strain, which those n rows do not carry.
  void integrate_point(const PointArgs& args, std::span<double> out) const override {
    const Continuum& c = continuum();
    const std::size_t n = strain_row_count(c.space_dim, c.kinematics);
    const std::array<double, 6> eps =
        engineering_strain(args.deformation, args.kernel.deformation, n, c.space_dim, c.kinematics);
    std::array<double, 36> d;
    stiffness_at(args.material, args.kernel.material, d);
    PYM_ASSERT(out.size() >= n, "Elasticity::integrate_point: output shorter than the stress count");
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += d[i * 6 + j] * eps[j];
      out[i] = s;
    }
    const double zz = held_out_of_plane_strain(args);
    // Without a held strain the product above is the whole stress and the second stiffness is not
    // built. Past this line n must not exceed 3, the length of `kRows`.
    if (zz == 0.0) return;
    // The zz column of the stiffness with the zz row (rows xx, yy, zz, xy) gives the in-plane
    // stresses of the held out-of-plane strain.
    std::array<double, 36> full;
    // Axisymmetric kinematics is asked for whatever the record's own, because its matrix has the
    // zz row and column. Column 2 is zz and xy moves to row 3, so the third stress takes full[3 *
    // 6 + 2] = full[20] times zz.
    elastic_stiffness(args.material, args.kernel.material, symmetry(), Kinematics::Axisymmetric, c.space_dim, full);
    constexpr std::size_t kRows[] = {0, 1, 3};
    for (std::size_t i = 0; i < n; ++i) out[i] += full[kRows[i] * 6 + 2] * zz;
  }

 private:
  // The element matrix, the point tangent and the point stress all get D here, so one symmetry,
  // kinematics and dimension serve the three. Returns the number of rows filled, which
  // `tangent_point` uses as its n.
  std::size_t stiffness_at(std::span<const double> values, std::span<const std::uint32_t> positions,
                           std::array<double, 36>& d) const {
    const Continuum& c = continuum();
    return elastic_stiffness(values, positions, symmetry(), c.kinematics, c.space_dim, d);
  }
};

}  // namespace

SubModelHandle elasticity_sub_model(const SubSpaceHandle& space, Kinematics kinematics, MaterialSymmetry symmetry) {
  return SubModel::make<ElasticityRecord>(
      continuum_sub_model(space, kinematics, "Elasticity", static_cast<std::uint8_t>(symmetry)));
}

SubModelHandle elasticity_from_record(Continuum record) { return SubModel::make<ElasticityRecord>(std::move(record)); }

}  // namespace pym

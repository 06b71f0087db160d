// Material records, one-cell spaces and a one-cell plasticity sub-model for the law tests.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "models/continuum/continuum.hpp"
#include "models/drivers.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"
#include "analysis/node_field/gradient.hpp"

namespace plasticity_fixtures {

using namespace pym;
using namespace model_fixtures;
using assembly_kernels::uniform_material;

// Unscoped on purpose of use: an enumerator converts implicitly to the std::uint8_t that OneCell
// takes and hands to plasticity_law, so the numbers must agree with the codes expected there.
enum Law : std::uint8_t {
  kPerfect = 0,
  kIsotropic = 1,
  kDruckerPrager = 2,
  kOttosen = 3,
  kNorton = 4,
  kBlackburn = 5,
  kLemaitre = 6,
  kChaboche = 7,
  kLemaitreChaboche = 8,
  kGurson = 9
};

// A material record over owned values: E, ν, then the law's constants in its order.
struct Material {
  std::vector<double> values;
  std::vector<std::uint32_t> required;
  // Both optional constants are marked absent, so a law sees only the required ones.
  std::vector<std::uint32_t> optional = {kAbsentComponent, kAbsentComponent};

  // Each constant is required at its own position: {208, 0.3, 0.1, 20} gives required = {0, 1, 2,
  // 3}. The loop reads the member values, because v has already been moved from.
  explicit Material(std::vector<double> v) : values(std::move(v)) {
    for (std::uint32_t i = 0; i < values.size(); ++i) required.push_back(i);
  }
  LawMaterial view() const { return LawMaterial::of(values, required, optional); }
};

// E, ν from λ = 120, μ = 80.
inline constexpr double kE = 208.0, kNu = 0.3, kLambda = 120.0, kMu = 80.0;

// Carries the result of one point update into the next, so a test can follow a path of several
// steps.
struct History {
  LawState state;
  // Storage behind state.internal. The span points into this very object, so a copied History
  // still refers to the array of its source until take() runs on the copy.
  std::array<double, kMaxInternal> internal{};
  std::size_t n_internal = 0;

  void take(const PointUpdate& u) {
    state.strain = u.strain;
    state.stress = u.update.stress;
    state.plastic_strain = u.update.plastic_strain;
    state.p = u.update.p;
    // The values are copied before the span is set on them, so the state doesn't depend on u
    // staying alive.
    internal = u.update.internal;
    n_internal = u.update.internal_count;
    state.internal = std::span<const double>(internal.data(), n_internal);
  }
};

inline SubSpaceHandle quad(bool axisymmetric = false) {
  // A unit square from x = 1 to x = 2, its corners in counterclockwise order. In the axisymmetric
  // case x is the radius, so the cell stays clear of the axis.
  const std::vector<double> xy = {1, 0, 2, 0, 2, 1, 1, 1};
  CoordsHandle c;
  if (axisymmetric) {
    c = CoordsHandle::make(Coords::axisymmetric());
    // This write access ends with the branch, before submesh uses the same coordinates.
    auto w = c.write();
    const auto r = w->add_nodes(xy);
    Ids ids;
    // The range excludes its end: four nodes give first to first + 3.
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  } else {
    c = registry(2, xy);
  }
  return space_on(submesh(c, ElementType::QUA4, {0, 1, 2, 3}));
}

// A unit cube: the four corners at z = 0 counterclockwise, then the four above them at z = 1.
inline SubSpaceHandle hex() {
  return space_on(submesh(registry(3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1}),
                          ElementType::HEX8, {0, 1, 2, 3, 4, 5, 6, 7}));
}

// Every kinematics other than Full3D shares the quadrilateral; only the coordinates differ for the
// axisymmetric one.
inline SubSpaceHandle space_for(Kinematics k) {
  if (k == Kinematics::Full3D) return hex();
  return quad(k == Kinematics::Axisymmetric);
}

// f(cells) on the geometry of a space's cells, under its locks.
template <class F>
void with_cells(const SubSpaceHandle& space, F&& f) {
  // Declared first so that it is destroyed last, after the side and the geometries collected under
  // the locks.
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "share");
  std::vector<CellGeometry> cells;
  side.geometries(0, cells);
  // The span covers a local vector, so f must not keep it after returning.
  f(std::span<const CellGeometry>(cells));
}

// One cell of a plasticity sub-model (a QUA4 in 2-D, a HEX8 in 3-D): internal forces and
// tangent at nodal displacements from a zero state, over a step dt. By default plane strain with
// hardening.
struct OneCell {
  Kinematics kinematics = Kinematics::PlaneStrain;
  double dt = 0.0;
  // Members are initialised in declaration order and each of the next three needs earlier ones:
  // sub and mat need the space, prev needs sub and mat. Keep this order.
  SubSpaceHandle space;
  SubModelHandle sub;
  SubElementFieldHandle mat;
  SubElementFieldHandle prev;
  // Nodes times components: 8 × 3 = 24 for the hexahedron, 4 × 2 = 8 for the quadrilateral.
  std::size_t dofs = 0;

  // Names and values pair up by position, so the defaults give sigma_y = 0.1 and H = 20. Another
  // law needs its own names and values passed along with its code.
  OneCell(Kinematics k = Kinematics::PlaneStrain, std::uint8_t law = kIsotropic,
          const Names& names = {"E", "nu", "sigma_y", "H"}, const std::vector<double>& values = {kE, kNu, 0.1, 20.0},
          double step = 0.0)
      : kinematics(k),
        dt(step),
        space(space_for(k)),
        sub(plasticity_sub_model(space, k, plasticity_law(law))),
        mat(uniform_material(space, names, values)),
        prev(SubElementFieldHandle::make(sub.read()->initial_state(mat))),
        dofs(k == Kinematics::Full3D ? 24 : 8) {}

  SubElementFieldHandle deformation_of(const std::vector<double>& u) const {
    static const char* const axes[] = {"u_x", "u_y", "u_z"};
    const std::uint32_t dim = kinematics == Kinematics::Full3D ? 3 : 2;
    std::vector<std::pair<std::uint32_t, std::string>> names;
    // Displacements are ordered node by node, component c of node n at u[dim * n + c]. In 2-D,
    // u[5] is u_y of node 2.
    for (std::uint32_t n = 0; n < dofs / dim; ++n)
      for (std::uint32_t c = 0; c < dim; ++c) names.emplace_back(n, axes[c]);
    const SubMeshHandle cells = space.read()->submesh();
    const CoordsHandle coords = cells.read()->coords();
    const NodeField field = NodeField::from_dof_values(coords, names, u);
    return deformation(field, FiniteElementSpace({space})).sub_for_fespace(space);
  }

  template <class F>
  void with_cell(F&& f) const {
    with_cells(space, f);
  }

  // Integrates from prev, which no method here updates, so calls are independent of each other and
  // don't build up a loading history.
  SubElementField state(const std::vector<double>& u) const {
    return sub.read()->integrate_behavior(deformation_of(u), prev, mat, dt);
  }

  std::vector<double> forces(const std::vector<double>& u) const {
    const SubElementField s = state(u);
    // Maps the record's state components, by name, to their positions in s, so the two orders need
    // not agree.
    const std::vector<std::uint32_t> idx =
        resolve_components(sub.read()->record().state_components(), s.components(), "state");
    std::vector<double> out(dofs, 0.0);
    auto r = sub.read();  // the sub-model's lock before the geometry's
    with_cell([&](std::span<const CellGeometry> cells) {
      r->record().internal_forces(ForceArgs{cells, &s, idx, nullptr, {}}, out);
    });
    return out;
  }

  // Works from the deformation, the initial state and dt directly, so neither state() nor forces()
  // has to be called first. The result is a flat array of dofs × dofs entries, 64 in 2-D and 576
  // in 3-D.
  std::vector<double> tangent(const std::vector<double>& u) const {
    const SubElementFieldHandle def = deformation_of(u);
    // Held to the end of the method, because p and b are references reached through it.
    auto r = sub.read();
    const Physics& p = r->record();
    const Behavior& b = *p.behavior();
    const PointKernel pk = b.point_kernel(def.unlocked(), prev.unlocked(), mat.unlocked());
    const ElementKernel ek = b.element_kernel(BlockKind::Tangent, mat.unlocked(), nullptr);
    const BlockInputs in = BlockInputs::tangent(def.unlocked(), prev.unlocked(), pk, dt);
    std::vector<double> out(dofs * dofs, 0.0);
    with_cell([&](std::span<const CellGeometry> cells) {
      p.element_block(BlockKind::Tangent, ElementArgs{cells, mat.unlocked(), ek, in}, out);
    });
    return out;
  }
};

}  // namespace plasticity_fixtures

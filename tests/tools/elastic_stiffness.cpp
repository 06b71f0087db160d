// Assembles the Elasticity stiffness of a small mesh for the Python tests that compare it with
// scikit-fem. Reads from standard input:
//   TYPE KINEMATICS E NU CORNERS CELLS   (TYPE an element kind name, KINEMATICS 0..3)
//   CORNERS lines of 3 coordinates (the third ignored in 2-D)
//   CELLS lines of the corner indices of each cell, in the linear kind's node order
// Every cell gets the nodes of TYPE by the linear map of its corners (shared between cells by
// position). Prints "node i x y z" for every node, then "k rnode rcomp cnode ccomp value" for
// every stored entry.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "models/elasticity.hpp"
#include "models/symmetry.hpp"
#include "analysis/scatter.hpp"

using namespace pym;

int main() {
  std::string name;
  int kin = 0;
  double e = 0.0, nu = 0.0;
  std::size_t n_corners = 0, n_cells = 0;
  std::cin >> name >> kin >> e >> nu >> n_corners >> n_cells;
  std::optional<ElementType> type;
  for (int t = 0; t < kElementTypeCount; ++t)
    if (element_type_name(static_cast<ElementType>(t)) == name) type = static_cast<ElementType>(t);
  if (!type || !std::cin) {
    std::fprintf(stderr, "elastic_stiffness: bad header\n");
    return 2;
  }
  const ElementKind& kind = element_kind(*type);
  const ElementKind& linear = element_kind(kind.linear_kind().value_or(*type));
  const std::size_t dim = kind.dimension();
  std::vector<std::array<double, 3>> corners(n_corners);
  for (auto& c : corners) std::cin >> c[0] >> c[1] >> c[2];
  std::map<std::array<long long, 3>, std::uint32_t> ids;
  std::vector<double> xyz;
  std::vector<std::uint32_t> conn;
  std::vector<double> n(linear.node_count());
  for (std::size_t c = 0; c < n_cells; ++c) {
    std::vector<std::size_t> v(linear.node_count());
    for (auto& i : v) std::cin >> i;
    for (std::size_t j = 0; j < kind.node_count(); ++j) {
      linear.shape_values_into(kind.reference_node(j), n);
      std::array<double, 3> x{};
      for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) x[k] += n[i] * corners[v[i]][k];
      const std::array<long long, 3> key = {std::llround(x[0] * 1e9), std::llround(x[1] * 1e9),
                                            std::llround(x[2] * 1e9)};
      auto [it, fresh] = ids.emplace(key, static_cast<std::uint32_t>(xyz.size() / dim));
      if (fresh) xyz.insert(xyz.end(), x.begin(), x.begin() + static_cast<long>(dim));
      conn.push_back(it->second);
    }
  }
  if (!std::cin) {
    std::fprintf(stderr, "elastic_stiffness: truncated input\n");
    return 2;
  }
  try {
    auto coords = CoordsHandle::make(Coords::create(static_cast<std::uint8_t>(dim)));
    coords.write()->add_nodes(xyz);
    auto cells = SubMeshHandle::make(SubMesh::from_connectivity(coords, *type, conn));
    auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(
        cells, kind.is_quadratic() ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1, Quadrature::GAUSS));
    const SubModelHandle sub =
        elasticity_sub_model(space, static_cast<Kinematics>(kin), MaterialSymmetry::Isotropic);
    const std::vector<double> values = {e, nu};
    auto material = SubElementFieldHandle::make(SubElementField::from_uniform_per_component(space, {"E", "nu"}, values));
    BlockSpec layout = *sub.read()->record().stiffness_layout();
    ComputedRecipe recipe;
    recipe.source = block_source(sub);
    recipe.fespaces = layout.fespaces;
    recipe.material = material;
    recipe.kind = BlockKind::Stiffness;
    SubMatrix block = SubMatrix::computed(layout.support, layout.support, layout.dual_vars, layout.primal_vars,
                                          layout.ordering, layout.symmetry, std::move(recipe));
    block.set_physics({PhysicsCategory::Mechanical});
    Matrix m;
    m.add_sub(SubMatrixHandle::make(std::move(block)));
    assemble(m);
    for (std::size_t i = 0; i < xyz.size() / dim; ++i) {
      std::printf("node %zu", i);
      for (std::size_t k = 0; k < 3; ++k) std::printf(" %.17g", k < dim ? xyz[i * dim + k] : 0.0);
      std::printf("\n");
    }
    const MatrixCsr& csr = *m.csr();
    const auto& names = *csr.names;
    for (std::size_t r = 0; r + 1 < csr.row_offsets->size(); ++r) {
      const DofKey rk = (*csr.row_dofs)[r];
      for (std::uint64_t k = (*csr.row_offsets)[r]; k < (*csr.row_offsets)[r + 1]; ++k) {
        const DofKey ck = (*csr.col_dofs)[(*csr.col_indices)[k]];
        std::printf("k %u %d %u %d %.17g\n", dof_node(rk), names[dof_var(rk)].back() - 'x', dof_node(ck),
                    names[dof_var(ck)].back() - 'x', csr.values[k]);
      }
    }
  } catch (const Error& err) {
    std::fprintf(stderr, "%s\n", err.display().c_str());
    return 1;
  }
  return 0;
}

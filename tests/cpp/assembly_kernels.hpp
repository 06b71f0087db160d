// Test physics with real element kernels, shared by the assembly tests and the assembly bench:
// P1 Laplace (∫ k ∇N_a·∇N_b) and small-strain isotropic elasticity in plane strain or 3-D
// (∫ λ ∂_i N_a ∂_j N_b + μ (∂_j N_a ∂_i N_b + δ_ij ∇N_a·∇N_b)). Never registered in the module.
#pragma once
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/matrix.hpp"
#include "models/cell_geometry.hpp"
#include "models/physics.hpp"
#include "models/physics_catalogue.hpp"
#include "models/sub_model.hpp"

namespace assembly_kernels {

using namespace pym;

// Each physics() override returns a span into one of these arrays, so they need static storage; a
// local array would leave the caller with a dangling view.
inline const std::array<PhysicsCategory, 1> kThermal = {PhysicsCategory::Thermal};
inline const std::array<PhysicsCategory, 1> kMechanical = {PhysicsCategory::Mechanical};

// The parts every kernel record shares: one space, one node support, a stiffness layout.
class KernelRecord : public Physics, public Domain {
 public:
  // The order of `material` matters: a kernel reads its parameters by position through
  // `a.kernel.material[i]`, so {"E", "nu"} makes slot 0 the modulus and slot 1 the ratio.
  KernelRecord(const PhysicsKind& kind, SubSpaceHandle space, SubMeshHandle support, std::vector<std::string> primals,
               std::vector<std::string> duals, std::vector<std::string> material, DofOrdering ordering)
      : Physics(kind),
        space_(std::move(space)),
        support_(std::move(support)),
        primals_(std::move(primals)),
        duals_(std::move(duals)),
        material_(std::move(material)),
        ordering_(ordering) {}

  std::vector<std::string> primal_vars() const override { return primals_; }
  std::vector<std::string> dual_vars() const override { return duals_; }
  // The record is its own domain, so the pointer is valid only while the record lives.
  const Domain* domain() const override { return this; }
  // Only the ordering is set on top of what `BlockSpec::single` gives; duals go in before primals,
  // as they do in stiffness_matrix.
  std::optional<BlockSpec> stiffness_layout() const override {
    BlockSpec s = BlockSpec::single({space_}, duals_, primals_, support_);
    s.ordering = ordering_;
    return s;
  }
  std::string describe() const override { return std::string(name()); }
  SubSpaceHandle fespace() const override { return space_; }
  std::vector<std::string> material_components() const override { return material_; }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override {
    return standard_element_kernel(*this, kind, material, state);
  }

 protected:
  SubSpaceHandle space_;
  SubMeshHandle support_;
  std::vector<std::string> primals_;
  std::vector<std::string> duals_;
  std::vector<std::string> material_;
  DofOrdering ordering_;
};

class Laplace final : public KernelRecord {
 public:
  Laplace(SubSpaceHandle space, SubMeshHandle support, DofOrdering ordering = DofOrdering::NodesThenVars)
      : KernelRecord(kHeatConductionKind, std::move(space), std::move(support), {"T"}, {"q"}, {"k"},
                     ordering) {}
  std::span<const PhysicsCategory> physics() const override { return kThermal; }

  // Needs `out` to hold n × n values, one unknown per node.
  void element_matrix(const ElementArgs& a, std::span<double> out) const override {
    const CellGeometry& cell = a.cells[0];
    const std::size_t n = cell.nodes_per_cell(), d = cell.dim();
    // Holds n · d values, node by node (`grad[p * d + l]` is axis l of node p), so a cell must not
    // have more than MAX_CELL_DOFS of them.
    double grad[MAX_CELL_DOFS];
    for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
      cell.shape_gradients(g, grad);
      // Conductivity is looked up at each Gauss point, so it may vary inside a cell. Folding it
      // into the weight leaves one scalar to pass on.
      const double wk = cell.integration_weight(g) * a.material.point_slice(cell.cell(), g)[a.kernel.material[0]];
      add_gradient_products(grad, n, d, wk, out.data());
    }
  }
};

class Elastic final : public KernelRecord {
 public:
  Elastic(SubSpaceHandle space, SubMeshHandle support, std::size_t dim,
          DofOrdering ordering = DofOrdering::NodesThenVars)
      : KernelRecord(kElasticityKind, std::move(space), std::move(support), vars("u_", dim),
                     vars("f_", dim), {"E", "nu"}, ordering) {}
  std::span<const PhysicsCategory> physics() const override { return kMechanical; }

  // Adds to `out` and never clears it, so the caller must pass zeros or a sum to continue. `out`
  // needs width × width values.
  void element_matrix(const ElementArgs& a, std::span<double> out) const override {
    const CellGeometry& cell = a.cells[0];
    const std::size_t n = cell.nodes_per_cell(), d = cell.dim(), width = n * d;
    double grad[MAX_CELL_DOFS];
    for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
      cell.shape_gradients(g, grad);
      const double w = cell.integration_weight(g);
      const auto m = a.material.point_slice(cell.cell(), g);
      const double e = m[a.kernel.material[0]], nu = m[a.kernel.material[1]];
      // Lamé parameters from E and nu. With E = 1 and nu = 0.25, lambda = 0.25 / (1.25 · 0.5) =
      // 0.4 and mu = 1 / 2.5 = 0.4. The divisor of lambda vanishes at nu = 0.5, so nu must stay
      // below that. Using this lambda unchanged in 2-D is what makes the case plane strain.
      const double lambda = e * nu / ((1.0 + nu) * (1.0 - 2.0 * nu)), mu = e / (2.0 * (1.0 + nu));
      for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q = 0; q < n; ++q) {
          double dot = 0.0;
          for (std::size_t l = 0; l < d; ++l) dot += grad[p * d + l] * grad[q * d + l];
          for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t j = 0; j < d; ++j) {
              // The mu term swaps i and j against the lambda term; that and the `dot` part below
              // come from the symmetric strain. In one dimension with unit gradients and lambda =
              // mu = 0.4 the sum is lambda + 2 mu = 1.2.
              double k = lambda * grad[p * d + i] * grad[q * d + j] + mu * grad[p * d + j] * grad[q * d + i];
              if (i == j) k += mu * dot;
              // Local unknowns run node by node with the axes inside, whatever `ordering_` says.
              // For a triangle in the plane (n = 3, d = 2, width 6), p = 1, i = 0, q = 2, j = 1
              // give row 2, column 5, slot 17.
              out[(p * d + i) * width + q * d + j] += w * k;
            }
          }
        }
      }
    }
  }

 private:
  // Appends an axis letter to the prefix: "u_" with dim 2 gives u_x and u_y. `dim` must not exceed
  // 3, the number of letters.
  static std::vector<std::string> vars(const char* prefix, std::size_t dim) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < dim; ++i) out.push_back(std::string(prefix) + "xyz"[i]);
    return out;
  }
};

// A one-block matrix holding the sub-model's stiffness (or block of `kind`) as a computed block
// over `material`.
inline Matrix stiffness_matrix(const SubModelHandle& sub, const SubElementFieldHandle& material,
                               BlockKind kind = BlockKind::Stiffness) {
  BlockSpec layout;
  std::vector<PhysicsCategory> tags;
  {
    auto s = sub.read();
    // The optional is dereferenced unchecked, so the sub-model's record must have a stiffness
    // layout. Layout and tags are copied out so that nothing points into the record once this
    // scope ends and `s` is gone.
    layout = *s->record().stiffness_layout();
    const auto p = s->record().physics();
    tags.assign(p.begin(), p.end());
  }
  ComputedRecipe recipe;
  recipe.source = block_source(sub);
  recipe.fespaces = layout.fespaces;
  recipe.material = material;
  // `kind` changes the recipe only. The block keeps the stiffness layout, so another kind must
  // have the same rows and columns.
  recipe.kind = kind;
  SubMatrix block = SubMatrix::computed(layout.support, layout.support, layout.dual_vars, layout.primal_vars,
                                        layout.ordering, layout.symmetry, std::move(recipe));
  // Tags go on before the block is moved into its handle below.
  block.set_physics(std::move(tags));
  Matrix m;
  m.add_sub(SubMatrixHandle::make(std::move(block)));
  return m;
}

// A material zone on `space` with uniform values.
inline SubElementFieldHandle uniform_material(const SubSpaceHandle& space, std::vector<std::string> names,
                                              std::vector<double> values) {
  return SubElementFieldHandle::make(SubElementField::from_uniform_per_component(space, std::move(names), values));
}

}  // namespace assembly_kernels

/*
 * Integrates the forces and matrices of one cell by summing Gauss-point contributions: the
 * CellGeometry supplies weights and shape data, index lists pick the stress or density out of
 * stored values, and the products are accumulated into `out`. The force and geometric kernels both
 * unpack the stress, run the gradient loops, then add a hoop term to the radial component of
 * axisymmetric cells. The stiffness routine handles a single point, so its caller runs the Gauss
 * loop and supplies D. Scratch arrays have a fixed size, which the assertions on MAX_CELL_DOFS
 * protect.
 */
#include "models/continuum/internal_forces.hpp"

#include <array>
#include <vector>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/voigt.hpp"
#include "models/drivers.hpp"
#include "models/parameter_check.hpp"

namespace pym {
namespace {

// σ as a symmetric d × d matrix from the upper triangle at `indices`; the hoop stress, when asked,
// from the next index.
struct PointStress {
  // Entries outside the leading d × d block stay zero.
  double s[3][3] = {};
  double hoop = 0.0;
};

PointStress unpack_stress(std::span<const double> values, std::span<const std::uint32_t> indices, std::size_t d,
                          bool hoop) {
  const std::size_t n_tensor = d * (d + 1) / 2;
  // The hoop stress needs one index beyond the triangle: an axisymmetric 2-D cell needs 3 + 1 = 4.
  PYM_ASSERT(d <= 3 && indices.size() >= n_tensor + (hoop ? 1 : 0),
             "continuum kernel: the state indices do not address the stress");
  PointStress p;
  std::size_t k = 0;
  // `k` advances only over the upper triangle and each value is mirrored. For d = 2, indices 0, 1,
  // 2 give xx, xy, yy, and the hoop index is 3. This is not the Voigt order xx, yy, xy, so the
  // index list has to carry the permutation.
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = i; j < d; ++j, ++k) p.s[i][j] = p.s[j][i] = values[indices[k]];
  if (hoop) p.hoop = values[indices[n_tensor]];
  return p;
}

// Adds w·ρ·N_a·N_b at point g on every component's diagonal; kept apart from the material reads
// so that its loops compile as tight as they would alone.
[[gnu::noinline]] void add_mass_at_point(const CellGeometry& cell, std::size_t g, double rho, std::span<double> out) {
  const std::size_t d = cell.dim(), npc = cell.nodes_per_cell(), width = npc * d;
  const std::vector<double>& n = cell.tables().n[g];
  const double w = cell.integration_weight(g);
  for (std::size_t a = 0; a < npc; ++a) {
    for (std::size_t b = 0; b < npc; ++b) {
      const double m = n[a] * n[b] * w * rho;
      // Only equal components couple. With d = 2 and four nodes (width 8), a = 1, b = 2, k = 1
      // lands in row 3, column 5, which is out[29].
      for (std::size_t k = 0; k < d; ++k) out[(d * a + k) * width + d * b + k] += m;
    }
  }
}

}  // namespace

void continuum_internal_forces(const ForceArgs& args, std::span<double> out) {
  PYM_ASSERT(!args.cells.empty() && args.state != nullptr, "continuum_internal_forces: no cell or no state");
  // Only the first cell of the arguments is used, and its own number selects the stress slice in
  // the state field.
  const CellGeometry& cell = args.cells[0];
  const SubElementField& state = *args.state;
  const std::size_t d = cell.dim(), npc = cell.nodes_per_cell();
  const bool hoop = cell.axisymmetric();
  PYM_ASSERT(out.size() >= npc * d && npc * d <= MAX_CELL_DOFS, "continuum_internal_forces: output too short");
  std::array<double, MAX_CELL_DOFS> grad{};
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    const PointStress p = unpack_stress(state.point_slice(cell.cell(), g), args.state_indices, d, hoop);
    for (std::size_t a = 0; a < npc; ++a) {
      for (std::size_t i = 0; i < d; ++i) {
        double f = 0.0;
        for (std::size_t j = 0; j < d; ++j) f += grad[a * d + j] * p.s[i][j];
        out[d * a + i] += w * f;
      }
    }
    // The gradient loop covers in-plane components only, so the hoop stress has to be added
    // separately.
    if (!hoop) continue;
    const HoopSample sample = cell.hoop_sample(g);
    // A radial displacement u of node a produces the hoop strain N_a·u/r, hence the division by r
    // and the absence of an axial term. With w = 2, N_a = 0.25, σ_θθ = 8 and r = 4 the added force
    // is 2 · 0.25 · 2 = 1.
    const double c = p.hoop / sample.radius;
    for (std::size_t a = 0; a < npc; ++a) out[d * a] += w * sample.shape_values[a] * c;
  }
}

// The default of the base physics (models/physics.hpp).
void Physics::internal_forces(const ForceArgs& args, std::span<double> out) const {
  continuum_internal_forces(args, out);
}

void element_mass(const ElementArgs& args, std::span<double> out) {
  const std::span<const std::uint32_t> optional_indices = args.kernel.optional_material;
  // The size test must come first, since a shorter list has no entry 1 to compare with the absent
  // marker.
  if (optional_indices.size() < 2 || optional_indices[1] == kAbsentComponent)
    fail("Continuum mass matrix: material component `rho` (density) is required");
  const CellGeometry& cell = args.cells[0];
  const std::size_t d = cell.dim(), npc = cell.nodes_per_cell(), width = npc * d;
  PYM_ASSERT(width <= MAX_CELL_DOFS && out.size() >= width * width, "element_mass: output too short");
  const CellMaterial material(args);
  double rho = 0.0;
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    // Density is read and checked anew at each point, so it may vary within the cell. Zero is
    // accepted and simply adds nothing. The value is copied into `rho` so that the mass loops run
    // outside the callback.
    material.read_point(g, [&](std::span<const double> v) {
      rho = checked_parameter(ParameterOwner{{}, "Continuum mass matrix"}, "rho", v[optional_indices[1]],
                              ParameterRange::NonNegative);
    });
    add_mass_at_point(cell, g, rho, out);
  }
}

void element_geometric(const CellGeometry& cell, const SubElementField& stress,
                       std::span<const std::uint32_t> state_indices, std::span<double> out) {
  const std::size_t d = cell.dim(), npc = cell.nodes_per_cell(), width = npc * d;
  PYM_ASSERT(width <= MAX_CELL_DOFS && out.size() >= width * width, "element_geometric: output too short");
  const bool hoop = cell.axisymmetric();
  std::array<double, MAX_CELL_DOFS> grad{};
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    cell.shape_gradients(g, grad);
    const double w = cell.integration_weight(g);
    const PointStress p = unpack_stress(stress.point_slice(cell.cell(), g), state_indices, d, hoop);
    // σ·∇N_b for every node, then ∇N_a·(σ∇N_b).
    std::array<double, MAX_CELL_DOFS> sg{};
    // The product σ∇N_b does not depend on a, so forming it once per node keeps the tensor product
    // out of the node-pair loop below.
    for (std::size_t b = 0; b < npc; ++b)
      for (std::size_t i = 0; i < d; ++i) {
        double v = 0.0;
        for (std::size_t j = 0; j < d; ++j) v += p.s[i][j] * grad[b * d + j];
        sg[b * d + i] = v;
      }
    for (std::size_t a = 0; a < npc; ++a) {
      for (std::size_t b = 0; b < npc; ++b) {
        double s = 0.0;
        for (std::size_t i = 0; i < d; ++i) s += grad[a * d + i] * sg[b * d + i];
        // The scalar `s` is the same for every displacement component, so it goes on the diagonal
        // of the (a, b) block and the other entries are untouched.
        for (std::size_t k = 0; k < d; ++k) out[(d * a + k) * width + d * b + k] += w * s;
      }
    }
    if (!hoop) continue;
    const HoopSample sample = cell.hoop_sample(g);
    // Each of the two hoop factors, N_a/r and N_b/r, brings one 1/r. For σ_θθ = 8 and r = 2, h is
    // 2.
    const double h = p.hoop / (sample.radius * sample.radius);
    const std::span<const double> n = sample.shape_values;
    for (std::size_t a = 0; a < npc; ++a)
      for (std::size_t b = 0; b < npc; ++b) out[(d * a) * width + d * b] += w * n[a] * h * n[b];
  }
}

void add_stiffness_at_point(const CellGeometry& cell, std::size_t g, Kinematics kinematics,
                            std::span<const double, 36> d, std::span<double> out) {
  const std::size_t dim = cell.dim(), npc = cell.nodes_per_cell(), width = npc * dim;
  PYM_ASSERT(width <= MAX_CELL_DOFS && out.size() >= width * width, "element stiffness: more than 96 columns");
  std::array<double, MAX_CELL_DOFS> grad{};
  cell.shape_gradients(g, grad);
  StrainRows b;
  HoopContext hoop;
  // Plane stress and plane strain take the same path here; their difference has to be in the D
  // passed by the caller. The frame comes from `kinematics`, not from cell.axisymmetric() as in
  // the other kernels.
  const bool axisymmetric = dim == 2 && kinematics == Kinematics::Axisymmetric;
  if (axisymmetric) {
    const HoopSample sample = cell.hoop_sample(g);
    hoop = HoopContext{sample.shape_values, sample.radius};
  }
  const std::size_t n = strain_displacement_rows(grad, npc, dim, axisymmetric ? &hoop : nullptr, b);
  const double w = cell.integration_weight(g);
  // w·D·B, n rows.
  StrainRows db;
  // `db` starts uninitialised, so each used row is cleared over `width` columns before
  // accumulation. Rows from n on and columns past `width` are never filled and must not be read.
  for (std::size_t r = 0; r < n; ++r) {
    double* row = db.data() + r * kStrainRowStride;
    for (std::size_t c = 0; c < width; ++c) row[c] = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      // The stride of D is 6 even when n is smaller: for n = 3, row 1, column 2 is d[8], not d[5].
      const double drk = w * d[r * 6 + k];
      // A zero in D would add nothing, so the whole pass over the columns is skipped.
      if (drk == 0.0) continue;
      const double* bk = b.data() + k * kStrainRowStride;
      for (std::size_t c = 0; c < width; ++c) row[c] += drk * bk[c];
    }
  }
  // Forms Bᵀ(w·D·B) over the full square without assuming symmetry, so an unsymmetric D gives the
  // matching unsymmetric matrix. Many entries of B are zero (in 3-D each column fills at most
  // three of six rows), which makes the skip below worthwhile.
  for (std::size_t i = 0; i < width; ++i) {
    double* oi = out.data() + i * width;
    for (std::size_t r = 0; r < n; ++r) {
      const double bri = b[r * kStrainRowStride + i];
      if (bri == 0.0) continue;
      const double* dbr = db.data() + r * kStrainRowStride;
      for (std::size_t j = 0; j < width; ++j) oi[j] += bri * dbr[j];
    }
  }
}

}  // namespace pym

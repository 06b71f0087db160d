// A simply supported square plate of DKT facets under a uniform pressure: stiffness assembly and
// the solve of the bending unknowns (w inside, r_x and r_y everywhere), at every thread. The mesh
// is n × n squares of side 1/n, each split along its rising diagonal into (v, v+1, v+n+2) and
// (v, v+n+2, v+n+1) with v = j·(n+1) + i, the triangulation bench_shell.py gives scikit-fem.
//
// bench_shell [N]     N squares per edge (default 128); prints "assemble <s>", "solve <s>",
//                     "unknowns <count>" and "centre <w·D/(q·a⁴)>" (E = 1, ν = 0.3, h = 0.01).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "base/error.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "models/shell/shell.hpp"
#include "analysis/scatter.hpp"
#include "analysis/solver/lu.hpp"

using namespace pym;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 128;
  const double e = 1.0, nu = 0.3, h = 0.01, d = e * h * h * h / (12 * (1 - nu * nu));
  try {
    const std::uint32_t row = static_cast<std::uint32_t>(n) + 1;
    std::vector<double> xyz;
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t i = 0; i <= n; ++i) xyz.insert(xyz.end(), {double(i) / n, double(j) / n, 0.0});
    std::vector<std::uint32_t> conn;
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t v = j * row + i;
        conn.insert(conn.end(), {v, v + 1, v + row + 1, v, v + row + 1, v + row});
      }
    auto coords = CoordsHandle::make(Coords::create(3));
    coords.write()->add_nodes(xyz);
    auto cells = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TRI3, conn));
    auto space =
        SubSpaceHandle::make(SubFiniteElementSpace::create(cells, Interpolation::LAGRANGE1, Quadrature::GAUSS));
    const SubModelHandle sub = shell(space, ShellModel::Kirchhoff);
    Matrix k = assembly_kernels::stiffness_matrix(sub, assembly_kernels::uniform_material(space, {"E", "nu", "h"}, {e, nu, h}));
    auto t0 = std::chrono::steady_clock::now();
    assemble(k);
    const double t_assemble = seconds_since(t0);

    // The bending unknowns and the load q = 1 lumped to the corners (a third of each triangle).
    t0 = std::chrono::steady_clock::now();
    const MatrixCsr& csr = *k.csr();
    const std::vector<std::string>& names = *csr.names;
    std::vector<std::size_t> touching(row * row, 0);
    for (const std::uint32_t c : conn) ++touching[c];
    // Rows carry the dual names, columns the primal ones: both map to (node, w | r_x | r_y).
    auto bending = [&](const std::string& var) -> int {
      if (var == "u_z" || var == "f_z") return 0;
      if (var == "r_x" || var == "m_x") return 1;
      if (var == "r_y" || var == "m_y") return 2;
      return -1;
    };
    std::vector<std::int64_t> index(3 * std::size_t{row} * row, -1);
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 0; r < csr.n_rows(); ++r) {
      const DofKey key = (*csr.row_dofs)[r];
      const std::uint32_t node = dof_node(key), i = node % row, j = node / row;
      const int kind = bending(names[dof_var(key)]);
      const bool edge = i == 0 || j == 0 || i == n || j == n;
      if (kind > 0 || (kind == 0 && !edge)) {
        index[3 * std::size_t{node} + kind] = static_cast<std::int64_t>(kept.size());
        kept.push_back(r);
      }
    }
    std::vector<std::int64_t> slot(csr.col_dofs->size(), -1);
    for (std::size_t c = 0; c < slot.size(); ++c) {
      const DofKey key = (*csr.col_dofs)[c];
      if (const int kind = bending(names[dof_var(key)]); kind >= 0) slot[c] = index[3 * std::size_t{dof_node(key)} + kind];
    }
    std::vector<std::uint64_t> offsets{0}, cols;
    std::vector<double> values, b(kept.size(), 0.0);
    for (const std::uint64_t r : kept) {
      for (std::uint64_t p = (*csr.row_offsets)[r]; p < (*csr.row_offsets)[r + 1]; ++p)
        if (const std::int64_t c = slot[(*csr.col_indices)[p]]; c >= 0) {
          cols.push_back(static_cast<std::uint64_t>(c));
          values.push_back(csr.values[p]);
        }
      offsets.push_back(cols.size());
      if (names[dof_var((*csr.row_dofs)[r])] == "f_z")
        b[static_cast<std::size_t>(slot[r])] = double(touching[dof_node((*csr.row_dofs)[r])]) * 0.5 / double(n * n) / 3.0;
    }
    const auto factors =
        factorize_csr(kept.size(), offsets, cols, values, true, {SolveMethod::Cholesky, false, Verbosity::Silent});
    const std::vector<double> x = solve_with_factors(*factors, b);
    const double t_solve = seconds_since(t0);
    const std::uint32_t centre = static_cast<std::uint32_t>((n / 2) * row + n / 2);
    double w = 0.0;
    for (std::size_t a = 0; a < kept.size(); ++a) {
      const DofKey key = (*csr.row_dofs)[kept[a]];
      if (dof_node(key) == centre && names[dof_var(key)] == "f_z") w = x[a];
    }
    std::printf("assemble %.6f\nsolve %.6f\nunknowns %zu\ncentre %.9f\n", t_assemble, t_solve, kept.size(), w * d);
  } catch (const Error& err) {
    std::fprintf(stderr, "%s\n", err.display().c_str());
    return 1;
  }
  return 0;
}

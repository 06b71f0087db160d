// Test meshes for the solid physics: distorted patches of every 2-D and 3-D element kind, and a
// small direct solve of an assembled stiffness with fixed degrees of freedom.
#pragma once
#include <Eigen/Dense>
#include <Eigen/SparseLU>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "assembly_kernels.hpp"
#include "atoms/element_kind/element_kind.hpp"
#include "model_fixtures.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "analysis/scatter.hpp"

namespace solid_meshes {

using namespace pym;
using model_fixtures::Ids;

using Lattice = std::array<int, 3>;

// A mesh on one Coords with its space and, per node id, its lattice point (cell size 2).
struct Patch {
  CoordsHandle coords;
  SubMeshHandle cells;
  SubSpaceHandle space;
  std::vector<Lattice> lattice;  // by node id
  std::vector<std::array<double, 3>> xyz;
  std::array<int, 3> extent{4, 4, 4};  // lattice points run 0..extent on each axis
  std::size_t dim = 2;

  bool interior(std::uint32_t node) const {
    for (std::size_t k = 0; k < dim; ++k)
      if (lattice[node][k] <= 0 || lattice[node][k] >= extent[k]) return false;
    return true;
  }
  bool at(std::uint32_t node, std::size_t axis, int value) const { return lattice[node][axis] == value; }
};

// The linear cells of one unit block (corners at lattice 0 and 2), as lattice vertices in the
// node order of the linear kind.
inline std::vector<std::vector<Lattice>> block_cells(ElementType linear) {
  const Lattice q[4] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  const Lattice h[8] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {0, 0, 2}, {2, 0, 2}, {2, 2, 2}, {0, 2, 2}};
  auto pick = [&](std::initializer_list<int> ids) {
    std::vector<Lattice> v;
    for (int i : ids) v.push_back(h[i]);
    return v;
  };
  switch (linear) {
    case ElementType::QUA4:
      return {{q[0], q[1], q[2], q[3]}};
    case ElementType::TRI3:
      return {{q[0], q[1], q[2]}, {q[0], q[2], q[3]}};
    case ElementType::HEX8:
      return {pick({0, 1, 2, 3, 4, 5, 6, 7})};
    case ElementType::TET4:
      return {pick({0, 1, 2, 6}), pick({0, 2, 3, 6}), pick({0, 3, 7, 6}),
              pick({0, 7, 4, 6}), pick({0, 4, 5, 6}), pick({0, 5, 1, 6})};
    case ElementType::PENTA6:
      return {pick({0, 1, 2, 4, 5, 6}), pick({0, 2, 3, 4, 6, 7})};
    case ElementType::PYRA5: {
      const int faces[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1}, {1, 5, 6, 2}, {2, 6, 7, 3}, {3, 7, 4, 0}};
      std::vector<std::vector<Lattice>> out;
      for (const auto& f : faces) {
        std::vector<Lattice> c = pick({f[0], f[1], f[2], f[3]});
        c.push_back({1, 1, 1});
        out.push_back(c);
      }
      return out;
    }
    default:
      return {};
  }
}

// A deterministic offset in [-1, 1) per lattice point and axis.
inline double jitter_of(const Lattice& p, std::size_t axis) {
  std::uint64_t h = 1469598103934665603ull;
  for (int v : p) h = (h ^ static_cast<std::uint64_t>(v + 17)) * 1099511628211ull;
  h = (h ^ (axis + 3)) * 1099511628211ull;
  h ^= h >> 29;
  return static_cast<double>(h % 2000) / 1000.0 - 1.0;
}

using Point = std::array<double, 3>;
using PointMap = std::function<Point(const Point&)>;

// Blocks of cells of `type`, n[k] along axis k over the lengths `size`, vertices moved by up to
// `jitter` and the other nodes placed by the linear map of the moved vertices; `shift` is added
// to x (the radius). With `map`, every node is placed at map(its unmoved position) instead.
struct Box {
  std::array<int, 3> n{2, 2, 2};
  Point size{2.0, 2.0, 2.0};
  double jitter = 0.1;
  double shift = 0.0;
  PointMap map;
};

inline Patch box(ElementType type, const Box& b, bool axisymmetric = false) {
  const std::array<int, 3> n = b.n;
  const double jitter = b.jitter, shift = b.shift;
  const ElementKind& kind = element_kind(type);
  const ElementType linear = kind.linear_kind().value_or(type);
  const ElementKind& lk = element_kind(linear);
  Patch p;
  p.dim = kind.dimension();
  for (std::size_t k = 0; k < 3; ++k) p.extent[k] = 2 * n[k];
  auto plain = [&](const Lattice& l) {
    Point x{};
    for (std::size_t k = 0; k < p.dim; ++k) x[k] = 0.5 * l[k] * b.size[k] / n[k];
    x[0] += shift;
    return x;
  };
  std::map<Lattice, std::uint32_t> ids;
  std::map<Lattice, std::array<double, 3>> vertex_pos;
  auto vertex = [&](const Lattice& l) {
    auto it = vertex_pos.find(l);
    if (it != vertex_pos.end()) return it->second;
    Point x = plain(l);
    for (std::size_t k = 0; k < p.dim; ++k) x[k] += jitter * jitter_of(l, k);
    vertex_pos[l] = x;
    return x;
  };
  Ids conn;
  std::vector<double> values(lk.node_count());
  const auto blocks = block_cells(linear);
  for (int bz = 0; bz < (p.dim == 3 ? n[2] : 1); ++bz)
    for (int by = 0; by < n[1]; ++by)
      for (int bx = 0; bx < n[0]; ++bx)
        for (const auto& cell : blocks) {
          std::vector<Lattice> v;
          for (Lattice l : cell) v.push_back({l[0] + 2 * bx, l[1] + 2 * by, l[2] + 2 * bz});
          for (std::size_t j = 0; j < kind.node_count(); ++j) {
            lk.shape_values_into(kind.reference_node(j), values);
            std::array<double, 3> lat{}, x{};
            for (std::size_t i = 0; i < v.size(); ++i) {
              const std::array<double, 3> xi = vertex(v[i]);
              for (std::size_t k = 0; k < 3; ++k) {
                lat[k] += values[i] * v[i][k];
                x[k] += values[i] * xi[k];
              }
            }
            const Lattice key = {int(std::lround(lat[0])), int(std::lround(lat[1])), int(std::lround(lat[2]))};
            auto [it, fresh] = ids.emplace(key, static_cast<std::uint32_t>(p.lattice.size()));
            if (fresh) {
              p.lattice.push_back(key);
              p.xyz.push_back(b.map ? b.map(plain(key)) : x);
            }
            conn.push_back(it->second);
          }
        }
  std::vector<double> flat;
  for (const auto& x : p.xyz) flat.insert(flat.end(), x.begin(), x.begin() + static_cast<long>(p.dim));
  if (axisymmetric) {
    p.coords = CoordsHandle::make(Coords::axisymmetric());
    auto w = p.coords.write();
    const auto r = w->add_nodes(flat);
    Ids all;
    for (std::uint32_t i = r.first; i < r.end; ++i) all.push_back(i);
    w->decref_all(all);
  } else {
    p.coords = model_fixtures::registry(static_cast<std::uint8_t>(p.dim), flat);
  }
  p.cells = model_fixtures::submesh(p.coords, type, std::move(conn));
  p.space = SubSpaceHandle::make(SubFiniteElementSpace::create(
      p.cells, kind.is_quadratic() ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1, Quadrature::GAUSS));
  return p;
}

// 2 × 2 (× 2) blocks of unit cells, distorted by `jitter`.
inline Patch patch(ElementType type, double jitter = 0.1, bool axisymmetric = false, double shift = 0.0) {
  Box b;
  b.jitter = jitter;
  b.shift = shift;
  return box(type, b, axisymmetric);
}

// A degree of freedom: node and component (0 = x …).
using Dof = std::pair<std::uint32_t, int>;

inline int component_of(const std::string& name) { return name.back() - 'x'; }

// The assembled matrix as a sparse matrix over its own DOF order, with that order.
struct Assembled {
  std::vector<Dof> dofs;
  std::map<Dof, Eigen::Index> index;
  Eigen::SparseMatrix<double> k;
};

inline Assembled assembled(const Matrix& m) {
  const MatrixCsr* csr = m.csr();
  Assembled a;
  const auto& names = *csr->names;
  auto at = [&](DofKey key) {
    const Dof d{dof_node(key), component_of(names[dof_var(key)])};
    auto [it, fresh] = a.index.emplace(d, static_cast<Eigen::Index>(a.dofs.size()));
    if (fresh) a.dofs.push_back(d);
    return it->second;
  };
  std::vector<Eigen::Triplet<double>> t;
  for (std::size_t r = 0; r + 1 < csr->row_offsets->size(); ++r) {
    const Eigen::Index i = at((*csr->row_dofs)[r]);
    for (std::uint64_t k = (*csr->row_offsets)[r]; k < (*csr->row_offsets)[r + 1]; ++k)
      t.emplace_back(i, at((*csr->col_dofs)[(*csr->col_indices)[k]]), csr->values[k]);
  }
  const auto n = static_cast<Eigen::Index>(a.dofs.size());
  a.k.resize(n, n);
  a.k.setFromTriplets(t.begin(), t.end());
  return a;
}

// The stiffness of a sub-model over a material, assembled.
inline Assembled stiffness(const SubModelHandle& sub, const SubElementFieldHandle& material,
                           BlockKind kind = BlockKind::Stiffness) {
  Matrix m = assembly_kernels::stiffness_matrix(sub, material, kind);
  assemble(m);
  return assembled(m);
}

// K u = f with the fixed values imposed: the full solution by DOF.
inline std::map<Dof, double> solve(const Assembled& a, const std::map<Dof, double>& fixed,
                                   const std::map<Dof, double>& loads) {
  const auto n = static_cast<Eigen::Index>(a.dofs.size());
  std::vector<Eigen::Index> free_of(static_cast<std::size_t>(n), -1);
  Eigen::Index nf = 0;
  Eigen::VectorXd ub = Eigen::VectorXd::Zero(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    auto it = fixed.find(a.dofs[static_cast<std::size_t>(i)]);
    if (it == fixed.end()) free_of[static_cast<std::size_t>(i)] = nf++;
    else ub[i] = it->second;
  }
  Eigen::VectorXd rhs = -(a.k * ub);
  Eigen::VectorXd f = Eigen::VectorXd::Zero(nf);
  std::vector<Eigen::Triplet<double>> t;
  for (int outer = 0; outer < a.k.outerSize(); ++outer)
    for (Eigen::SparseMatrix<double>::InnerIterator it(a.k, outer); it; ++it) {
      const Eigen::Index r = free_of[static_cast<std::size_t>(it.row())], c = free_of[static_cast<std::size_t>(it.col())];
      if (r >= 0 && c >= 0) t.emplace_back(r, c, it.value());
    }
  for (Eigen::Index i = 0; i < n; ++i)
    if (free_of[static_cast<std::size_t>(i)] >= 0) f[free_of[static_cast<std::size_t>(i)]] = rhs[i];
  for (const auto& [d, v] : loads) {
    const Eigen::Index i = free_of[static_cast<std::size_t>(a.index.at(d))];
    if (i >= 0) f[i] += v;
  }
  Eigen::SparseMatrix<double> kff(nf, nf);
  kff.setFromTriplets(t.begin(), t.end());
  Eigen::SparseLU<Eigen::SparseMatrix<double>> lu;
  lu.compute(kff);
  const Eigen::VectorXd x = lu.solve(f);
  std::map<Dof, double> out;
  for (Eigen::Index i = 0; i < n; ++i) {
    const Dof& d = a.dofs[static_cast<std::size_t>(i)];
    const Eigen::Index j = free_of[static_cast<std::size_t>(i)];
    out[d] = j >= 0 ? x[j] : ub[i];
  }
  return out;
}

// The element block of `kind` of the first cell of `space` (n × n values) with the given inputs,
// the kernel resolved as for a stiffness.
inline std::vector<double> element_block_of(const SubModelHandle& sub, const SubSpaceHandle& space,
                              const SubElementFieldHandle& mat, BlockKind kind, const BlockInputs& in,
                              std::size_t n) {
  auto r = sub.read();
  const Physics& p = r->record();
  const ElementKernel ek = p.domain()->element_kernel(BlockKind::Stiffness, mat.unlocked(), nullptr);
  std::vector<double> out(n * n, 0.0);
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "share");
  std::vector<CellGeometry> cells;
  side.geometries(0, cells);
  p.element_block(kind, ElementArgs{cells, mat.unlocked(), ek, in}, out);
  return out;
}

}  // namespace solid_meshes

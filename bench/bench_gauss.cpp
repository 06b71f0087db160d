// A 3-component node field on tetrahedra interpolated at the Gauss points and differentiated
// there, and its first component integrated, at 1 thread and at every thread.
//
// bench_gauss                 a unit cube of 6·40³ tetrahedra, timings only
// bench_gauss MESH [OUT]      the mesh of MESH (see tet_mesh.hpp); writes to OUT: u64 G, u64 m,
//                             N (G·m), dN/dξ (G·m·3), the node values (3 per node), the
//                             interpolated values (3 per point) and the gradients (9 per point)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "containers/node_field.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "models/drivers.hpp"
#include "models/point_closures.hpp"
#include "analysis/measure/integral.hpp"
#include "tet_mesh.hpp"

using namespace pym;

namespace {

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

template <class T>
void put(std::ofstream& out, std::span<const T> v) {
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(sizeof(T) * v.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bench::MeshData mesh = argc > 1 ? bench::read_mesh(argv[1]) : bench::unit_cube(40);
  auto coords = CoordsHandle::make(Coords::create(3));
  coords.write()->add_nodes(mesh.xyz);
  auto cells = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TET4, mesh.tets));
  auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(cells, Interpolation::LAGRANGE1, Quadrature::GAUSS));
  auto support = cells.read()->to_poi1();
  const std::vector<std::string> names = {"a", "b", "c"};
  SubNodeField zone = SubNodeField::create(support, names);
  {
    const auto nodes = zone.support_nodes();
    for (std::size_t r = 0; r < nodes.size(); ++r) {
      const double* x = &mesh.xyz[3 * nodes[r]];
      zone.set(r, 0, std::sin(x[0] + 2 * x[1]));
      zone.set(r, 1, x[0] * x[1] - x[2]);
      zone.set(r, 2, std::cos(3 * x[2]) + x[0]);
    }
  }
  const NodeField field = NodeField::from_sub(std::move(zone));
  const std::size_t n_cells = mesh.tets.size() / 4, n_gauss = space.read()->gauss_count();
  const std::vector<std::string> grads = {"a_x", "a_y", "a_z", "b_x", "b_y", "b_z", "c_x", "c_y", "c_z"};
  const SubSpaceHandle spaces[] = {space};
  const FiniteElementSpace fes = FiniteElementSpace::from_pair(space, space);

  std::printf("3-component field on %zu tetrahedra, %zu Gauss points each\n", n_cells, n_gauss);
  std::printf("%-15s%9s%12s%16s\n", "operation", "threads", "s", "points/s");
  std::vector<SubElementFieldHandle> interp;
  SubElementField grad = SubElementField::create(space, grads);
  for (const std::size_t threads : {std::size_t{1}, par::max_threads()}) {
    par::ThreadLimit limit(threads);
    // Refusing a (node, component) pair the field lacks, as interp_to_gauss does, and not; interleaved.
    double ti = 1e300, tr = 1e300;
    for (int round = 0; round < 3; ++round) {
      tr = std::min(tr, best_of(1, [&] { interp = nodal_pointwise(field, spaces, "interp_to_gauss"); }));
      ti = std::min(ti, best_of(1, [&] { interp = nodal_pointwise(field, spaces); }));
    }
    const double tg = best_of(3, [&] {
      grad = nodal_pointwise(space, field, names, grads, gradient_closure(3));
    });
    double total = 0.0;
    const double tint = best_of(3, [&] { total = integral(field, fes, "a"); });
    const double points = double(n_cells * n_gauss);
    std::printf("%-15s%9zu%12.4f%16.3e\n", "interpolation", threads, ti, points / ti);
    std::printf("%-15s%9zu%12.4f%16.3e  ratio %.3f\n", "  refusing", threads, tr, points / tr, tr / ti);
    std::printf("%-15s%9zu%12.4f%16.3e\n", "gradient", threads, tg, points / tg);
    std::printf("%-15s%9zu%12.4f%16.3e  %.17g\n", "integral", threads, tint, points / tint, total);
  }
  if (argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    auto s = space.read();
    const std::uint64_t head[2] = {n_gauss, s->nodes_per_cell()};
    put(out, std::span<const std::uint64_t>(head, 2));
    put(out, s->n_table());
    put(out, s->dn_table());
    put(out, field.subs()[0].read()->values());
    put(out, interp[0].read()->values());
    put(out, grad.values());
  }
  return 0;
}

// Contact and embedded constraints at scale: the records, their literal blocks and their relations
// for 10⁵ tied nodes (2-D, two components). Prints
// "contact <n> <build s> <blocks s> <relations s> <entries of C>" and the same line for "embedded";
// (blocks and relations: best of three); bench_ties.py compares the blocks with scipy.sparse building the same C and Cᵀ from COO arrays.
#include <chrono>
#include <iostream>
#include <vector>

#include "models/contact.hpp"
#include "models/embedded.hpp"
#include "models/model.hpp"
#include "models/truss.hpp"
#include "best_ms.hpp"

namespace {

using namespace pym;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The displacements u_x, u_y through a truss of one bar on the registry's first two nodes.
Model target(const CoordsHandle& c) {
  const auto bar = SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::SEG2, {0, 1}));
  Model m;
  m.add_sub(truss(SubSpaceHandle::make(SubFiniteElementSpace::create(bar, Interpolation::LAGRANGE1, Quadrature::GAUSS))));
  return m;
}

CoordsHandle registry(const std::vector<double>& xy) {
  auto h = CoordsHandle::make(Coords::create(2));
  auto w = h.write();
  const auto r = w->add_nodes(xy);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
  w->decref_all(ids);
  return h;
}

Mesh one(SubMesh&& s) { return Mesh::from_sub(std::move(s)); }

void report(const char* what, std::size_t n, const SubModelHandle& sub, double build) {
  std::vector<BlockPlan> plans;
  std::vector<ConstraintRelation> relations;
  const double blocks =
      best_ms(3, [&] { plans = sub.read()->record().build_blocks(BlockKind::Stiffness, std::nullopt); }) / 1e3;
  const double rel = best_ms(3, [&] { relations = sub.read()->record().constraint_model()->relations(); }) / 1e3;
  std::cout << what << " " << n << " " << build << " " << blocks << " " << rel << " "
            << plans[0].blocks[0].entry_count() << " (" << plans[0].blocks.size() << " blocks, " << relations.size()
            << " relations)\n";
}

// n slaves at y = 0.1 above a plane of n/2 segments on y = 0 running right to left.
void contact_bench(std::uint32_t n) {
  const std::uint32_t m = n / 2 + 1;
  std::vector<double> xy;
  for (std::uint32_t i = 0; i < n; ++i) xy.insert(xy.end(), {double(i), 0.1});
  for (std::uint32_t j = 0; j < m; ++j) xy.insert(xy.end(), {double(n) - 2.0 * j, 0.0});
  const CoordsHandle c = registry(xy);
  std::vector<std::uint32_t> slaves(n), facets;
  for (std::uint32_t i = 0; i < n; ++i) slaves[i] = i;
  for (std::uint32_t j = 0; j + 1 < m; ++j) facets.insert(facets.end(), {n + j, n + j + 1});
  const Mesh slave = one(SubMesh::poi1_from_ids(c, slaves));
  const Mesh master = one(SubMesh::from_connectivity(c, ElementType::SEG2, std::move(facets)));
  const Model t = target(c);
  const auto t0 = Clock::now();
  const SubModelHandle sub = contact(t, slave, master, {"u_x", "u_y"});
  report("contact", n, sub, since(t0));
}

// n immersed points inside a host grid of about n QUA4 cells.
void embedded_bench(std::uint32_t n) {
  std::uint32_t side = 1;
  while (side * side < n) ++side;
  std::vector<double> xy;
  for (std::uint32_t j = 0; j <= side; ++j)
    for (std::uint32_t i = 0; i <= side; ++i) xy.insert(xy.end(), {double(i), double(j)});
  const std::uint32_t first = static_cast<std::uint32_t>(xy.size() / 2);
  for (std::uint32_t k = 0; k < n; ++k) xy.insert(xy.end(), {(k % side) + 0.3, (k / side) + 0.6});
  const CoordsHandle c = registry(xy);
  std::vector<std::uint32_t> quads, immersed(n);
  for (std::uint32_t j = 0; j < side; ++j)
    for (std::uint32_t i = 0; i < side; ++i) {
      const std::uint32_t a = j * (side + 1) + i;
      quads.insert(quads.end(), {a, a + 1, a + side + 2, a + side + 1});
    }
  for (std::uint32_t k = 0; k < n; ++k) immersed[k] = first + k;
  const Mesh host = one(SubMesh::from_connectivity(c, ElementType::QUA4, std::move(quads)));
  const Mesh inside = one(SubMesh::poi1_from_ids(c, immersed));
  const Model t = target(c);
  const auto t0 = Clock::now();
  const SubModelHandle sub = embedded(t, inside, host, {"u_x", "u_y"}, 1e-6);
  report("embedded", n, sub, since(t0));
}

}  // namespace

int main() {
  contact_bench(100'000);
  embedded_bench(100'000);
}

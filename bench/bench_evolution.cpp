// Timings of evolution queries on a node-field curve of 100 samples of 10^6 values each
// (5 * 10^5 nodes, two components), at 1 thread and at every thread: interpolation between
// samples, and a transfer curve mapping one component of a 10^6-row zone.
//
// Sample k holds u = sin(0.001 i + 0.1 k), v = cos(0.002 i - 0.05 k) at node i, abscissa k^1.5;
// bench_evolution_vs_numpy.py builds the same data with numpy.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/parallel.hpp"
#include "containers/evolution.hpp"
#include "atoms/coords.hpp"

#include "best_ms.hpp"

int main() {
  using namespace pym;
  constexpr std::size_t kNodes = 500000;
  constexpr int kSteps = 100;

  auto coords = CoordsHandle::make(Coords::create(1));
  std::vector<double> x(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) x[i] = static_cast<double>(i);
  coords.write()->add_nodes(x);
  std::vector<std::uint32_t> ids(kNodes);
  for (std::uint32_t i = 0; i < kNodes; ++i) ids[i] = i;
  const auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));

  std::vector<SubEvolution::Sample> samples;
  for (int k = 0; k < kSteps; ++k) {
    SubNodeField z = SubNodeField::create(support, {"u", "v"});
    auto v = z.values_mut();
    for (std::size_t i = 0; i < kNodes; ++i) {
      v[2 * i] = std::sin(0.001 * i + 0.1 * k);
      v[2 * i + 1] = std::cos(0.002 * i - 0.05 * k);
    }
    samples.emplace_back(std::pow(k, 1.5), EvolutionValue(std::move(z)));
  }
  const SubEvolution curve = SubEvolution::create(std::move(samples), OutOfRange::Error);

  // A transfer curve over [-1, 1] and a 10^6-row zone to map through it.
  std::vector<SubEvolution::Sample> table;
  for (int k = 0; k <= 100; ++k) table.emplace_back(-1.0 + 0.02 * k, EvolutionValue(std::exp(-0.02 * k)));
  SubEvolution transfer = SubEvolution::create(std::move(table), OutOfRange::Clamp);
  transfer.set_abscissa_type("u");
  std::vector<std::uint32_t> many(2 * kNodes);
  std::vector<double> xx(kNodes);
  coords.write()->add_nodes(xx);
  for (std::uint32_t i = 0; i < 2 * kNodes; ++i) many[i] = i;
  SubNodeField rows = SubNodeField::create(SubMeshHandle::make(SubMesh::poi1_from_ids(coords, many)), {"u"});
  for (std::size_t i = 0; i < 2 * kNodes; ++i) rows.values_mut()[i] = std::sin(0.0007 * i);

  const double queries[] = {0.5, 17.25, 333.3, 980.0};  // between samples
  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t counts[2] = {1, all};
  double t[2][2] = {};
  double sink = 0.0;
  for (int c = 0; c < 2; ++c) {
    par::ThreadLimit limit(counts[c]);
    t[0][c] = best_ms(5, [&] {
      for (double q : queries) sink += std::get<SubNodeField>(curve.interpolate(q, std::nullopt)).values()[7];
    }) / std::size(queries);
    t[1][c] = best_ms(5, [&] { sink += transfer.map_node_field(rows, std::nullopt).values()[3]; });
  }
  std::printf("%zu values per sample, %d samples; times are the best of 5 runs\n", 2 * kNodes, kSteps);
  std::printf("%-32s %12s %12s\n", "operation", "1 thread", "threads");
  std::printf("%-32s %9.2f ms %9.2f ms\n", "interpolate (one query)", t[0][0], t[0][1]);
  std::printf("%-32s %9.2f ms %9.2f ms\n", "map 10^6 rows through a curve", t[1][0], t[1][1]);
  std::printf("(%zu threads; checksum %.17g)\n", all, sink);
  return 0;
}

// Timings of field reductions and masks over 10^7 values, at 1 thread and at every thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "containers/node_field.hpp"
#include "containers/submesh.hpp"
#include "coords.hpp"
#include "base/parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best of `repeats` runs, in milliseconds.
template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  using namespace pym;
  constexpr std::size_t kValues = 10000000;

  // One node per value on a 1-D registry, and two one-component zones on that support.
  auto coords = CoordsHandle::make(Coords::create(1));
  std::vector<double> x(kValues);
  for (std::size_t i = 0; i < kValues; ++i) x[i] = static_cast<double>(i);
  coords.write()->add_nodes(x);
  std::vector<std::uint32_t> ids(kValues);
  for (std::uint32_t i = 0; i < kValues; ++i) ids[i] = i;
  const auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));
  SubNodeField a = SubNodeField::create(support, {"u"});
  SubNodeField b = SubNodeField::create(support, {"u"});
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (auto& v : a.values_mut()) v = d(rng);
  for (auto& v : b.values_mut()) v = d(rng);
  const ValueBand band = ValueBand::from_bounds(-0.5, {}, 0.5, {});

  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::printf("%zu values; times are the best of 5 runs\n", kValues);
  std::printf("%-28s %12s %12s\n", "operation", "1 thread", "threads");
  struct Row {
    const char* name;
    double t[2];
  };
  std::vector<Row> rows = {{"sum (SubNodeField::sum)", {}}, {"dot (SubNodeField::dot)", {}},
                           {"xtx (SubNodeField::xtx)", {}}, {"masked copy (mask)", {}}};
  double sink = 0.0;
  const std::size_t counts[2] = {1, all};
  for (int k = 0; k < 2; ++k) {
    par::ThreadLimit limit(counts[k]);
    rows[0].t[k] = best_ms(5, [&] { sink += a.sum("u"); });
    rows[1].t[k] = best_ms(5, [&] { sink += SubNodeField::dot(a, b); });
    rows[2].t[k] = best_ms(5, [&] { sink += a.xtx(); });
    rows[3].t[k] = best_ms(5, [&] { sink += a.mask(band, std::nullopt).values()[0]; });
  }
  for (const auto& r : rows) std::printf("%-28s %9.2f ms %9.2f ms\n", r.name, r.t[0], r.t[1]);
  std::printf("(%zu threads; checksum %g)\n", all, sink);
  return 0;
}

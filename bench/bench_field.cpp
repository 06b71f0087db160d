// Timings of field operations over 10^7 values, at 1 thread and at every thread, beside the
// machine's copy bandwidth (a parallel memcpy of the same size). bench_field_vs_numpy.py runs it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/parallel.hpp"
#include "base/value_buffer.hpp"
#include "containers/node_field.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"

#include "best_ms.hpp"

namespace {

struct Add {
  double operator()(double a, double b) const { return a + b; }
};
struct Mul {
  double operator()(double a, double b) const { return a * b; }
};
struct Exp {
  double operator()(double v) const { return std::exp(v); }
};
struct Sqrt {
  double operator()(double v) const { return std::sqrt(v); }
};

}  // namespace

int main() {
  using namespace pym;
  constexpr std::size_t kValues = 10000000;

  // One node per value on a 1-D registry, and two one-component fields on that support.
  auto coords = CoordsHandle::make(Coords::create(1));
  std::vector<double> x(kValues);
  for (std::size_t i = 0; i < kValues; ++i) x[i] = static_cast<double>(i);
  coords.write()->add_nodes(x);
  std::vector<std::uint32_t> ids(kValues);
  for (std::uint32_t i = 0; i < kValues; ++i) ids[i] = i;
  const auto support = SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));
  NodeField a, b;
  a.add_sub(SubNodeFieldHandle::make(SubNodeField::create(support, {"u"})));
  b.add_sub(SubNodeFieldHandle::make(SubNodeField::create(support, {"u"})));
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> d(0.0, 1.0);
  // The guard named: a temporary in the range of a for would be released before the loop runs.
  for (const NodeField* f : {&a, &b}) {
    auto w = f->subs()[0].write();
    for (auto& v : w->values_mut()) v = d(rng);
  }
  const ValueBand band = ValueBand::from_bounds(0.25, {}, 0.75, {});

  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::printf("%zu values; times are the best of 5 runs\n", kValues);
  std::printf("%-24s %12s %12s\n", "operation", "1 thread", "threads");
  struct Row {
    const char* name;
    double t[2];
  };
  std::vector<Row> rows = {{"copy bandwidth", {}}, {"a+b", {}},  {"a*2", {}},         {"exp", {}},
                           {"sqrt", {}},           {"psca", {}}, {"sum", {}},         {"dot", {}},
                           {"xtx", {}},            {"masked copy", {}}, {"component update", {}}};
  double sink = 0.0;
  const std::size_t counts[2] = {1, all};
  ValueBuffer from(kValues), to(kValues);
  par::fill(from, 1.0);
  par::fill(to, 0.0);
  for (int k = 0; k < 2; ++k) {
    par::ThreadLimit limit(counts[k]);
    int r = 0;
    rows[r++].t[k] = best_ms(5, [&] {
      par::for_ranges(kValues, par::kStreamGrain, [&](std::size_t s, std::size_t e) {
        std::memcpy(to.data() + s, from.data() + s, (e - s) * sizeof(double));
      });
    });
    rows[r++].t[k] = best_ms(5, [&] { sink += NodeField::combine(a, b, Add{}).size(); });
    rows[r++].t[k] = best_ms(5, [&] { sink += a.scalar_op(Mul{}, 2.0).size(); });
    rows[r++].t[k] = best_ms(5, [&] { sink += a.map(Exp{}).size(); });
    rows[r++].t[k] = best_ms(5, [&] { sink += a.map(Sqrt{}).size(); });
    rows[r++].t[k] = best_ms(5, [&] { sink += NodeField::psca(a, b).size(); });
    rows[r++].t[k] = best_ms(5, [&] { sink += a.sum("u"); });
    rows[r++].t[k] = best_ms(5, [&] { sink += NodeField::xty(a, b); });
    rows[r++].t[k] = best_ms(5, [&] { sink += a.xtx(); });
    rows[r++].t[k] = best_ms(5, [&] { sink += a.mask(band, std::nullopt).size(); });
    rows[r++].t[k] = best_ms(5, [&] { a.update_component("u", MapOp::Add, 0.0); });
  }
  for (const auto& row : rows) std::printf("%-24s %9.2f ms %9.2f ms\n", row.name, row.t[0], row.t[1]);
  std::printf("(%zu threads; copy bandwidth %.1f GB/s at 1 thread, %.1f GB/s at %zu; checksum %g)\n", all,
              2 * 8e-6 * kValues / rows[0].t[0], 2 * 8e-6 * kValues / rows[0].t[1], all, sink);
  return 0;
}

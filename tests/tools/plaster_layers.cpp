// Grows boundary layers inside a closed surface for the Python tests and benches.
//   plaster_layers cube K LAYERS THICKNESS THREADS   the unit cube, K x K quadrangles per face
//   plaster_layers stdin LAYERS THICKNESS THREADS    counts (u32 nodes, quads, triangles), then
//                                                    float64 xyz, uint32 quads, uint32 triangles
// THICKNESS "none" takes the mean edge length. Writes "seconds <t> hexes <h> prisms <p> facets <f>
// min_quality <q> peak_kb <kb> digest <hex>" to standard output; exit status 1 and the message on a refusal.
#include <tbb/global_control.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/pave_volume/grow_layers.hpp"
#include "meshing/plaster/smooth.hpp"

using namespace pym;
using namespace pym::mesh_ops;
using namespace pym::mesh_ops::internal;

namespace {

struct Surface {
  std::vector<double> xyz;
  std::vector<std::uint32_t> quads, tris;
};

Surface cube(std::uint32_t k) {
  Surface s;
  std::unordered_map<std::uint64_t, std::uint32_t> id;
  id.reserve(6u * (k + 1) * (k + 1));
  const auto node = [&](std::array<std::uint32_t, 3> g) {
    const std::uint64_t key = (std::uint64_t{g[0]} * (k + 1) + g[1]) * (k + 1) + g[2];
    const auto [it, fresh] = id.emplace(key, static_cast<std::uint32_t>(s.xyz.size() / 3));
    if (fresh)
      for (int a = 0; a < 3; ++a) s.xyz.push_back(double(g[a]) / k);
    return it->second;
  };
  for (int a = 0; a < 3; ++a)
    for (std::uint32_t side = 0; side < 2; ++side) {
      const int u = (a + 1) % 3, v = (a + 2) % 3;
      for (std::uint32_t i = 0; i < k; ++i)
        for (std::uint32_t j = 0; j < k; ++j) {
          std::array<std::uint32_t, 4> q{};
          const std::uint32_t di[4] = {0, 1, 1, 0}, dj[4] = {0, 0, 1, 1};
          for (int c = 0; c < 4; ++c) {
            std::array<std::uint32_t, 3> g{};
            g[a] = side * k;
            g[u] = i + di[c];
            g[v] = j + dj[c];
            q[c] = node(g);
          }
          if (side == 0) std::swap(q[1], q[3]);  // e_u x e_v is +e_a: outward on side 1
          s.quads.insert(s.quads.end(), q.begin(), q.end());
        }
    }
  return s;
}

Surface from_stdin() {
  Surface s;
  std::uint32_t counts[3];
  if (std::fread(counts, sizeof(std::uint32_t), 3, stdin) != 3) return s;
  const auto read = [](auto& v, std::size_t n) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    T x;
    for (std::size_t i = 0; i < n && std::fread(&x, sizeof(T), 1, stdin) == 1; ++i) v.push_back(x);
  };
  read(s.xyz, std::size_t{counts[0]} * 3);
  read(s.quads, std::size_t{counts[1]} * 4);
  read(s.tris, std::size_t{counts[2]} * 3);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool is_cube = argc == 6 && std::string(argv[1]) == "cube";
  if (!is_cube && !(argc == 5 && std::string(argv[1]) == "stdin")) {
    std::fprintf(stderr, "usage: plaster_layers cube K LAYERS THICKNESS THREADS | stdin LAYERS THICKNESS THREADS\n");
    return 2;
  }
  const int at = is_cube ? 3 : 2;
  const auto layers = std::strtoull(argv[at], nullptr, 10);
  const std::string t = argv[at + 1];
  const std::optional<double> thickness = t == "none" ? std::nullopt : std::optional<double>(std::strtod(t.c_str(), nullptr));
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, std::strtoull(argv[at + 2], nullptr, 10));
  try {
    const Surface s = is_cube ? cube(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10))) : from_stdin();
    CoordsHandle c = CoordsHandle::make(Coords::create(3));
    c.write()->add_nodes(s.xyz);
    Mesh m;
    if (!s.quads.empty()) m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::QUA4, s.quads)));
    if (!s.tris.empty()) m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, s.tris)));
    const auto t0 = std::chrono::steady_clock::now();
    const plaster::PlasterFront f = grow_plaster_layers(m, layers, thickness, CancelCheck{});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double q = INFINITY;
    std::array<plaster::P3, 8> p{};
    for (const auto& h : f.hexes) {
      for (int i = 0; i < 8; ++i) p[i] = f.positions[h[i]];
      q = std::fmin(q, plaster::cell_quality(std::span<const plaster::P3>(p.data(), 8)));
    }
    for (const auto& w : f.prisms) {
      for (int i = 0; i < 6; ++i) p[i] = f.positions[w[i]];
      q = std::fmin(q, plaster::cell_quality(std::span<const plaster::P3>(p.data(), 6)));
    }
    // FNV-1a over positions, cells and facets: equal fronts give equal digests.
    std::uint64_t digest = 1469598103934665603ull;
    const auto mix = [&](const void* data, std::size_t bytes) {
      const auto* b = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < bytes; ++i) digest = (digest ^ b[i]) * 1099511628211ull;
    };
    mix(f.positions.data(), f.positions.size() * sizeof(plaster::P3));
    mix(f.hexes.data(), f.hexes.size() * sizeof(f.hexes[0]));
    mix(f.prisms.data(), f.prisms.size() * sizeof(f.prisms[0]));
    for (const auto& fa : f.facets) mix(fa.nodes.data(), fa.size() * sizeof(std::uint32_t));
    // The high-water mark of this image (ru_maxrss would carry the parent's over exec).
    long peak_kb = 0;
    if (std::FILE* st = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, st))
        if (std::sscanf(line, "VmHWM: %ld", &peak_kb) == 1) break;
      std::fclose(st);
    }
    std::printf("seconds %.9g hexes %zu prisms %zu facets %zu min_quality %.9g peak_kb %ld digest %llx\n", secs,
                f.hexes.size(), f.prisms.size(), f.facets.size(), q, peak_kb,
                static_cast<unsigned long long>(digest));
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
  }
  return 0;
}

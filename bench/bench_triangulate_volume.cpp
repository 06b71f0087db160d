// Per-stage times of triangulate_volume on an envelope written by bench_triangulate_volume.py:
// u64 node count, u64 facet count, 3 doubles per node, 3 u32 per facet.
//   bench_triangulate_volume FILE SIZE [allow_surface_nodes]   (SIZE 0: the mean facet edge)
// Prints one line: cells, seconds, seconds per stage, then a hash of the cells and their node
// positions (equal hashes: the same result).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/pave_volume/grow_lining.hpp"
#include "meshing/triangulate_volume.hpp"

using namespace pym;

namespace {

// FNV-1a over the TET4 connectivity and the bits of every position it names, in cell order.
std::uint64_t result_hash(const Mesh& r) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto eat = [&](const void* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(data)[i]) * 0x100000001b3ull;
  };
  const auto sub = r.sub(0).read();
  const auto coords = r.coords().read();
  for (const std::uint32_t id : sub->connectivity()) {
    const std::array<double, 3> p = coords->point3(id);
    eat(&id, sizeof id);
    eat(p.data(), sizeof p);
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE SIZE [allow_surface_nodes]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::uint64_t n_nodes = 0, n_facets = 0;
  in.read(reinterpret_cast<char*>(&n_nodes), 8);
  in.read(reinterpret_cast<char*>(&n_facets), 8);
  std::vector<double> xyz;
  std::vector<std::uint32_t> conn;
  for (std::uint64_t i = 0; in && i < 3 * n_nodes; ++i) {
    double x = 0;
    in.read(reinterpret_cast<char*>(&x), 8);
    xyz.push_back(x);
  }
  for (std::uint64_t i = 0; in && i < 3 * n_facets; ++i) {
    std::uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    conn.push_back(v);
  }
  if (!in) {
    std::fprintf(stderr, "bench: cannot read %s\n", argv[1]);
    return 1;
  }
  const double size = std::atof(argv[2]);
  const bool allow = argc > 3 && std::string(argv[3]) == "1";
  try {
    CoordsHandle c = CoordsHandle::make(Coords::create(3));
    const std::uint32_t first = c.write()->add_nodes(xyz).first;
    for (auto& v : conn) v += first;
    Mesh envelope;
    envelope.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, std::move(conn))));
    mesh_ops::StageTimes t;
    const auto start = std::chrono::steady_clock::now();
    const Mesh r = mesh_ops::triangulate_volume(
        envelope,
        {.size = size > 0 ? std::optional<double>(size) : std::nullopt,
         .surface_nodes = allow ? mesh_ops::SurfaceNodes::keep : mesh_ops::SurfaceNodes::refuse,
         .lining_layer = mesh_ops::internal::grow_lining_layer},
        CancelCheck{}, &t);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("cells %zu seconds %.4f read %.4f delaunay %.4f recovery %.4f uncut %.4f classify %.4f refine %.4f "
                "improve %.4f output %.4f hash %016llx\n",
                r.sub(0).read()->cell_count(), total, t.read, t.delaunay, t.recovery, t.uncut, t.classify, t.refine,
                t.improve, t.output, static_cast<unsigned long long>(result_hash(r)));
  } catch (const Error& e) {
    std::printf("error %s\n", e.display().c_str());
    return 1;
  }
  return 0;
}

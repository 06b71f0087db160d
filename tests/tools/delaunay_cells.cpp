// Builds the Delaunay tetrahedralization of points for the Python tests and benches that compare
// it with scipy. Reads the points from standard input as raw float64 triples; writes the live
// cells to standard output as raw uint32 quadruples, and "seconds <t>" (the construction time)
// to standard error. Exit status 1 and the message on a refusal.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <vector>

#include "base/error.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;

int main() {
  std::vector<Point3> points;
  Point3 p;
  while (std::fread(p.data(), sizeof(double), 3, stdin) == 3) points.push_back(p);
  try {
    const auto t0 = std::chrono::steady_clock::now();
    const TetMesh m = TetMesh::bowyer_watson(points, CancelCheck{});
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const TetCell& c : m.cells)
      if (!c.dead) std::fwrite(c.vertices.data(), sizeof(std::uint32_t), 4, stdout);
    std::fprintf(stderr, "seconds %.9g\n", t);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
  }
  return 0;
}

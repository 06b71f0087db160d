// Archive save and load of a 10^6-node QUA4 mesh with three fields (T and u at the nodes, s at
// the Gauss points) and a 20-step evolution of T: file size, throughput and the peak memory each
// adds. bench_archive_vs_numpy.py compares with numpy.save / numpy.load of the same arrays.
//
// Usage: bench_archive <folder for the file>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive/archive.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A memory figure of /proc/self/status in MB: "VmHWM:" (the peak since the last reset) or "VmRSS:".
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0.0;
}
double peak_mb() { return status_mb("VmHWM:"); }
double current_mb() { return status_mb("VmRSS:"); }
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace pym;
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string path = folder + "/bench_archive.pym";
  constexpr std::uint32_t kSide = 1000;

  auto coords = CoordsHandle::make(Coords::create(2));
  {
    std::vector<double> xy;
    xy.reserve(2 * kSide * kSide);
    for (std::uint32_t j = 0; j < kSide; ++j) {
      for (std::uint32_t i = 0; i < kSide; ++i) {
        xy.push_back(i);
        xy.push_back(j);
      }
    }
    coords.write()->add_nodes(xy);
  }
  std::vector<std::uint32_t> conn;
  for (std::uint32_t j = 0; j + 1 < kSide; ++j) {
    for (std::uint32_t i = 0; i + 1 < kSide; ++i) {
      const std::uint32_t a = j * kSide + i;
      conn.insert(conn.end(), {a, a + 1, a + kSide + 1, a + kSide});
    }
  }
  Mesh mesh = Mesh::from_sub(SubMesh::from_connectivity(coords, ElementType::QUA4, conn));
  const FiniteElementSpace fes = FiniteElementSpace::lagrange1(mesh);
  NodeField t = NodeField::create(mesh, {"T"});
  NodeField u = NodeField::create(mesh, {"ux", "uy"});
  ElementField s = ElementField::create(fes, {"s"});
  // One zone write lock at a time: a write lock is alone in its rank.
  {
    auto tv = t.subs()[0].write();
    for (std::size_t i = 0; i < tv->values().size(); ++i) tv->values_mut()[i] = std::sin(1e-3 * i);
  }
  {
    auto uv = u.subs()[0].write();
    for (std::size_t i = 0; i < uv->values().size(); ++i) uv->values_mut()[i] = std::cos(1e-3 * i);
  }
  {
    auto sv = s.subs()[0].write();
    for (std::size_t i = 0; i < sv->values().size(); ++i) sv->values_mut()[i] = 1e-6 * i;
  }
  std::vector<std::pair<double, NodeField>> steps;
  for (int k = 0; k < 20; ++k) steps.emplace_back(k, t.scalar_op([](double a, double b) { return a * b; }, k + 1.0));
  const Evolution ev = Evolution::from_node_fields(steps, OutOfRange::Error);
  steps.clear();
  const archive::Roots roots = {{"mesh", mesh}, {"fes", fes}, {"T", t}, {"u", u}, {"s", s}, {"history", ev}};

  double save_s = 1e300, load_s = 1e300, save_peak = 0, load_peak = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const double base = current_mb();
    reset_peak();
    auto t0 = Clock::now();
    archive::save(path, roots);
    save_s = std::min(save_s, std::chrono::duration<double>(Clock::now() - t0).count());
    save_peak = std::max(save_peak, peak_mb() - base);
    const double base2 = current_mb();
    reset_peak();
    t0 = Clock::now();
    archive::Roots back = archive::load(path);
    load_s = std::min(load_s, std::chrono::duration<double>(Clock::now() - t0).count());
    load_peak = std::max(load_peak, peak_mb() - base2);
  }
  struct stat st {};
  ::stat(path.c_str(), &st);
  const double mb = st.st_size / 1e6;
  std::printf("file %.1f MB; times are the best of 3 runs\n", mb);
  std::printf("save %8.1f ms %8.1f MB/s  peak +%.0f MB\n", save_s * 1e3, mb / save_s, save_peak);
  std::printf("load %8.1f ms %8.1f MB/s  peak +%.0f MB\n", load_s * 1e3, mb / load_s, load_peak);
  std::remove(path.c_str());
  return 0;
}

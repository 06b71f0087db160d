// Sparse direct solves of the core on a matrix given as compressed-row arrays in a folder:
// offsets.u64, cols.u64, values.f64 (n + 1, nnz, nnz) and b.f64 (n). Factorizes the matrix
// (declared symmetric) with "lu" and "cholesky", solves once with each and checks the relative
// residual as the solve does, writes x_lu.f64 and x_cholesky.f64 and prints "<method> <factorize
// seconds> <solve seconds> <check seconds> <relative residual>" per method, or "<method> refused
// <message>" when the factorization fails. Without a folder, runs on a 300 × 300 Laplacian built here.
// A second argument, "lu" or "cholesky", runs that method alone and then prints "peak_kb <VmHWM>",
// the process's peak resident memory (which, unlike ru_maxrss, does not count the parent's before
// the exec).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "analysis/solver/lu.hpp"

namespace {

template <class T>
std::vector<T> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::streamsize bytes = in.tellg();
  std::vector<T> v(static_cast<std::size_t>(bytes) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

void write_all(const std::string& path, const std::vector<double>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
}

struct Csr {
  std::vector<std::uint64_t> offsets, cols;
  std::vector<double> values, b;
};

Csr laplace(std::uint64_t m) {
  Csr a;
  a.offsets.push_back(0);
  for (std::uint64_t j = 0; j < m; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      const std::uint64_t r = j * m + i;
      auto put = [&](std::uint64_t c, double v) {
        a.cols.push_back(c);
        a.values.push_back(v);
      };
      if (j > 0) put(r - m, -1.0);
      if (i > 0) put(r - 1, -1.0);
      put(r, 4.0);
      if (i + 1 < m) put(r + 1, -1.0);
      if (j + 1 < m) put(r + m, -1.0);
      a.offsets.push_back(a.cols.size());
    }
  }
  a.b.assign(m * m, 1.0);
  return a;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Csr a;
    std::string dir;
    if (argc > 1) {
      dir = argv[1];
      a.offsets = read_all<std::uint64_t>(dir + "/offsets.u64");
      a.cols = read_all<std::uint64_t>(dir + "/cols.u64");
      a.values = read_all<double>(dir + "/values.f64");
      a.b = read_all<double>(dir + "/b.f64");
    } else {
      a = laplace(300);
      std::cout << "2-D Laplacian, " << a.b.size() << " unknowns\n";
    }
    const std::uint64_t n = a.offsets.size() - 1;
    const std::string only = argc > 2 ? argv[2] : "";
    for (const auto method : {pym::SolveMethod::Lu, pym::SolveMethod::Cholesky}) {
      const char* word = method == pym::SolveMethod::Lu ? "lu" : "cholesky";
      if (!only.empty() && only != word) continue;
      auto t0 = std::chrono::steady_clock::now();
      std::shared_ptr<const pym::SparseFactors> factors;
      try {
        factors = pym::factorize_csr(n, a.offsets, a.cols, a.values, true, {method, false, pym::Verbosity::Silent});
      } catch (const pym::Error& e) {
        std::cout << word << " refused " << e.display() << "\n";
        continue;
      }
      const double factor_s = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      const std::vector<double> x = pym::solve_with_factors(*factors, a.b);
      const double solve_s = seconds_since(t0);
      t0 = std::chrono::steady_clock::now();
      const double residual =
          pym::relative_residual({a.offsets, a.cols, a.values, method == pym::SolveMethod::Cholesky}, x, a.b);
      const double check_s = seconds_since(t0);
      if (!dir.empty()) write_all(dir + "/x_" + word + ".f64", x);
      std::cout << word << " " << factor_s << " " << solve_s << " " << check_s << " " << residual << "\n";
    }
    if (!only.empty()) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) std::cout << "peak_kb " << std::stol(line.substr(6)) << "\n";
      }
    }
  } catch (const pym::Error& e) {
    std::cerr << e.display() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

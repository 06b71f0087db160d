// Helpers shared by the C++ tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "atoms/coords.hpp"

namespace pym::testing {

// Runs f and returns the text of the Error it throws ("" when it does not throw).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const pym::Error& e) {
    return e.display();
  }
  return "";
}

// A cancellation check that throws the interruption at its nth call; `calls` counts them all.
struct StopAt {
  long n = 0;
  long calls = 0;
  pym::CancelCheck check() {
    return {[](void* p) {
              auto* s = static_cast<StopAt*>(p);
              if (++s->calls == s->n) throw pym::Error::interrupted();
            },
            this};
  }
};

// A registry of n live nodes in `dim` dimensions, ids 0 … n-1 at x = id, held by nobody.
inline pym::CoordsHandle registry(std::size_t n, unsigned dim = 2) {
  auto h = pym::CoordsHandle::make(pym::Coords::create(dim));
  auto w = h.write();
  std::vector<double> xs(dim * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) xs[dim * i] = static_cast<double>(i);
  const auto r = w->add_nodes(xs);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
  w->decref_all(ids);
  return h;
}

}  // namespace pym::testing

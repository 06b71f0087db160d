/*
 * Tallies the uses of each facet edge under a direction-free key, then tests all tallies for
 * closure before testing them for orientation.
 */
#include "meshing/plaster/shell.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::plaster {

namespace {

struct EdgeUse {
  std::uint32_t count = 0;
  // Uses from lower to higher node minus uses the other way: two facets that agree cancel to 0,
  // two running the edge alike give 2 or -2.
  std::int32_t balance = 0;
};

}  // namespace

void check_closed_shell(std::string_view name, std::span<const std::uint32_t> node_ids,
                        std::span<const PlasterFacet> facets) {
  const auto id = [&](std::uint32_t v) {
    if (v >= node_ids.size()) panic("check_closed_shell: node " + std::to_string(v) + " beyond the node ids");
    return std::to_string(node_ids[v]);
  };
  // Maps an edge key to its index in `edges`; hash map order is unspecified, so the vector fixes
  // which edge gets reported.
  std::unordered_map<std::uint64_t, std::size_t> slot;
  std::vector<std::pair<std::uint64_t, EdgeUse>> edges;  // in order of first appearance
  for (const auto& f : facets) {
    const std::size_t n = f.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t a = f.nodes[i], b = f.nodes[(i + 1) % n];
      // The smaller node takes the high half, so 5 to 2 and 2 to 5 share one key.
      const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
      const auto [it, fresh] = slot.try_emplace(key, edges.size());
      if (fresh) edges.push_back({key, {}});
      auto& use = edges[it->second].second;
      ++use.count;
      use.balance += a < b ? 1 : -1;
    }
  }
  const auto ends = [&](std::uint64_t key) {
    return id(static_cast<std::uint32_t>(key >> 32)) + " and " + id(static_cast<std::uint32_t>(key));
  };
  for (const auto& [key, use] : edges)
    if (use.count != 2)
      fail(std::string(name) + ": the envelope is not closed \u2014 the edge between nodes " + ends(key) + " belongs to " +
           std::to_string(use.count) + " facet(s), not 2");
  // Relies on the count test above: four uses, two each way, would also balance to 0.
  for (const auto& [key, use] : edges)
    if (use.balance != 0)
      fail(std::string(name) + ": the envelope's facets disagree on orientation across the edge between nodes " +
           ends(key) + "; run `orient` on it first");
}

}  // namespace pym::mesh_ops::internal::plaster

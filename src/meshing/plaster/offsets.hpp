// Inward offset directions of front nodes, their proximity limits, and the facet grid that keeps
// the proximity search local.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "meshing/plaster/front.hpp"

namespace pym::mesh_ops::internal::plaster {

using Incidence = std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>;
using Cell3 = std::array<std::uint64_t, 3>;

// Cell index per axis of p shifted by -r (low) or +r (high), saturated and clamped to the grid.
Cell3 grid_cell_range(const P3& origin, double cell_size, const Cell3& dims, const P3& p, double r, bool high);

struct FacetGrid {
  std::vector<std::vector<std::uint64_t>> buckets;
  P3 origin{};
  double cell_size = 1.0;
  Cell3 dims{1, 1, 1};
  double query_radius = 3.0;

  static FacetGrid build(const PlasterFront& front);
  Cell3 cell_range(const P3& p, double r, bool high) const {
    return grid_cell_range(origin, cell_size, dims, p, r, high);
  }
  std::vector<std::uint64_t> candidates(const P3& p, double r) const;
};

// Facets holding each node, ascending; only the listed nodes get an entry.
Incidence facet_incidence(const PlasterFront& front);

std::vector<P3> offset_directions(std::span<const std::uint32_t> nodes, const Incidence& incidence,
                                  std::span<const FacetGeometry> table);
std::vector<double> proximity_limits(std::span<const std::uint32_t> nodes, const PlasterFront& front,
                                     const Incidence& incidence, const FacetGrid& grid);
double point_facet_distance(const PlasterFront& front, const P3& q, const PlasterFacet& facet);
std::vector<P3> offset_positions(std::span<const std::uint32_t> nodes, std::span<const P3> positions,
                                 std::span<const P3> directions, std::span<const double> steps,
                                 std::span<const double> factors);

// Sorts ascending and removes repeats (insertion sort for short lists).
template <class T>
void sort_unique(std::vector<T>& v);

}  // namespace pym::mesh_ops::internal::plaster

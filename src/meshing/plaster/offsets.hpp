// Inward offset directions of front nodes, their proximity limits, and the facet grid that keeps
// the proximity search local.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "meshing/bucket_grid.hpp"
#include "meshing/plaster/front.hpp"

namespace pym::mesh_ops::internal::plaster {

using Incidence = std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>;

// Cubic cells of edge h from lo, as many per axis as reach hi plus one, at most `cap` (cap >= 2).
BucketGrid<3> cubic_grid(const P3& lo, const P3& hi, double h, std::uint64_t cap, BucketStorage storage);

// The front's facets, each in every cell between those of its corners; a query reaches
// `query_radius` around a node.
struct FacetGrid {
  BucketGrid<3> cells;
  double query_radius = 3.0;

  static FacetGrid build(const PlasterFront& front);
  // The facets of the cells of the box p ± r, ascending, each once.
  std::vector<std::uint64_t> candidates(const P3& p, double r) const;
};

// Facets holding each node, ascending; only the listed nodes get an entry.
Incidence facet_incidence(const PlasterFront& front);

std::vector<P3> offset_directions(std::span<const std::uint32_t> nodes, const Incidence& incidence,
                                  std::span<const FacetGeometry> table);
// Per node, 0.45 times the distance to the nearest facet within the grid's query radius that the
// node's step along its direction could run into: one that does not hold the node and reaches
// ahead of it (a corner ahead along the direction by more than a tenth of its distance; between
// a twentieth and a tenth the distance counts divided by a weight ramping from 0 to 1). A node with a
// zero direction counts every facet it does not hold. +inf when none is found.
std::vector<double> proximity_limits(std::span<const std::uint32_t> nodes, const PlasterFront& front,
                                     const Incidence& incidence, const FacetGrid& grid,
                                     std::span<const P3> directions);
double point_facet_distance(const PlasterFront& front, const P3& q, const PlasterFacet& facet);
std::vector<P3> offset_positions(std::span<const std::uint32_t> nodes, std::span<const P3> positions,
                                 std::span<const P3> directions, std::span<const double> steps,
                                 std::span<const double> factors);

// Sorts ascending and removes repeats (insertion sort for short lists).
template <class T>
void sort_unique(std::vector<T>& v);

}  // namespace pym::mesh_ops::internal::plaster

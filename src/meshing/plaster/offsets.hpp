// Of pave_volume's layer growth (plaster/, see front.hpp).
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
// Evens the directions out along the front, `sweeps` times: along what a node's facets leave free
// (the tangent plane of a flat patch, the line of an edge; nearly so on a curved wall) its direction
// moves to the mean of its facet neighbours' directions, and along what they fix it keeps its
// least-squares value, so every facet plane still moves by one unit. The sideways move of a convex
// edge or corner is then shared by the rows beside it instead of squeezing the first row flat.
// Rows marked in `fixed` keep their direction (and pass it on to their neighbours).
void smooth_directions(std::span<const std::uint32_t> nodes, const PlasterFront& front, const Incidence& incidence,
                       std::span<const FacetGeometry> table, std::span<const std::uint8_t> fixed,
                       std::vector<P3>& directions, int sweeps);
// Per node, 1 when a facet not holding it, within `reach`, faces it (its normal more than 120
// degrees from the node's area-weighted normal): another part of the front ahead.
std::vector<std::uint8_t> facing_nodes(std::span<const std::uint32_t> nodes, const PlasterFront& front,
                                       const Incidence& incidence, std::span<const FacetGeometry> table,
                                       const FacetGrid& grid, double reach);
// Per node, the smallest `facet_limit` over the facets within the grid's query radius that do not
// hold it; +inf when none limits it.
std::vector<double> proximity_limits(std::span<const std::uint32_t> nodes, const PlasterFront& front,
                                     const Incidence& incidence, const FacetGrid& grid,
                                     std::span<const P3> directions);
// How far a node at p stepping along d (a step s moves it by s d) may step towards the facet, whose
// nodes step as far along `facet_directions`: where the two close the gap along the line of sight
// at least as fast as a node facing a fixed wall, 0.45 times the distance to a facet that faces
// the node (normals more than 120 degrees apart) and 0.6 times it to one that does not (a row
// beside a convex edge, squeezed against it); proportionally more where they close it slower. A
// facet they do not close on, such as the node's own wall flat or curving away from it, does not
// limit it (+inf). Without a direction, or for a facet through p, the limit is 0.45 times the
// distance.
double facet_limit(const PlasterFront& front, const P3& p, const P3& d, const PlasterFacet& facet,
                   std::span<const P3> facet_directions);
double point_facet_distance(const PlasterFront& front, const P3& q, const PlasterFacet& facet);
std::vector<P3> offset_positions(std::span<const std::uint32_t> nodes, std::span<const P3> positions,
                                 std::span<const P3> directions, std::span<const double> steps,
                                 std::span<const double> factors);

// Sorts ascending and removes repeats (insertion sort for short lists).
template <class T>
void sort_unique(std::vector<T>& v);

}  // namespace pym::mesh_ops::internal::plaster

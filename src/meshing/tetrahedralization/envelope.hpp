// The working copy of the closed TRI3 surface that the volume mesher fills: read and proved to
// bound a solid, looked up through tables, and cut finer on request with a log of every node
// added. Point indices are the vertex ids of the tetrahedral mesh; the first n are the surface's
// nodes in order of first appearance, later ones were added by subdivide.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "containers/mesh.hpp"
#include "meshing/predicates.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/face_key_set.hpp"
#include "meshing/tetrahedralization/working_frame.hpp"

namespace pym::mesh_ops::internal::tet {

// An edge as its two point indices, ascending.
using EdgeKey = std::array<std::uint32_t, 2>;

struct SurfaceSplit {
  enum Kind : std::uint32_t { Edge = 0, Facet = 1 };
  std::uint32_t kind = Edge;
  Tri nodes{};  // an Edge uses the first two

  bool operator==(const SurfaceSplit&) const = default;
};

struct KeyHash {
  std::size_t operator()(const FaceKey& k) const noexcept;
  std::size_t operator()(const EdgeKey& k) const noexcept;
};

// Lookups over a facet list, which they borrow: rebuild after any change of it.
struct EnvelopeTables {
  std::span<const Tri> facets;
  FaceKeySet facet_keys;
  std::unordered_map<EdgeKey, std::vector<Tri>, KeyHash> edge_facets;
  std::unordered_map<std::uint32_t, std::vector<Tri>> node_facets;

  explicit EnvelopeTables(std::span<const Tri> facets);
  // The tables of `facets` after Envelope::replace_facets(old, fresh), without a rebuild.
  void replace(std::span<const Tri> facets, std::span<const Tri> old, std::span<const Tri> fresh);

 private:
  void add(const Tri& f);
};

// The range of an envelope's extent (the largest side of its box) in which the volumes of its
// cells, down to 2^-100 of the extent's cube, stay normal finite doubles.
inline constexpr double kSmallestVolumeExtent = 1e-90;
inline constexpr double kLargestVolumeExtent = 1e100;
// The smallest extent of a void inside an envelope the range holds (pave_volume's core): its cells'
// volumes down to 2^-100 of its cube stay normal too, so a layer inside an envelope at the range's
// floor leaves a void that meshes.
inline constexpr double kSmallestVoidExtent = 4e-93;

struct Envelope {
  std::vector<Point3> points;
  std::vector<std::uint32_t> node_ids;  // the Coords id of each input point
  std::vector<Tri> facets;              // wound with outward right-hand normals
  std::vector<SurfaceSplit> added;      // entry k created point node_ids.size() + k
  double volume = 0.0;
  // The frame the points are in (normalise), so that results and decisions depend neither on
  // where the model sits nor on its scale.
  WorkingFrame frame{};
  // The input points as the caller gave them, for messages (the working ones may be rounded).
  std::vector<Point3> given;

  // Reads the TRI3 surface of `mesh` and proves that it bounds a solid, its extent at least
  // `smallest_extent`; `check` runs between the checks.
  static Envelope read(const Mesh& mesh, const CancelCheck& check, double smallest_extent = kSmallestVolumeExtent);

  // Brings the points into WorkingFrame::of them; sets frame, and `given` on the first call.
  void normalise();
  // A point of the working coordinates in the caller's coordinates.
  Point3 original(const Point3& p) const { return frame.model(p); }
  // "(x, y, z)" of a working point in the caller's coordinates, each with six decimals.
  std::string position(const Point3& p) const;

  // The checks of read, in order, on the current points and facets.
  void check_coincident_nodes() const;
  void check_facets() const;
  void check_edges() const;
  void check_crossings() const;

  double signed_volume() const;
  FaceKeySet facet_keys() const;
  double mean_edge_length() const;
  // Cuts the requested edges at their midpoints and the requested facets at their centroids.
  void subdivide(std::span<const SurfaceSplit> splits);
  // The log, last added first, with the point each entry created.
  std::vector<std::pair<std::uint32_t, SurfaceSplit>> added_in_reverse() const;
  // Drops the facets whose node set is that of one of `old`, appends `fresh`, recomputes volume.
  void replace_facets(std::span<const Tri> old, std::span<const Tri> fresh);

 private:
  std::string id(std::uint32_t point) const;
};

// The coordinate magnitude from which the volume meshers refuse a point: the difference of two
// coordinates may overflow, and no power of two brings the points to working size exactly.
inline constexpr double kLargestCoordinate = 0x1p1023;
// The refusal of the first point with a non-finite coordinate or one from kLargestCoordinate on,
// naming its node (`op` starts the message), or none.
std::optional<std::string> coordinate_refusal(std::string_view op, std::span<const Point3> points,
                                              std::span<const std::uint32_t> node_ids);
// The refusal of points whose extent is outside [smallest, kLargestVolumeExtent], naming it (`op`
// starts the message), or none.
std::optional<std::string> extent_refusal(std::string_view op, std::span<const Point3> points,
                                          double smallest = kSmallestVolumeExtent);

// Cell ids the meshers can hand out.
inline constexpr double kWorkingIds = 2147483648.0;
// Refuses a target edge `h` at which a volume would take more regular tetrahedra than there are
// working ids; `op` starts the message. The volume is in a frame `scale` times the model's, `h` in
// the model's units (a working edge underflows where the model's does not).
void check_cell_estimate(std::string_view op, double volume, double h, double scale);

// The refusal to add a node on the surface where `split` could not be fitted.
Error cannot_fit_error(const Envelope& envelope, const SurfaceSplit& split);
// Ascending by first node, second node, then third node (Facet) or 0 (Edge); stable.
void sort_splits(std::vector<SurfaceSplit>& splits);
// A run of equal neighbours keeps its first.
void dedup_splits(std::vector<SurfaceSplit>& splits);

}  // namespace pym::mesh_ops::internal::tet

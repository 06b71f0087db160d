// Fills a closed TRI3 envelope with TET4 cells over its own nodes: Delaunay insertion of the
// envelope's points, boundary recovery, classification, refinement towards the size, shape
// improvement, then the output. When the envelope cannot be fitted as given, it is cut finer and
// a new round starts (at most 12); unless surface nodes are kept, every node a cut added is then
// taken out again or moved strictly inside. An envelope the rounds cannot fit but that is
// star-shaped from an inner point is coned from it instead; one that is not is lined with a layer
// of prisms grown inward by the options' `lining_layer` (cut into tetrahedra), whose inner surface
// the rounds fill. The caller's Coords is written only by the output, after all its checks.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "meshing/tetrahedralization/lining_layer.hpp"

namespace pym::mesh_ops {

// Seconds spent in each stage, summed over the rounds; for the benches.
struct StageTimes {
  double read = 0, delaunay = 0, recovery = 0, uncut = 0, classify = 0, refine = 0, improve = 0, output = 0;
};

// What the mesher may do with an envelope it cannot fit as given.
enum class SurfaceNodes : unsigned char {
  // Fit as given; else cut it finer and take every added node out again or move it strictly
  // inside (nothing written, no warning), failing with the first refusal when one cannot.
  refuse,
  keep,  // cut it finer; the added nodes that stay are marked by a POI1 submesh
};

struct TriangulateVolumeOptions {
  std::optional<double> size{};  // target edge length; absent: the mean envelope edge
  SurfaceNodes surface_nodes = SurfaceNodes::refuse;
  // The layer the lining stands on (pave_volume's `internal::grow_lining_layer`); absent: an
  // envelope nothing else fits is not lined.
  internal::tet::GrowLiningLayer lining_layer{};
  // The smallest extent taken; pave_volume's core, a void inside an envelope it took, takes less.
  double smallest_extent = internal::tet::kSmallestVolumeExtent;
};

Mesh triangulate_volume(const Mesh& envelope, const TriangulateVolumeOptions& options, const CancelCheck& cancel,
                        StageTimes* times = nullptr);

// The stages of triangulate_volume.
namespace internal::tet {

struct FlatCell {
  Quad vertices{};
  double quality = 0.0;
};

// Inside cells whose four corners are envelope points (below n) and whose mean-ratio quality is
// below the threshold, ascending.
std::vector<FlatCell> find_flat_cells(std::span<const TetCell> cells, std::span<const Point3> points,
                                      std::span<const std::uint8_t> inside, std::size_t n, double threshold);

#ifdef PYM_TEST_HOOKS
// Test builds: when set, an envelope that does not fit goes to the cut rounds without being coned
// from an inner point first.
inline bool skip_kernel_fill = false;
// Test builds: when set, an envelope that nothing else fits is refused without being lined with a
// layer first.
inline bool skip_layer_fill = false;
// Test builds: when set, sees and may change what find_flat_cells returns.
inline std::function<void(std::span<const TetCell>, std::span<const std::uint8_t> inside, std::vector<FlatCell>&)>
    force_flats;
#endif

// The inside cells, after checking the mesh, their volume against the envelope's and their
// boundary against its facets.
std::vector<Quad> collect_output_cells(const TetMesh& mesh, const Envelope& envelope,
                                       std::span<const std::uint8_t> inside);
// Points n ≤ v < p used by the cells, ascending.
std::vector<std::uint32_t> added_surface_nodes(std::size_t p, std::size_t n, std::span<const Quad> cells);
// The same, with a warning on standard error when there are some (cancel called while it waits).
std::vector<std::uint32_t> report_added_surface_nodes(std::size_t p, std::size_t n, std::span<const Quad> cells,
                                                      const CancelCheck& cancel = {});
// The TET4 mesh on the envelope's Coords (new nodes added once, their working coordinates brought
// back from `frame`), with a POI1 submesh marking the added surface nodes when there are some. New
// nodes are released on any failure.
Mesh build_result_mesh(const Mesh& envelope, std::span<const std::uint32_t> node_ids, std::span<const Point3> points,
                       std::span<const Quad> cells, std::span<const std::uint32_t> added,
                       const WorkingFrame& frame = {});

}  // namespace internal::tet
}  // namespace pym::mesh_ops

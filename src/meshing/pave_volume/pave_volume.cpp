#include "meshing/pave_volume/pave_volume.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.hpp"
#include "base/warning.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/pave_volume/grow_layers.hpp"
#include "meshing/pave_volume/grow_lining.hpp"
#include "meshing/pave_volume/pyramids.hpp"
#include "meshing/plaster/layer.hpp"
#include "meshing/triangulate_volume.hpp"

namespace pym::mesh_ops {

using namespace internal::plaster;

namespace internal {

Error wrap_core_error(const Error& core) {
  return Error::message(
      "pave_volume: the layer went in cleanly but its inner surface could not be filled with tetrahedra (" +
      core.display() +
      "). The void left by the layer is too awkward for the core mesher: try a thinner layer or a finer envelope.");
}

template <std::size_t N>
std::vector<std::uint32_t> global_cell_nodes(std::span<const std::array<std::uint32_t, N>> cells,
                                             std::span<const std::uint32_t> node_ids) {
  std::vector<std::uint32_t> out;
  out.reserve(N * cells.size());
  for (const auto& c : cells)
    for (const std::uint32_t v : c) {
      if (v >= node_ids.size() || node_ids[v] == UNREGISTERED_NODE)
        panic("pave_volume: layer node " + std::to_string(v) + " has no Coords id (internal error)");
      out.push_back(node_ids[v]);
    }
  return out;
}

template std::vector<std::uint32_t> global_cell_nodes<6>(std::span<const std::array<std::uint32_t, 6>>,
                                                         std::span<const std::uint32_t>);
template std::vector<std::uint32_t> global_cell_nodes<8>(std::span<const std::array<std::uint32_t, 8>>,
                                                         std::span<const std::uint32_t>);

void add_cells_submesh(Mesh& result, const CoordsHandle& coords, ElementType type, std::vector<std::uint32_t> cells) {
  if (cells.empty()) return;
  result.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, type, std::move(cells))));
}

Mesh assemble_paved_mesh(const CoordsHandle& coords, std::vector<std::uint32_t> hexes,
                         std::vector<std::uint32_t> prisms, std::vector<std::uint32_t> pyramids, const Mesh& core) {
  Mesh result;
  add_cells_submesh(result, coords, ElementType::HEX8, std::move(hexes));
  add_cells_submesh(result, coords, ElementType::PENTA6, std::move(prisms));
  add_cells_submesh(result, coords, ElementType::PYRA5, std::move(pyramids));
  for (const SubMeshHandle& s : core.subs()) result.add_sub(s);
  if (result.subs().empty()) fail("pave_volume: produced no cell");
  return result;
}

namespace {

// The notice on standard error that layers of the asked thickness were grown thinner.
void warn_thinner_layers(double thickness, double factor, const Error& refusal, const CancelCheck& cancel) {
  const std::string text = "pave_volume: warning \u2014 layers " + format_number(thickness) +
                           " deep did not go in (" + refusal.display() + "), so they were grown " +
                           format_number(thickness * factor) + " deep instead.\n";
  write_warning(text, cancel);
}

// One paving with layers `factor` times as thick as asked. Layers that fold and a core that cannot
// fill the void leave their failure in `failure` (nothing registered) and no mesh; other failures
// throw.
std::optional<Mesh> pave_once(const Mesh& envelope, std::uint64_t layers, std::optional<double> thickness,
                              std::optional<double> size, double factor, std::optional<Error>& failure,
                              const CancelCheck& cancel) {
  // The layers and pyramids are built in the envelope's working frame (centred on its box and
  // scaled by a power of two), where no volume underflows or overflows and nothing depends on
  // where the model sits, and brought back before registration. The void they leave is smaller
  // than the envelope: its fill takes extents down to kSmallestVoidExtent.
  tet::WorkingFrame frame;
  PlasterFront front;
  PyramidCap cap;
  // Every check of the cells comes before anything is registered.
  try {
    front = grow_plaster_layers(envelope, layers, thickness, cancel, factor, size, &frame);
    cap = cap_quads_with_pyramids(front, frame);
  } catch (const LayerFold& e) {
    failure = e;
    return std::nullopt;
  }
  const CoordsHandle coords = envelope.coords();
  const std::vector<CapTriangle> triangles = drop_paired_triangles(cap.triangles);
  for (P3& p : front.positions) p = frame.model(p);
  for (std::size_t k = 0; k + 3 <= cap.apexes.size(); k += 3) {
    const P3 apex = frame.model({cap.apexes[k], cap.apexes[k + 1], cap.apexes[k + 2]});
    std::copy(apex.begin(), apex.end(), cap.apexes.begin() + static_cast<std::ptrdiff_t>(k));
  }

  std::vector<double> xyz;
  std::vector<std::uint32_t> layer_nodes;
  for (std::uint32_t v = 0; v < front.node_count(); ++v)
    if (front.layer_node[v]) {
      layer_nodes.push_back(v);
      xyz.insert(xyz.end(), front.positions[v].begin(), front.positions[v].end());
    }
  // Each block gives its creation references back when a later step fails.
  NewNodes registered(coords, xyz);
  for (std::size_t k = 0; k < layer_nodes.size(); ++k)
    front.node_ids[layer_nodes[k]] = registered.first() + static_cast<std::uint32_t>(k);
  NewNodes apexes(coords, cap.apexes);
  const std::size_t apex_count = cap.apexes.size() / 3;

  Mesh core;
  if (!triangles.empty()) {
    const Mesh shell = Mesh::from_sub(SubMesh::from_connectivity(
        coords, ElementType::TRI3,
        cap_connectivity<3>(triangles, front.node_ids, apexes.first(), apex_count)));
    // A fit that needs the shell cut counts only when every cut node comes out or moves inside.
    try {
      core = triangulate_volume(
          shell,
          {.size = size,
           .surface_nodes = SurfaceNodes::refuse,
           .lining_layer = grow_lining_layer,
           .smallest_extent = tet::kSmallestVoidExtent},
          cancel);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::Interrupted) throw;
      failure = wrap_core_error(e);
      return std::nullopt;
    }
  }
  Mesh result = assemble_paved_mesh(coords, global_cell_nodes<8>(front.hexes, front.node_ids),
                                    global_cell_nodes<6>(front.prisms, front.node_ids),
                                    cap_connectivity<5>(cap.pyramids, front.node_ids, apexes.first(), apex_count),
                                    core);
  registered.release();
  apexes.release();
  return result;
}

}  // namespace
}  // namespace internal

namespace {

// Runs `pave` and, when it fails or is interrupted, collects the nodes created since it started
// (live, unreferenced once its own references are given back) before passing the failure on, so
// that the Coords holds the nodes it held.
template <class Pave>
Mesh leaving_no_node(const Mesh& envelope, Pave&& pave) {
  const CoordsHandle coords = envelope.coords();
  const std::uint32_t start = coords.read()->capacity();
  try {
    return pave();
  } catch (...) {
    coords.write()->gc_from(start);
    throw;
  }
}

}  // namespace

Mesh pave_volume(const Mesh& envelope, const PaveVolumeOptions& options, const CancelCheck& cancel) {
  const auto& layers = options.layers;
  const auto& thickness = options.thickness;
  const auto& size = options.size;
  internal::check_layer_arguments(layers, thickness);
  if (size && !std::isfinite(*size)) fail("pave_volume: size must be finite, got " + format_number(*size));
  if (size && !(*size > 0)) fail("pave_volume: size must be > 0, got " + format_number(*size));
  return leaving_no_node(envelope, [&] {
    // Layers that fold, or a void the core cannot fill, are tried again thinner; the first
    // refusal stands when none goes in. A thickness the caller asked for is not thinned silently.
    std::optional<Error> first;
    for (const double factor : {1.0, 0.5, 0.25, 0.125}) {
      std::optional<Error> failed;
      if (auto mesh = internal::pave_once(envelope, layers, thickness, size, factor, failed, cancel)) {
        if (first && thickness) internal::warn_thinner_layers(*thickness, factor, *first, cancel);
        return std::move(*mesh);
      }
      if (!first) first = std::move(failed);
    }
    throw *first;
  });
}

}  // namespace pym::mesh_ops

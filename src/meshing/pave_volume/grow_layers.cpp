#include "meshing/pave_volume/grow_layers.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/plaster/layer.hpp"
#include "meshing/plaster/shell.hpp"
#include "meshing/plaster/smooth.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

namespace pym::mesh_ops::internal {

using namespace plaster;

namespace {

const std::string kOp = "pave_volume: ";

// The coincident-node and crossing checks of the tetrahedral envelope, on the facets split into
// triangles (a QUA4 on its 0-2 diagonal), worded for this operation.
// `extent` is the extent's refusal, if any: told after the coincident nodes, which also leave no extent.
tet::WorkingFrame check_self_contact(const PlasterEnvelope& env, const std::optional<std::string>& extent) {
  tet::Envelope tris;
  tris.node_ids = env.node_ids;
  tris.points.assign(env.positions.begin(), env.positions.end());
  std::vector<std::size_t> owner;
  for (std::size_t f = 0; f < env.facets.size(); ++f) {
    append_triangles(std::span(env.facets[f].nodes.data(), env.facets[f].size()), tris.facets);
    owner.resize(tris.facets.size(), f);
  }
  tris.normalise();
  try {
    tris.check_coincident_nodes();
  } catch (const Error& e) {
    const std::string& t = e.text();
    const auto colon = t.find(": ");
    fail(kOp + (colon == std::string::npos ? t : t.substr(colon + 2)));
  }
  if (extent) fail(*extent);
  const auto hit = tet::find_crossing_facets(tris.points, tris.facets);
  if (!hit) return tris.frame;
  const auto nodes = [&](std::size_t f) {
    std::string s;
    for (std::size_t i = 0; i < env.facets[f].size(); ++i)
      s += (i ? ", " : "") + std::to_string(env.node_ids[env.facets[f].nodes[i]]);
    return s;
  };
  const std::size_t a = owner[hit->first], b = owner[hit->second];
  const auto tri = [&](std::uint32_t f) {
    return tet::Triangle{tris.points[tris.facets[f][0]], tris.points[tris.facets[f][1]], tris.points[tris.facets[f][2]]};
  };
  fail(kOp + "facets " + std::to_string(a) + " (nodes " + nodes(a) + ") and " + std::to_string(b) + " (nodes " +
       nodes(b) + ") of the envelope pass through each other at " +
       tris.position(tet::meeting_point(tri(hit->first), tri(hit->second))) +
       ", so the surface has no well-defined inside");
}

// Refuses a layer count whose cells (one per front facet and layer) would pass the working ids,
// or whose layers cannot fit: no point lies deeper than half the smallest extent of the box, and
// past the layers of full `step` that fill it, each further layer takes at most a fixed part of
// what is left (the gap between facing fronts), which rounding ends within a few dozen.
void check_layer_count(const PlasterFront& front, std::uint64_t layers, double step) {
  const double cells = static_cast<double>(layers) * static_cast<double>(front.facets.size());
  if (!(cells < tet::kWorkingIds))
    fail(kOp + "the estimated cell count " + format_shortest(cells) + " is beyond the 2^31 working ids; ask for fewer layers");
  P3 lo = front.positions.front(), hi = lo;
  for (const P3& p : front.positions)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  const double depth = 0.5 * std::min({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  constexpr double kThinnedLayers = 64.0;
  const double most = std::floor(depth / step) + kThinnedLayers;
  if (static_cast<double>(layers) > most)
    fail(kOp + std::to_string(layers) + " layers cannot fit in this envelope (at most " + format_shortest(most) +
         " at this thickness); ask for fewer or thinner layers");
}

}  // namespace

PlasterEnvelope read_plaster_envelope(const Mesh& envelope, const std::string& name) {
  const CoordsHandle coords = envelope.coords();
  if (coords.read()->dim() != 3) fail(name + ": the envelope must live in a 3-D Coords");
  PlasterEnvelope env;
  std::unordered_map<std::uint32_t, std::uint32_t> index;
  // Submeshes first, each under its own lock; the Coords afterwards.
  for (const SubMeshHandle& h : envelope.subs()) {
    const auto s = h.read();
    const ElementType type = s->element_type();
    if (type != ElementType::TRI3 && type != ElementType::QUA4)
      fail(name + ": the envelope must be made of TRI3 and QUA4 facets, got " + std::string(element_type_name(type)));
    const std::size_t n = type == ElementType::QUA4 ? 4 : 3;
    const auto conn = s->connectivity();
    for (std::size_t k = 0; k + n <= conn.size(); k += n) {
      PlasterFacet f{static_cast<std::uint32_t>(n - 3), {}};
      for (std::size_t i = 0; i < n; ++i) {
        const auto [it, fresh] = index.emplace(conn[k + i], static_cast<std::uint32_t>(env.node_ids.size()));
        if (fresh) env.node_ids.push_back(conn[k + i]);
        f.nodes[i] = it->second;
      }
      env.facets.push_back(f);
    }
  }
  {
    const auto c = coords.read();
    env.positions.reserve(env.node_ids.size());
    for (const std::uint32_t id : env.node_ids) env.positions.push_back(c->point3(id));
  }
  if (env.facets.empty()) fail(name + ": the envelope is empty");
  check_closed_shell(name, env.node_ids, env.facets);
  return env;
}

// Names the cell by its centre at the model's position.
void fail_flat_layer_cell(std::span<const P3> corners, const tet::WorkingFrame& frame) {
  P3 centre{};
  for (const P3& p : corners)
    for (int a = 0; a < 3; ++a) centre[a] += p[a] / static_cast<double>(corners.size());
  std::string at;
  const P3 model = frame.model(centre);
  for (int a = 0; a < 3; ++a) at += (a ? ", " : "") + format_repr(model[a]);
  throw LayerFold(kOp + "the layers left a flat or inverted cell near (" + at + ") \u2014 ask for fewer or thinner layers");
}

void check_layer_cells(const PlasterFront& front, const tet::WorkingFrame& frame) {
  const auto check = [&](std::span<const std::uint32_t> cell) {
    std::array<P3, 8> p{};
    std::array<std::uint32_t, 8> sorted{};
    std::copy(cell.begin(), cell.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cell.size()));
    const bool repeated = std::adjacent_find(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cell.size())) !=
                          sorted.begin() + static_cast<std::ptrdiff_t>(cell.size());
    for (std::size_t i = 0; i < cell.size(); ++i) p[i] = node_position(front.positions, cell[i]);
    const std::span<const P3> corners(p.data(), cell.size());
    if (!repeated && cell_quality(corners) > 0.0) return;
    fail_flat_layer_cell(corners, frame);
  };
  for (const auto& h : front.hexes) check(h);
  for (const auto& p : front.prisms) check(p);
}

void check_layer_arguments(std::uint64_t layers, std::optional<double> thickness) {
  if (layers == 0) fail(kOp + "layers must be at least 1; for an all-tetrahedron mesh use triangulate_volume");
  if (thickness) {
    if (!(*thickness > 0.0)) fail(kOp + "thickness must be > 0, got " + format_number(*thickness));
    if (!std::isfinite(*thickness)) fail(kOp + "thickness must be finite, got " + format_number(*thickness));
  }
}

PlasterFront grow_plaster_layers(const Mesh& envelope, std::uint64_t layers, std::optional<double> thickness,
                                 const CancelCheck& cancel, double factor, std::optional<double> core_size,
                                 tet::WorkingFrame* working_frame, bool optimise_cells) {
  check_layer_arguments(layers, thickness);
  PlasterEnvelope env = read_plaster_envelope(envelope, "pave_volume");
  if (const auto refusal = tet::coordinate_refusal("pave_volume", env.positions, env.node_ids)) fail(*refusal);
  // The layers grow in the envelope's working frame (centred on its box, scaled by a
  // power of two), so that neither the steps nor the checks depend on where the model sits or on
  // its scale: the frame the envelope checks found.
  const tet::WorkingFrame frame = check_self_contact(env, tet::extent_refusal("pave_volume", env.positions));
  const double scale = frame.scale;
  // The envelope's nodes come back where they were, whatever the frame rounded.
  const std::vector<P3> given = env.positions;
  for (P3& p : env.positions) p = frame.working(p);

  PlasterFront front;
  front.node_ids = std::move(env.node_ids);
  front.positions = std::move(env.positions);
  front.layer_node.assign(front.positions.size(), 0);
  front.facets = std::move(env.facets);

  const double volume = envelope_signed_volume(front);
  if (!std::isfinite(volume))
    fail(kOp + "the envelope's signed volume is not finite (" + format_number(volume) + ") \u2014 scale the model down");
  if (volume <= 0.0)
    fail(kOp + "the envelope encloses a signed volume of " + format_exponent_pow2(volume, -3 * std::ilogb(scale), 3) +
         ", so its normals point into the material rather than out of it. Run `invert` on it.");
  const double step = (thickness ? *thickness * scale : mean_edge_length(front)) * factor;
  check_layer_count(front, layers, step);
  if (core_size && *core_size > 0) tet::check_cell_estimate("pave_volume", volume, *core_size, scale);

  // Where two parts of the front were merged tip to tip, a move would bend both sheets into the
  // thin void between them, which none of the node's cells measures: such nodes stay. Between
  // layers only the front's own nodes move, keeping their depth, so that the next layer grows
  // from facets evened out where the last one met itself at convex edges.
  const auto smooth = [&](bool front_only) {
    const SmoothingGraph graph = smoothing_graph(front.hexes, front.prisms, front.node_count());
    std::vector<std::uint8_t> movable = front.layer_node;
    const std::vector<std::uint8_t> touching = touching_nodes(front);
    std::vector<std::uint8_t> on_front(front.node_count(), 0);
    for (const auto& f : front.facets)
      for (std::size_t i = 0; i < f.size(); ++i) on_front[f.nodes[i]] = 1;
    for (std::size_t v = 0; v < movable.size(); ++v)
      if (touching[v] || (front_only && !on_front[v])) movable[v] = 0;
    smooth_layer_nodes(front.positions, front.hexes, front.prisms, movable, graph, 12, front_only ? 0.0 : 0.12);
    if (!front_only && optimise_cells) optimise_layer_nodes(front.positions, front.hexes, front.prisms, movable, graph, 8, step);
  };
  for (std::uint64_t n = 1; n <= layers && !front.facets.empty(); ++n) {
    cancel();
    if (n > 1) smooth(true);
    advance_layer(front, step, static_cast<unsigned>(std::min<std::uint64_t>(n, 0xffffffffu)));
  }
  smooth(false);
  // The cells are judged at the working scale: at the model's, a tiny or huge envelope's volumes
  // would underflow or overflow.
  check_layer_cells(front, frame);
  if (working_frame) {
    *working_frame = frame;
    return front;
  }
  for (P3& p : front.positions) p = frame.model(p);
  std::copy(given.begin(), given.end(), front.positions.begin());
  return front;
}

}  // namespace pym::mesh_ops::internal

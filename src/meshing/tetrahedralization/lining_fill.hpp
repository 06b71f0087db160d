// The lining fill, triangulate_volume's last attempt: an envelope none of the others fits is lined
// with one layer of prisms grown inward (lining_layer.hpp) by the growth its caller hands in,
// each cut into three tetrahedra, and the void the layer leaves (its nodes free, so cuts of it
// may end inside) is filled by the mesher's other attempts, or else with cuts that stay
// on it, the prisms at the cuts coned instead; then the mesher refines and improves the whole as
// one mesh.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "meshing/tetrahedralization/lining_layer.hpp"

namespace pym::mesh_ops::internal::tet {

// A filled envelope, what each attempt of triangulate_volume gives: its points (those of the
// envelope first) and its inside cells, checked.
struct Filled {
  Envelope env;  // as fitted: cut, when the cuts stay
  std::vector<Point3> points;
  std::vector<Quad> cells;
};

// What the lining asks of the mesher around it.
struct LiningSteps {
  // The layer, as the mesher's caller grows it.
  GrowLiningLayer grow_layer;
  // The void filled by the mesher's attempts but the lining, towards the edge `size`, or else with
  // cuts that stay on its surface (then `kept` is set); none when neither fits it.
  std::function<std::optional<Filled>(const Envelope& void_envelope, std::optional<double> size, bool& kept)>
      fill_void;
  // The lined envelope's cells over `points` (the envelope's first) as one mesh, refined, improved
  // and checked; none when that leaves flat cells.
  std::function<std::optional<Filled>(std::vector<Point3> points, std::span<const Quad> cells)> finish;
};

// The layer is a quarter of the mean edge deep, else a half, else an eighth; a failure at one
// depth but an interrupt tries the next. The void is refined towards `size`, else the envelope's
// own default size. None when no layer gives a fill, and at once when the layer is not prisms
// standing on the envelope's facets.
std::optional<Filled> layer_fill(const Mesh& envelope_mesh, const Envelope& env, std::optional<double> size,
                                 const LiningSteps& steps, const CancelCheck& cancel);

}  // namespace pym::mesh_ops::internal::tet

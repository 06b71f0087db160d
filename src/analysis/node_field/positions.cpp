/*
 * Builds a coordinate field in two steps: axis names become coordinate indices, then each submesh
 * gets a zone filled from its nodes' positions. The names are checked before a zone is made, so a
 * wrong one fails early. `names` and `axes` keep the same order, which ties column j of a zone to
 * its axis.
 */
#include "analysis/node_field/positions.hpp"

#include <algorithm>

namespace pym::node_field {

namespace {

std::size_t axis_of(const std::string& name, std::size_t dim) {
  std::size_t axis;
  if (name == "X") {
    axis = 0;
  } else if (name == "Y") {
    axis = 1;
  } else if (name == "Z") {
    axis = 2;
  } else {
    fail("positions: unknown component \"" + name + "\" (expected X, Y or Z)");
  }
  // The index is later used unchecked on a position: "Z" on a 2-D Coords gives axis 2, refused
  // here.
  if (axis >= dim) {
    fail("positions: component \"" + name + "\" needs dimension ≥ " + std::to_string(axis + 1) +
         ", but the Coords is " + std::to_string(dim) + "-D");
  }
  return axis;
}

}  // namespace

NodeField positions(const Mesh& mesh, const std::optional<std::vector<std::string>>& components) {
  const CoordsHandle coords = mesh.coords();
  const std::size_t dim = coords.read()->dim();
  std::vector<std::string> names;
  if (components) {
    names = *components;
  } else {
    static const char* const kAxes[] = {"X", "Y", "Z"};
    for (std::size_t a = 0; a < std::min<std::size_t>(dim, 3); ++a) names.emplace_back(kAxes[a]);
  }
  std::vector<std::size_t> axes;
  axes.reserve(names.size());
  for (const auto& name : names) axes.push_back(axis_of(name, dim));

  NodeField out;
  for (const auto& sub : mesh.subs()) {
    SubNodeField zone = SubNodeField::on_submesh(sub, names);
    const std::vector<std::uint32_t> ids = zone.support_nodes();
    const std::size_t n = names.size();
    auto values = zone.values_mut();
    {
      const auto c = coords.read();
      for (std::size_t r = 0; r < ids.size(); ++r) {
        const auto at = c->position(ids[r]);
        // With components {"Z", "X"}, axes is {2, 0}: row 1 writes z to values[2] and x to
        // values[3].
        for (std::size_t j = 0; j < n; ++j) values[r * n + j] = at[axes[j]];
      }
    }
    out.add_sub(SubNodeFieldHandle::make(std::move(zone)));
  }
  return out;
}

}  // namespace pym::node_field

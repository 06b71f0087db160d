/*
 * Copies a node field onto zones built on other supports. Both entry points first require one
 * shared Coords, because values are matched by node id, then build blank zones with their node
 * lists and hand them to fill. There the source is viewed once and each zone gathered in parallel.
 */
#include "analysis/node_field/restrict.hpp"

#include <utility>
#include <vector>

#include "base/parallel.hpp"

namespace pym::node_field {

namespace {

// A new zone and the node of each of its rows.
struct Blank {
  SubNodeField zone;
  std::vector<std::uint32_t> nodes;
};

Blank blank(SubNodeField zone) {
  std::vector<std::uint32_t> nodes = zone.support_nodes();
  // The nodes were listed above while the zone was still whole; here it is moved away.
  return {std::move(zone), std::move(nodes)};
}

void check_coords(const CoordsHandle& other, const NodeField& field, const char* message) {
  if (!other.same(field.coords())) fail(message);
}

// Fills every blank from the source under one view; the handles are made once the view is gone.
NodeField fill(const NodeField& field, std::vector<Blank> blanks) {
  {
    const NodeFieldView view(field);
    for (Blank& b : blanks) {
      const auto maps = view.column_maps(b.zone.components());
      const std::size_t width = b.zone.component_count();
      const std::span<const std::uint32_t> nodes = b.nodes;
      const std::span<double> out = b.zone.values_mut();
      // Tasks write disjoint parts of `out`: with width 3, rows 10 to 19 fill out[30] to out[59].
      par::for_ranges(nodes.size(), par::rows_per_task(width), [&](std::size_t first, std::size_t last) {
        view.gather(nodes.subspan(first, last - first), maps, out.subspan(first * width, (last - first) * width));
      });
    }
  }
  NodeField out;
  for (Blank& b : blanks) out.add_sub(SubNodeFieldHandle::make(std::move(b.zone)));
  return out;
}

}  // namespace

NodeField restrict(const NodeField& field, const Mesh& mesh) {
  check_coords(mesh.coords(), field, "restrict: mesh is not attached to the same Coords");
  const std::vector<std::string> names = field.components();
  std::vector<Blank> blanks;
  blanks.reserve(mesh.size());
  for (const SubMeshHandle& sub : mesh.subs()) blanks.push_back(blank(SubNodeField::on_submesh(sub, names)));
  return fill(field, std::move(blanks));
}

NodeField restrict_like(const NodeField& field, const NodeField& target) {
  check_coords(target.coords(), field, "restrict_like: target is not attached to the same Coords");
  std::vector<Blank> blanks;
  blanks.reserve(target.size());
  for (const SubNodeFieldHandle& h : target.subs()) {
    SubMeshHandle support;
    std::vector<std::string> names;
    {
      // Support and names are taken out in this scope so that the target zone's lock is gone
      // before the new zone is created and before fill views the source, which may be the same
      // field.
      const auto z = h.read();
      support = z->support();
      names = z->components();
    }
    blanks.push_back(blank(SubNodeField::create(std::move(support), std::move(names))));
  }
  return fill(field, std::move(blanks));
}

}  // namespace pym::node_field

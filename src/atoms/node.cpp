#include "atoms/node.hpp"

namespace pym {

Node Node::acquire(CoordsHandle coords, std::uint32_t id) {
  PYM_ASSERT(coords, "Node::acquire: no Coords");
  coords.write()->incref(std::span<const std::uint32_t>(&id, 1));
  return Node(std::move(coords), id);
}

std::vector<Node> Node::acquire_all(const CoordsHandle& coords, std::span<const std::uint32_t> ids) {
  std::vector<Node> nodes;
  nodes.reserve(ids.size());
  coords.write()->incref(ids);
  for (std::uint32_t id : ids) nodes.push_back(Node(coords, id));
  return nodes;
}

Node Node::clone() const {
  PYM_ASSERT(coords_, "Node::clone: empty node");
  {
    auto w = coords_.write();
    if (w->is_alive(id_)) w->incref(std::span<const std::uint32_t>(&id_, 1));
  }
  return Node(coords_, id_);
}

namespace {
void give_back(const CoordsHandle& coords, std::uint32_t id) noexcept {
  try {
    coords.write()->decref(id);
  } catch (const LockRefused&) {
    // Dropped by foreign code while this thread holds the registry: given back once it does not.
    try {
      reentry::defer([coords, id] { give_back(coords, id); });
    } catch (...) {
    }
  } catch (...) {
    // A node collected behind our back, or a count already 0: nothing to give back.
  }
}
}  // namespace

void Node::release() noexcept {
  if (!coords_) return;
  give_back(coords_, id_);
  coords_.reset();
}

std::vector<double> Node::position() const {
  PYM_ASSERT(coords_, "Node::position: empty node");
  return Coords::position_locked(coords_, id_);
}

void Node::set_position(std::span<const double> coords) const {
  PYM_ASSERT(coords_, "Node::set_position: empty node");
  coords_.write()->set_position(id_, coords);
}

}  // namespace pym

// Node: a held node, a Coords handle and a node id owning one reference on that id.
//
// Making a Node takes the reference (or adopts one already taken); destroying it gives the
// reference back under the registry's write lock, errors dropped. So never destroy a Node while
// holding the lock of its Coords. Copies are explicit (clone), moves are free.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "coords.hpp"

namespace pym {

class Node {
 public:
  // An empty Node (no registry), as left by a move.
  Node() = default;
  // Wraps an id whose reference the caller has already taken (add_node's count of 1, acquire).
  static Node adopt(CoordsHandle coords, std::uint32_t id) { return Node(std::move(coords), id); }
  // One more reference on a live id (the registry's write lock is taken here); fails with
  // "node <id> not found or collected".
  static Node acquire(CoordsHandle coords, std::uint32_t id);
  // Nodes for every listed id, under one write lock; nothing changes if one is not live.
  static std::vector<Node> acquire_all(const CoordsHandle& coords, std::span<const std::uint32_t> ids);

  Node(Node&& o) noexcept : coords_(std::move(o.coords_)), id_(o.id_) { o.coords_.reset(); }
  Node& operator=(Node&& o) noexcept {
    if (this != &o) {
      release();
      coords_ = std::move(o.coords_);
      o.coords_.reset();
      id_ = o.id_;
    }
    return *this;
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { release(); }

  // A second holder: one more reference when the id is live, none otherwise (no error).
  Node clone() const;
  // Gives the reference back now (errors dropped) and leaves the Node empty.
  void release() noexcept;

  bool empty() const { return !coords_; }
  std::uint32_t id() const { return id_; }
  const CoordsHandle& coords() const { return coords_; }

  // The coordinates in the active configuration, under the registry's read lock.
  std::vector<double> position() const;
  // Overwrites the active configuration, under the registry's write lock.
  void set_position(std::span<const double> coords) const;

 private:
  Node(CoordsHandle coords, std::uint32_t id) : coords_(std::move(coords)), id_(id) {}
  CoordsHandle coords_;
  std::uint32_t id_ = 0;
};

}  // namespace pym

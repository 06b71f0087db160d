// Front loops of the paver: closed rings of entries, each naming a working node, that bound the
// part of a domain still to be meshed (on the left of every entry → next edge).
//
// Entry slots freed by a removed loop are reused last freed first, so the store grows with the
// largest number of entries alive at once. An index out of range is an internal error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "meshing/predicates.hpp"

namespace pym::paving {

struct FrontEntry {
  std::uint32_t node = 0;
  std::uint32_t prev = 0;
  std::uint32_t next = 0;
  std::uint8_t alive = 1;
  std::uint8_t frozen = 0;
};

// A loop handed to the driver: its working nodes in loop order; a frozen loop is never paved.
struct FrontLoop {
  std::vector<std::uint32_t> nodes;
  bool frozen = false;
};

// A loop queued by the driver: one of its entries and how many row steps gave up on it.
struct FrontTask {
  std::uint32_t head = 0;
  std::uint32_t row_failures = 0;
};

// One live front segment: the positions of an entry's node and of its next entry's node.
struct FrontSegment {
  Point2 start;
  std::uint32_t entry;
  Point2 end;
};

class FrontStore {
 public:
  std::vector<FrontEntry> entries;
  std::vector<std::uint32_t> free;

  // A fresh entry linked to itself, in the last freed slot or appended.
  std::uint32_t new_entry(std::uint32_t node);
  // One entry per node, linked in order and closed; returns the first node's entry.
  std::uint32_t add_loop(std::span<const std::uint32_t> nodes);
  // Marks every entry of the loop dead and frees its slot, in walk order from the head.
  void remove_loop(std::uint32_t head);
  // The loop's entries in next order from the head; stops once it holds more entries than the
  // store has slots, so a broken chain ends.
  std::vector<std::uint32_t> walk(std::uint32_t head) const;
  // The size of walk(head), counted without making the list.
  std::size_t loop_length(std::uint32_t head) const;
  // The node of each entry, in order.
  std::vector<std::uint32_t> loop_nodes(std::span<const std::uint32_t> entries) const;

  // The live segments of the entries first ≤ e < end, in entry order.
  class Segments;
  Segments live_segments(std::span<const Point2> points, std::uint32_t first, std::uint32_t end) const;
  Segments live_segments(std::span<const Point2> points) const;

  // Positions of the nodes of the given entries, in order.
  std::vector<Point2> entry_positions(std::span<const Point2> points, std::span<const std::uint32_t> ids) const;
  // Positions of the nodes of the live frozen entries, in entry order.
  std::vector<Point2> frozen_positions(std::span<const Point2> points) const;

  const FrontEntry& at(std::uint32_t e) const {
    PYM_ASSERT(e < entries.size(), "FrontStore: entry out of range");
    return entries[e];
  }
};

class FrontStore::Segments {
 public:
  class iterator {
   public:
    using value_type = FrontSegment;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Segments* s, std::uint32_t e) : s_(s), e_(e) { skip(); }
    FrontSegment operator*() const;
    iterator& operator++() {
      ++e_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return e_ == o.e_; }

   private:
    void skip();
    const Segments* s_ = nullptr;
    std::uint32_t e_ = 0;
  };

  Segments(const FrontStore& store, std::span<const Point2> points, std::uint32_t first, std::uint32_t end)
      : store_(&store), points_(points), first_(first), end_(end) {}
  iterator begin() const { return iterator(this, first_); }
  iterator end() const { return iterator(this, end_); }

 private:
  const FrontStore* store_;
  std::span<const Point2> points_;
  std::uint32_t first_, end_;
};

// Whether the front segment from a (node na) to b (node nb) enters the counter-clockwise cell with
// corners c (nodes `nodes`): a lies inside or on it and is no corner, or the segment crosses an edge
// of the cell that it does not touch at a node.
bool segment_enters_cell(std::span<const Point2> c, std::span<const std::uint32_t> nodes, const Point2& a,
                         const Point2& b, std::uint32_t na, std::uint32_t nb);

// Positions of the given working nodes, in order.
std::vector<Point2> node_positions(std::span<const Point2> points, std::span<const std::uint32_t> nodes);

}  // namespace pym::paving

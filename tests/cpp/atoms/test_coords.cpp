/*
 * Checks the node registry `Coords`, the counted `Node` holders on top of it, and the bulk moves
 * `displace` and `set_positions`. Nodes are added with a count, holders raise and lower it, and
 * `gc` then removes nodes left at zero without giving their ids out again. Many cases drive a call
 * into failure, compare the exact message through `error_of`, where an empty string means no
 * error, and then check that the registry is as it was. Axisymmetric registries get extra cases
 * because their first coordinate is a radius that may be neither negative nor NaN. Bulk moves read
 * their values from `FakeField`, a map-backed field that can leave entries out on purpose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "atoms/node.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "meshing/move_nodes.hpp"
#include "base/parallel.hpp"

namespace {

using pym::Coords;
using pym::CoordsHandle;
using pym::Node;

using pym::testing::error_of;

// Shared end of the radius messages. Tests put the operation and the value in front and mostly
// compare whole strings, so a change of wording has to be made here too.
const char* kRadiusTail = " in an axisymmetric Coords (x = r ≥ 0, y = z along the axis of revolution)";

// Local shorthand; the registry-matching test names `pym::testing::registry` in full to get the
// other helper.
CoordsHandle registry(std::uint8_t dim = 2) { return CoordsHandle::make(Coords::create(dim)); }

// Returns a copy, so a snapshot taken before a call can be compared with the state after it.
std::vector<double> positions(const CoordsHandle& h) {
  auto c = h.read();
  return std::vector<double>(c->active_positions().begin(), c->active_positions().end());
}

// `add_node` leaves the new node at count 1 and `adopt` takes that reference over without adding
// one. `acquire` would raise the count to 2.
Node add(const CoordsHandle& h, std::vector<double> x) {
  const auto id = h.write()->add_node(x);
  return Node::adopt(h, id);
}

TEST(Coords, NewRegistry) {
  const Coords c = Coords::create(3);
  EXPECT_EQ(c.dim(), 3);
  EXPECT_EQ(c.capacity(), 0u);
  EXPECT_EQ(c.node_count(), 0u);
  // A fresh registry already has one configuration, so index 0 can be active before any
  // `add_config`.
  EXPECT_EQ(c.config_names(), std::vector<std::string>{"default"});
  EXPECT_EQ(c.active(), 0u);
  EXPECT_FALSE(c.permutation().has_value());
  EXPECT_FALSE(c.is_axisymmetric());
  EXPECT_EQ(error_of([] { Coords::create(0); }), "dim must be ≥ 1");
  const Coords a = Coords::axisymmetric();
  EXPECT_EQ(a.dim(), 2);
  EXPECT_TRUE(a.is_axisymmetric());
  EXPECT_EQ(pym::frame_name(a.frame()), "Axisymmetric");
}

// Matching goes by identity, not content: `a` and `b` are built alike and still differ. The empty
// handle is treated differently by side, refused as the second argument and accepted as the first.
TEST(Coords, MatchOfTwoRegistries) {
  const CoordsHandle a = pym::testing::registry(1), b = pym::testing::registry(1);
  EXPECT_EQ(error_of([&] { pym::check_coords_match(a, a); }), "");
  EXPECT_EQ(error_of([&] { pym::check_coords_match(a, b); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { pym::check_coords_match(a, CoordsHandle()); }), "mismatched Coords");
  // No registry of one's own takes any.
  EXPECT_EQ(error_of([&] { pym::check_coords_match(CoordsHandle(), b); }), "");
}

TEST(Coords, ReferenceCountLifecycle) {
  auto h = registry();
  std::uint32_t ids[2];
  {
    Node a = add(h, {0, 0});
    Node b = add(h, {1, 0});
    ids[0] = a.id();
    ids[1] = b.id();
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(h.read()->refcount(0), 1u);
    Node again = Node::acquire(h, 0);
    EXPECT_EQ(h.read()->refcount(0), 2u);
    Node copy = again.clone();
    EXPECT_EQ(h.read()->refcount(0), 3u);
    Node moved = std::move(copy);  // moving takes no reference and gives none back
    // Reading `copy` after the move is intended: a moved-from Node must be empty, or its
    // destructor would give back a reference it no longer holds.
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(h.read()->refcount(0), 3u);
  }
  // Holders gone: counts are 0 but both nodes stay live until a collection.
  {
    auto c = h.read();
    // `a`, `again` and `moved` each gave back one reference at the end of the scope, taking node 0
    // from 3 to 0.
    EXPECT_EQ(c->refcount(0), 0u);
    EXPECT_TRUE(c->is_alive(0));
    EXPECT_EQ(c->node_count(), 2u);
  }
  // A node at count 0 can be acquired again, and then survives the collection.
  Node revived = Node::acquire(h, 1);
  // Returns how many nodes were collected: node 0 only, since `revived` holds node 1.
  EXPECT_EQ(h.write()->gc(), 1u);
  {
    auto c = h.read();
    EXPECT_FALSE(c->is_alive(0));
    EXPECT_TRUE(c->is_alive(1));
    EXPECT_EQ(c->refcount(0), 0u);
    EXPECT_EQ(c->node_count(), 1u);
    // Capacity counts ids handed out, not live nodes, so it stays 2 after the collection.
    EXPECT_EQ(c->capacity(), 2u);
  }
  EXPECT_EQ(h.write()->gc(), 0u);
  // A collected id and one never handed out (2 equals the capacity here) give the same message.
  EXPECT_EQ(error_of([&] { Node::acquire(h, 0); }), "node 0 not found or collected");
  EXPECT_EQ(error_of([&] { Node::acquire(h, 2); }), "node 2 not found or collected");
  // Ids are never reused.
  Node next = add(h, {2, 0});
  EXPECT_EQ(next.id(), 2u);
  revived.release();
  next.release();
  // Nodes 1 and 2 were both released above, so this pass takes two.
  EXPECT_EQ(h.write()->gc(), 2u);
  EXPECT_EQ(h.read()->node_count(), 0u);
  EXPECT_EQ(add(h, {3, 0}).id(), 3u);
}

// Builds a holder for a dead node by dropping the count by hand and collecting before `adopt`.
// Cleanup paths must tolerate such a holder, while reading its position still reports the dead
// node.
TEST(Coords, CloneAndReleaseOfACollectedNodeAreSilent) {
  auto h = registry();
  const auto id = h.write()->add_node(std::vector<double>{0, 0});
  h.write()->decref(id);
  h.write()->gc();
  Node stale = Node::adopt(h, id);
  Node second = stale.clone();  // not live: nothing counted, no error
  EXPECT_EQ(h.read()->refcount(id), 0u);
  EXPECT_EQ(error_of([&] { stale.position(); }), "node 0 not found or collected");
  EXPECT_NO_THROW(stale.release());
  EXPECT_NO_THROW(second.release());
}

TEST(Coords, CountsSaturate) {
  Coords c = Coords::create(1);
  // Starting at the ceiling through the rows call avoids billions of increments.
  const std::uint32_t counts[] = {Coords::kMaxRefcount};
  const double values[] = {0.0};
  const std::uint32_t rows[] = {0};
  c.add_nodes_from_rows(1, counts, {values, 1, 1, rows});
  const std::uint32_t ids[] = {0};
  c.incref(ids);
  EXPECT_EQ(c.refcount(0), Coords::kMaxRefcount);
  // A saturated count is not frozen: the increment above was absorbed, yet one decrement still
  // lowers the count by one.
  c.decref(0);
  EXPECT_EQ(c.refcount(0), Coords::kMaxRefcount - 1);
}

TEST(Coords, AddNodeFailures) {
  struct Case {
    bool axisymmetric;
    std::vector<double> x;
    std::string message;  // "" when accepted
  };
  // NaN fails every ordered comparison, so a plain `x < 0` test would let it through; the
  // axisymmetric cases pin that it is refused, and that its sign is not printed. Negative zero
  // compares equal to zero and is accepted. A Cartesian registry takes both negative values and
  // NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {false, {1.0}, "add_node: expected 2 coordinates, got 1"},
      {false, {1.0, 2.0, 3.0}, "add_node: expected 2 coordinates, got 3"},
      {false, {-1.0, 0.0}, ""},
      {true, {-1.0, 0.0}, std::string("add_node: negative radius x = -1") + kRadiusTail},
      {true, {-0.25, 0.0}, std::string("add_node: negative radius x = -0.25") + kRadiusTail},
      {true, {0.0, 0.0}, ""},
      {true, {-0.0, 0.0}, ""},
      {true, {nan, 0.0}, std::string("add_node: negative radius x = NaN") + kRadiusTail},
      {true, {-nan, 0.0}, std::string("add_node: negative radius x = NaN") + kRadiusTail},
      {false, {nan, 0.0}, ""},
  };
  for (const auto& c : cases) {
    // A new registry for each case makes the capacity check exact: 1 after success, 0 after a
    // refusal.
    Coords r = c.axisymmetric ? Coords::axisymmetric() : Coords::create(2);
    EXPECT_EQ(error_of([&] { r.add_node(c.x); }), c.message) << c.message;
    EXPECT_EQ(r.capacity(), c.message.empty() ? 1u : 0u);
  }
}

TEST(Coords, AddNodesIsAllOrNothing) {
  Coords c = Coords::create(2);
  EXPECT_EQ(error_of([&] { c.add_nodes(std::vector<double>(5, 0.0)); }),
            "add_nodes: buffer of 5 values is not a multiple of dim = 2");
  // An empty buffer is valid and yields an empty range.
  const auto empty = c.add_nodes({});
  EXPECT_EQ(empty.first, 0u);
  EXPECT_EQ(empty.size(), 0u);
  const auto r = c.add_nodes(std::vector<double>{0, 1, 2, 3, 4, 5});
  EXPECT_EQ(r.first, 0u);
  // `end` is one past the last id, so six values in 2-D give ids 0 to 2. Node 2 holds the pair (4,
  // 5), which the position check below reads.
  EXPECT_EQ(r.end, 3u);
  EXPECT_EQ(c.refcount(2), 1u);
  EXPECT_EQ(c.position(2)[1], 5.0);

  Coords a = Coords::axisymmetric();
  // With a second configuration, the checks below show that a refused call leaves no partial rows
  // in either buffer.
  a.add_config("other");
  // The bad radius belongs to the third node, so two valid nodes come before it and must not be
  // kept.
  EXPECT_EQ(error_of([&] { a.add_nodes(std::vector<double>{1, 0, 2, 0, -0.5, 0}); }),
            std::string("add_nodes: negative radius x = -0.5") + kRadiusTail);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_TRUE(a.configs()[0].empty());
  EXPECT_TRUE(a.configs()[1].empty());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_of([&] { a.add_nodes(std::vector<double>{1, 0, nan, 0}); }),
            std::string("add_nodes: negative radius x = NaN") + kRadiusTail);
  EXPECT_EQ(a.capacity(), 0u);
}

TEST(Coords, AddNodesFromRows) {
  Coords c = Coords::create(3);
  c.add_config("deformed");
  // An empty permutation is valid while the capacity is 0. It counts as set, so later nodes extend
  // it, which gives {0, 1} below.
  c.set_permutation({});
  // Source rows of 2 values; the third axis stays 0.
  const std::vector<double> src = {1, 2, 3, 4, 5, 6};
  // Rows are picked in this order: node 0 takes row 2, (5, 6), and node 1 takes row 0, (1, 2). Row
  // 1 is not used.
  const std::uint32_t rows[] = {2, 0};
  const std::uint32_t counts[] = {0, 7};
  const auto r = c.add_nodes_from_rows(2, counts, {src, 2, 2, rows});
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.end, 2u);
  EXPECT_EQ(c.configs()[0], (std::vector<double>{5, 6, 0, 1, 2, 0}));
  // New nodes are written to both configurations, not just the active one.
  EXPECT_EQ(c.configs()[1], c.configs()[0]);
  EXPECT_EQ(c.refcount(0), 0u);
  EXPECT_EQ(c.refcount(1), 7u);
  EXPECT_EQ(*c.permutation(), (std::vector<std::uint32_t>{0, 1}));

  Coords a = Coords::axisymmetric();
  // One node exists beforehand, so a refused call must return to capacity 1 and two stored values
  // rather than to empty.
  a.add_node(std::vector<double>{1, 1});
  const std::vector<double> bad = {1, 0, -2, 0};
  const std::uint32_t both[] = {0, 1};
  const std::uint32_t ones[] = {1, 1};
  EXPECT_EQ(error_of([&] { a.add_nodes_from_rows(2, ones, {bad, 2, 2, both}); }),
            std::string("add_nodes: negative radius x = -2") + kRadiusTail);
  EXPECT_EQ(a.capacity(), 1u);
  EXPECT_EQ(a.configs()[0].size(), 2u);
  const std::vector<double> not_a_radius = {1, 0, std::numeric_limits<double>::quiet_NaN(), 0};
  EXPECT_EQ(error_of([&] { a.add_nodes_from_rows(2, ones, {not_a_radius, 2, 2, both}); }),
            std::string("add_nodes: negative radius x = NaN") + kRadiusTail);
  EXPECT_EQ(a.capacity(), 1u);
  EXPECT_EQ(a.configs()[0].size(), 2u);
}

TEST(Coords, ConfigurationsAndPositions) {
  Coords c = Coords::create(2);
  c.add_node(std::vector<double>{1, 2});
  // Adding a configuration returns its index and does not activate it; `select` does that.
  EXPECT_EQ(c.add_config("moved"), 1u);
  EXPECT_EQ(c.active(), 0u);
  c.select(1);
  const auto before = c.revision();
  // Writes to the active configuration only: index 1 becomes (5, 6) while index 0 keeps (1, 2).
  c.set_position(0, std::vector<double>{5, 6});
  EXPECT_GT(c.revision(), before);
  EXPECT_EQ(c.position_copy(0), (std::vector<double>{5, 6}));
  EXPECT_EQ(c.configs()[0], (std::vector<double>{1, 2}));
  // Missing axes are filled with 0 to make three values.
  EXPECT_EQ(c.point3(0), (std::array<double, 3>{5, 6, 0}));
  EXPECT_EQ(error_of([&] { c.select(2); }), "select: index 2 ≥ configuration count (2)");
  EXPECT_EQ(c.add_config("moved"), 2u);  // names are not checked
  // The copy is taken from the active configuration, index 1, hence (5, 6) and not (1, 2).
  EXPECT_EQ(c.configs()[2], (std::vector<double>{5, 6}));

  // set_position checks, in order: liveness, length, radius.
  Coords a = Coords::axisymmetric();
  a.add_node(std::vector<double>{1, 1});
  // This call breaks all three rules at once: unknown node, one value instead of two, negative
  // radius. Each later call repairs the rule just reported, so the next check shows.
  EXPECT_EQ(error_of([&] { a.set_position(3, std::vector<double>{-1}); }), "node 3 not found or collected");
  EXPECT_EQ(error_of([&] { a.set_position(0, std::vector<double>{-1}); }),
            "set_position: expected 2 coordinates, got 1");
  EXPECT_EQ(error_of([&] { a.set_position(0, std::vector<double>{-1, 0}); }),
            std::string("set_position: negative radius x = -1") + kRadiusTail);
  EXPECT_EQ(error_of([&] { a.set_position(0, std::vector<double>{std::nan(""), 0}); }),
            std::string("set_position: negative radius x = NaN") + kRadiusTail);
  EXPECT_EQ(a.position_copy(0), (std::vector<double>{1, 1}));
}

TEST(Coords, SetPermutation) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0, 1}, "set_permutation: length 2 ≠ capacity 3"},
      {{0, 3, 1}, "set_permutation: value 3 ≥ capacity 3"},
      {{1, 1, 0}, "set_permutation: duplicate value 1"},
  };
  Coords c = Coords::create(1);
  c.add_nodes(std::vector<double>{0, 1, 2});
  // A valid permutation is set first, so the loop can show that each refused one leaves it in
  // place.
  c.set_permutation({2, 0, 1});
  for (const auto& k : cases) {
    EXPECT_EQ(error_of([&] { c.set_permutation(k.values); }), k.message);
    EXPECT_EQ(*c.permutation(), (std::vector<std::uint32_t>{2, 0, 1}));
  }
  c.add_node(std::vector<double>{3});
  // The new node maps to its own id, which keeps the list a permutation of the larger capacity.
  EXPECT_EQ(*c.permutation(), (std::vector<std::uint32_t>{2, 0, 1, 3}));
  c.clear_permutation();
  EXPECT_FALSE(c.permutation().has_value());
}

// Each case puts valid ids before the failing one, so a loop that changed counts as it checked
// would leave a difference in `refcounts()`. In {5, 5} node 5 has count 1, so only its second
// decrement is at fault and the first must not stick.
TEST(Coords, BulkCountChangesAreAllOrNothing) {
  Coords c = Coords::create(1);
  c.add_nodes(std::vector<double>(6, 0.0));
  c.decref(4);
  c.gc();  // node 4 is dead
  struct Case {
    const char* op;
    std::vector<std::uint32_t> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"decref_all", {5, 5}, "decref_all: refcount already zero for node 5"},
      {"decref_all", {0, 1, 4}, "node 4 not found or collected"},
      {"decref_all", {0, 9}, "node 9 not found or collected"},
      {"incref", {0, 1, 4}, "node 4 not found or collected"},
      {"check_alive", {3, 4}, "node 4 not found or collected"},
  };
  for (const auto& k : cases) {
    const std::vector<std::uint32_t> before = c.refcounts();
    const std::string op = k.op;
    EXPECT_EQ(error_of([&] {
                if (op == "decref_all") c.decref_all(k.ids);
                if (op == "incref") c.incref(k.ids);
                if (op == "check_alive") c.check_alive(k.ids);
              }),
              k.message)
        << op;
    EXPECT_EQ(c.refcounts(), before) << op;
  }
  const std::uint32_t twice[] = {0, 0};
  // Repeated ids count once per occurrence: node 0 goes from 1 to 3 and back to 1.
  c.incref(twice);
  EXPECT_EQ(c.refcount(0), 3u);
  c.decref_all(twice);
  EXPECT_EQ(c.refcount(0), 1u);
  c.decref(0);
  // Node 0 is at zero but not yet collected, so it is still live and gets the count message; node
  // 4 is dead and gets the liveness one.
  EXPECT_EQ(error_of([&] { c.decref(0); }), "decref: refcount already zero for node 0");
  EXPECT_EQ(error_of([&] { c.decref(4); }), "node 4 not found or collected");
}

TEST(Coords, LivenessSearchOverLongListsAnyThreadCount) {
  Coords c = Coords::create(1);
  c.add_nodes(std::vector<double>(1000, 0.0));
  for (std::uint32_t id : {17u, 801u}) c.decref(id);
  c.gc();
  std::vector<std::uint32_t> ids(100000);
  // 7919 shares no factor with 1000, so each run of 1000 entries visits every node once, and each
  // dead id appears 100 times across the list.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>((i * 7919) % 1000);
  for (std::size_t threads : {1u, 4u, 16u}) {
    pym::par::ThreadLimit limit(threads);
    const std::string m = error_of([&] { c.check_alive(ids); });
    // Either dead node may be reported, since the test does not fix which one a parallel search
    // finds first.
    EXPECT_TRUE(m == "node 17 not found or collected" || m == "node 801 not found or collected") << m;
    // Only the last id is dead: the search must reach the far end.
    std::vector<std::uint32_t> late(ids.size(), 3);
    late.back() = 801;
    EXPECT_EQ(error_of([&] { c.check_alive(late); }), "node 801 not found or collected");
    // With the dead id replaced the same list must pass, so the failure before came from that last
    // entry alone.
    late.back() = 3;
    EXPECT_NO_THROW(c.check_alive(late));
  }
}

TEST(Coords, RestoreSetsCountsToZeroAndChecksFields) {
  // The flags {1, 0} mark node 0 live and node 1 dead. Node 0 comes back with count 0, so holders
  // have to acquire it again.
  auto c = Coords::restore(2, pym::CoordsFrame::Cartesian, {{0, 0, 1, 1}}, {"default"}, 0, {1, 0}, std::nullopt);
  EXPECT_EQ(c.node_count(), 1u);
  EXPECT_EQ(c.refcount(0), 0u);
  EXPECT_FALSE(c.is_alive(1));
  // The dead slot 1 is not filled; the new node gets the next id.
  EXPECT_EQ(c.add_node(std::vector<double>{2, 2}), 2u);
  // Two nodes in 2-D need four values and this has three. The next two calls fail on an
  // axisymmetric frame with dim 3 and on a permutation that repeats 1.
  EXPECT_THROW(Coords::restore(2, pym::CoordsFrame::Cartesian, {{0, 0, 1}}, {"default"}, 0, {1, 0}, std::nullopt),
               pym::Error);
  EXPECT_THROW(Coords::restore(3, pym::CoordsFrame::Axisymmetric, {{}}, {"default"}, 0, {}, std::nullopt),
               pym::Error);
  EXPECT_THROW(Coords::restore(1, pym::CoordsFrame::Cartesian, {{0, 0}}, {"default"}, 0, {1, 1},
                               std::vector<std::uint32_t>{1, 1}),
               pym::Error);
  // Stored radii pass the checks of every write, so a configuration copied later holds none
  // below zero and no NaN.
  for (const double r : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    // The bad radius sits in the second, inactive configuration, so checking only the active one
    // would miss it. `rfind(prefix, 0)` yields 0 exactly when the message starts with the prefix,
    // which leaves the printed value out of the comparison.
    EXPECT_EQ(error_of([&] {
                Coords::restore(2, pym::CoordsFrame::Axisymmetric, {{0, 0}, {r, 0}}, {"a", "b"}, 0, {1},
                                std::nullopt);
              }).rfind("serialization error: Coords: restore: negative radius x = ", 0),
              0u);
  }
}

// A node field given as (node, component) -> value.
class FakeField : public pym::NodeValues {
 public:
  FakeField(CoordsHandle coords, std::vector<std::string> names, std::vector<std::uint32_t> nodes,
            std::map<std::pair<std::uint32_t, std::string>, double> values)
      : coords_(std::move(coords)), names_(std::move(names)), nodes_(std::move(nodes)), values_(std::move(values)) {}
  CoordsHandle coords() const override { return coords_; }
  std::vector<std::string> components() const override { return names_; }
  std::vector<std::uint32_t> distinct_nodes() const override { return nodes_; }
  // A missing pair fails through `pym::fail`, so tests can leave a value out and expect this
  // message from the bulk call.
  double value(std::uint32_t node, const std::string& component) const override {
    auto it = values_.find({node, component});
    if (it == values_.end()) {
      pym::fail("no subfield defines (node " + std::to_string(node) + ", component " + component + ")");
    }
    return it->second;
  }

 private:
  CoordsHandle coords_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> nodes_;
  std::map<std::pair<std::uint32_t, std::string>, double> values_;
};

// Every listed component of every listed node set to v.
FakeField uniform(const CoordsHandle& h, std::vector<std::string> names, std::vector<std::uint32_t> nodes, double v) {
  std::map<std::pair<std::uint32_t, std::string>, double> values;
  for (auto n : nodes) {
    for (const auto& c : names) values[{n, c}] = v;
  }
  return FakeField(h, names, nodes, values);
}

TEST(BulkPositions, DisplaceAndSetPositions) {
  auto h = registry();
  h.write()->add_nodes(std::vector<double>{0, 0, 1, 1});
  // Nodes are listed as 1, 0 to show that values follow the node id, not the place in the list.
  // Node 0 moves from (0, 0) to (0.5, -1) and node 1 from (1, 1) to (3, 4).
  FakeField u(h, {"ux", "uy"}, {1, 0}, {{{0, "ux"}, 0.5}, {{0, "uy"}, -1}, {{1, "ux"}, 2}, {{1, "uy"}, 3}});
  pym::displace(u);
  EXPECT_EQ(h.read()->position_copy(0), (std::vector<double>{0.5, -1}));
  EXPECT_EQ(h.read()->position_copy(1), (std::vector<double>{3, 4}));
  // The extra component T is ignored: without explicit names the axes are read from X and Y.
  FakeField xy(h, {"X", "Y", "T"}, {0}, {{{0, "X"}, 7}, {{0, "Y"}, 8}});
  pym::set_positions(xy);
  EXPECT_EQ(h.read()->position_copy(0), (std::vector<double>{7, 8}));
  FakeField t(h, {"T", "S"}, {0}, {{{0, "T"}, 1}, {{0, "S"}, 2}});
  // Explicit names are given in axis order, so S = 2 becomes x and T = 1 becomes y, although the
  // field lists T first.
  pym::set_positions(t, std::vector<std::string>{"S", "T"});
  EXPECT_EQ(h.read()->position_copy(0), (std::vector<double>{2, 1}));
}

TEST(BulkPositions, FailuresChangeNoPosition) {
  auto plane = registry();
  plane.write()->add_nodes(std::vector<double>{0, 0, 1, 1, 2, 2});
  plane.write()->decref(2);
  plane.write()->gc();  // node 2 is dead
  auto ring = CoordsHandle::make(Coords::axisymmetric());
  ring.write()->add_nodes(std::vector<double>{1, 0, 1, 1});
  // Four axes are more than the default name list covers, which leads to the "got 3" message
  // below.
  auto d4 = registry(4);
  d4.write()->add_node(std::vector<double>{0, 0, 0, 0});

  struct Case {
    const char* name;
    CoordsHandle coords;
    bool displace;
    FakeField field;
    std::optional<std::vector<std::string>> names;
    std::string message;
  };
  // Cases share the `plane` and `ring` registries, so a case that changed a position would also
  // disturb the ones after it.
  std::vector<Case> cases;
  cases.push_back({"missing component", plane, true, FakeField(plane, {"ux"}, {0}, {{{0, "ux"}, 1}}), std::nullopt,
                   "component 'uy' not in field (has: [ux])"});
  cases.push_back({"too few names", d4, false, FakeField(d4, {"X"}, {0}, {}), std::nullopt,
                   "expected 4 component name(s) (one per axis), got 3"});
  cases.push_back({"explicit names", plane, false, FakeField(plane, {"X"}, {0}, {}),
                   std::vector<std::string>{"X"}, "expected 2 component name(s) (one per axis), got 1"});
  // The dead node is listed last: nodes 0 and 1 could already have been written if liveness were
  // checked during the writes.
  cases.push_back({"dead node last", plane, false, uniform(plane, {"X", "Y"}, {0, 1, 2}, 9), std::nullopt,
                   "node 2 not found or collected"});
  cases.push_back({"dead node displaced", plane, true, uniform(plane, {"ux", "uy"}, {0, 2}, 9), std::nullopt,
                   "node 2 not found or collected"});
  // Only the last value needed is absent, so the values must be gathered before the first write.
  cases.push_back({"value missing", plane, false,
                   FakeField(plane, {"X", "Y"}, {0, 1}, {{{0, "X"}, 9}, {{0, "Y"}, 9}, {{1, "X"}, 9}}), std::nullopt,
                   "no subfield defines (node 1, component Y)"});
  // The check applies to the result, not to the displacement: node 1 has radius 1 and 1 - 1.5 =
  // -0.5. The valid move of node 0 must be dropped with it. The message names `set_position` for a
  // displacement as well.
  cases.push_back({"negative radius after the move", ring, true,
                   FakeField(ring, {"ux", "uy"}, {0, 1},
                             {{{0, "ux"}, 5}, {{0, "uy"}, 5}, {{1, "ux"}, -1.5}, {{1, "uy"}, 0}}),
                   std::nullopt, std::string("set_position: negative radius x = -0.5") + kRadiusTail});
  cases.push_back({"NaN radius after the move", ring, true,
                   FakeField(ring, {"ux", "uy"}, {0, 1},
                             {{{0, "ux"}, 5}, {{0, "uy"}, 5}, {{1, "ux"}, std::nan("")}, {{1, "uy"}, 0}}),
                   std::nullopt, std::string("set_position: negative radius x = NaN") + kRadiusTail});
  cases.push_back({"NaN radius set", ring, false,
                   FakeField(ring, {"X", "Y"}, {0}, {{{0, "X"}, std::nan("")}, {{0, "Y"}, 0}}), std::nullopt,
                   std::string("set_position: negative radius x = NaN") + kRadiusTail});
  for (auto& c : cases) {
    // A snapshot by value. Any NaN that was written would also show up in the comparison, because
    // NaN is not equal to itself.
    const std::vector<double> before = positions(c.coords);
    EXPECT_EQ(error_of([&] {
                if (c.displace) {
                  pym::displace(c.field, c.names);
                } else {
                  pym::set_positions(c.field, c.names);
                }
              }),
              c.message)
        << c.name;
    EXPECT_EQ(positions(c.coords), before) << c.name;
  }
}

}  // namespace

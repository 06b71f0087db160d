/*
 * Checks that restricting a node field onto other supports gives what reading the field node by
 * node gives. Overlap builds a source of two zones that share a third of the nodes and the name u,
 * and its expected() supplies the reference values through NodeField::value. The tests pass from a
 * shuffled target under several thread counts, to targets reusing the source's own supports, to
 * refused inputs. A target must be attached to the field's own Coords, so the fixture makes
 * supports through its single coords handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"
#include "analysis/node_field/restrict.hpp"

namespace {

using namespace pym;
using Names = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;
using pym::testing::error_of;

// n nodes on a line; zone a over the first two thirds carries (u, v), zone b over the last two
// thirds carries (T, u); both filled with distinct values.
struct Overlap {
  CoordsHandle coords = CoordsHandle::make(Coords::create(1));
  NodeField field;
  std::uint32_t n;

  explicit Overlap(std::uint32_t count) : n(count) {
    std::vector<double> x(n);
    for (std::uint32_t i = 0; i < n; ++i) x[i] = i;
    coords.write()->add_nodes(x);
    Ids first, last;
    // For n = 30 this zone takes nodes 0 to 19 and the next one 10 to 29, so nodes 10 to 19 carry
    // u twice.
    for (std::uint32_t i = 0; i < 2 * n / 3; ++i) first.push_back(i);
    for (std::uint32_t i = n / 3; i < n; ++i) last.push_back(i);
    field.add_sub(zone(first, {"u", "v"}, 1.0));
    field.add_sub(zone(last, {"T", "u"}, 1000.0));
  }
  SubMeshHandle poi1(const Ids& ids) const { return SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids)); }
  SubNodeFieldHandle zone(const Ids& ids, Names names, double base) const {
    SubNodeField z = SubNodeField::create(poi1(ids), std::move(names));
    auto v = z.values_mut();
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<double>(i);
    return SubNodeFieldHandle::make(std::move(z));
  }
  // A mesh of the zones' own supports.
  Mesh supports() const {
    Mesh m;
    // Passes on the zones' support handles themselves rather than equal copies, which is what lets
    // the tests compare with same().
    for (const auto& h : field.subs()) m.add_sub(h.read()->support());
    return m;
  }
  // NodeField::value's answer, 0.0 where no zone defines the pair.
  double expected(std::uint32_t node, const std::string& name) const {
    try {
      return field.value(node, name);
    } catch (const Error&) {
      return 0.0;
    }
  }
};

TEST(Restrict, EachComponentAsValueReadsItWhateverTheThreadCount) {
  Overlap o(6000);
  Ids shuffled(o.n + 10);  // ten nodes beyond the field's
  std::vector<double> extra(10, 0.0);
  o.coords.write()->add_nodes(extra);
  // Ids 6000 to 6009 belong to no zone, so the reference for them is 0.0 in each component.
  for (std::uint32_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  Mesh target;
  target.add_sub(o.poi1(shuffled));
  std::vector<double> first;
  // The single-threaded run must come first: it is checked against the field and then stored as
  // the reference for 2 and 8 threads, which must match it exactly, without tolerance.
  for (std::size_t threads : {1u, 2u, 8u}) {
    par::ThreadLimit limit(threads);
    const NodeField r = node_field::restrict(o.field, target);
    ASSERT_EQ(r.size(), 1u);
    const auto z = r.subs()[0].read();
    // The names are the union over the source zones in order of first appearance: u and v from
    // zone a, then T from zone b, whose u is already listed.
    EXPECT_EQ(z->components(), (Names{"u", "v", "T"}));
    EXPECT_TRUE(z->support().same(target.subs()[0]));
    if (threads == 1) {
      for (std::uint32_t node : shuffled)
        for (const std::string name : {"u", "v", "T"}) ASSERT_EQ(z->value(node, name), o.expected(node, name));
      first.assign(z->values().begin(), z->values().end());
    } else {
      EXPECT_TRUE(std::equal(first.begin(), first.end(), z->values().begin(), z->values().end())) << threads;
    }
  }
}

TEST(Restrict, OntoTheSourceSupportsAndLikeItself) {
  // The new zones stand on the very supports the source zones are read from.
  Overlap o(300);
  Mesh own = o.supports();
  const NodeField r = node_field::restrict(o.field, own);
  ASSERT_EQ(r.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(r.subs()[i].read()->support().same(own.subs()[i]));
  // With n = 300 zone b covers nodes 100 to 299 and zone a stops at 199, so node 250 has T but no
  // u.
  EXPECT_EQ(r.value(250, "T"), o.expected(250, "T"));
  EXPECT_EQ(r.subs()[1].read()->value(150, "u"), o.field.value(150, "u"));  // from zone a, first holding it

  const NodeField like = node_field::restrict_like(o.field, o.field);
  ASSERT_EQ(like.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto a = like.subs()[i].read();
    const auto b = o.field.subs()[i].read();
    EXPECT_TRUE(a->support().same(b->support()));
    // Unlike restrict, which gives a zone the union of names, restrict_like keeps the target
    // zone's own list, so the second zone stays (T, u).
    EXPECT_EQ(a->components(), b->components());
  }
  EXPECT_EQ(like.subs()[1].read()->value(150, "u"), o.field.value(150, "u"));
}

TEST(Restrict, Refusals) {
  // Both fixtures hold identical positions, so the refusals below rest on which Coords object is
  // used, not on its contents.
  Overlap o(30), other(30);
  EXPECT_EQ(error_of([&] { node_field::restrict(o.field, other.supports()); }),
            "restrict: mesh is not attached to the same Coords");
  EXPECT_EQ(error_of([&] { node_field::restrict_like(o.field, other.field); }),
            "restrict_like: target is not attached to the same Coords");
  EXPECT_EQ(error_of([&] { node_field::restrict(o.field, Mesh()); }), "coords: mesh has no submeshes");
  EXPECT_EQ(error_of([&] { node_field::restrict(NodeField(), o.supports()); }),
            "index 0 out of bounds (len=0)");
}

}  // namespace

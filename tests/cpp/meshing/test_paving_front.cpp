/*
 * Checks the slot store that holds the fronts: loops are circular lists of entries linked by
 * index, each entry naming a mesh node. Freed slots go on a stack that the next added loop pops
 * from, so slot numbers are not node numbers and a loop's entries need not ascend. The other tests
 * cover a walk over damaged links, views over live entries and refusals of bad indices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "meshing/paving/front.hpp"

namespace {

using pym::Point2;
using pym::paving::FrontSegment;
using pym::paving::FrontStore;
using Ids = std::vector<std::uint32_t>;

TEST(FrontStore, LoopsLinkInOrderAndFreedSlotsAreReusedLastFreedFirst) {
  FrontStore f;
  EXPECT_EQ(f.add_loop(Ids{10, 11, 12}), 0u);
  const Ids next = {f.entries[0].next, f.entries[1].next, f.entries[2].next};
  const Ids prev = {f.entries[0].prev, f.entries[1].prev, f.entries[2].prev};
  EXPECT_EQ(next, (Ids{1, 2, 0}));
  EXPECT_EQ(prev, (Ids{2, 0, 1}));
  EXPECT_EQ(f.walk(0), (Ids{0, 1, 2}));
  EXPECT_EQ(f.walk(1), (Ids{1, 2, 0}));
  EXPECT_EQ(f.loop_nodes(f.walk(2)), (Ids{12, 10, 11}));

  f.remove_loop(0);
  EXPECT_EQ(f.free, (Ids{0, 1, 2}));
  EXPECT_TRUE(std::none_of(f.entries.begin(), f.entries.end(), [](const auto& e) { return e.alive; }));
  // Node 20 takes slot 2 and node 21 slot 1, popped from the end of the free list; slot 0 stays
  // free for the lone entry below.
  EXPECT_EQ(f.add_loop(Ids{20, 21}), 2u);  // the last freed slot first
  EXPECT_EQ(f.entries[2].next, 1u);
  EXPECT_EQ(f.entries[1].next, 2u);
  EXPECT_EQ(f.entries[1].node, 21u);
  EXPECT_EQ(f.free, (Ids{0}));
  EXPECT_EQ(f.entries.size(), 3u);
  // A lone entry is a loop of one.
  const std::uint32_t lone = f.add_loop(Ids{30});
  EXPECT_EQ(lone, 0u);
  EXPECT_EQ(f.walk(lone), (Ids{0}));
  EXPECT_EQ(f.add_loop(Ids{40}), 3u);  // nothing free: appended
}

TEST(FrontStore, WalkOfABrokenChainEnds) {
  FrontStore f;
  f.add_loop(Ids{0, 1, 2, 3});
  f.entries[3].next = 1;  // 0 → 1 → 2 → 3 → 1 …
  EXPECT_EQ(f.walk(0).size(), 5u);  // one more than the slots, then it stops
}

TEST(FrontStore, LiveSegmentsSkipDeadEntriesAndGatherPositions) {
  const std::vector<Point2> pts = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {5, 5}};
  FrontStore f;
  const auto a = f.add_loop(Ids{0, 1, 2});
  const auto b = f.add_loop(Ids{3, 4, 2});
  // With nothing freed yet, the second loop takes slots 3, 4 and 5, so `b + 1` and `b + 2` are its
  // other entries.
  f.entries[b].frozen = f.entries[b + 1].frozen = f.entries[b + 2].frozen = 1;
  f.remove_loop(a);
  std::vector<std::tuple<Point2, std::uint32_t, Point2>> got;
  for (const FrontSegment& s : f.live_segments(pts)) got.emplace_back(s.start, s.entry, s.end);
  const std::vector<std::tuple<Point2, std::uint32_t, Point2>> want = {
      {{0, 1}, 3, {5, 5}}, {{5, 5}, 4, {1, 1}}, {{1, 1}, 5, {0, 1}}};
  EXPECT_EQ(got, want);
  // The range is half-open: from 4 up to but not including 5 leaves one segment.
  EXPECT_EQ(std::distance(f.live_segments(pts, 4, 5).begin(), f.live_segments(pts, 4, 5).end()), 1);
  EXPECT_EQ(f.frozen_positions(pts), (std::vector<Point2>{{0, 1}, {5, 5}, {1, 1}}));
  EXPECT_EQ(f.entry_positions(pts, Ids{5, 3}), (std::vector<Point2>{{1, 1}, {0, 1}}));
  f.remove_loop(b);
  EXPECT_EQ(f.live_segments(pts).begin(), f.live_segments(pts).end());
}

TEST(FrontStore, IndicesOutOfRangeAreInternalErrors) {
  FrontStore f;
  EXPECT_THROW(f.add_loop(Ids{}), pym::Panic);
  EXPECT_THROW(f.walk(0), pym::Panic);
  f.add_loop(Ids{7, 8});
  const std::vector<Point2> one = {{0, 0}};
  // Entry 1 exists but names node 8, and the point array holds one point.
  EXPECT_THROW(f.entry_positions(one, Ids{1}), pym::Panic);
}

}  // namespace

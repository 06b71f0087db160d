// The gmsh reader's record, the flat-array import core, file replacement and the VTK series.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "base/files.hpp"
#include "exchange/vtk.hpp"
#include "exchange/arrays.hpp"
#include "exchange/gmsh.hpp"
#include "test_support.hpp"

namespace pym {
namespace {

using testing::error_of;

// Passes the characters on as a span without copying them.
MshData parse(std::string_view text) { return parse_msh(std::span<const char>(text.data(), text.size())); }

// Binary mode keeps the bytes as written, so line ends can be compared exactly.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives a test its own directory and deletes it with all its contents when the object dies, also
// when an assertion leaves the test early.
class TempDir {
 public:
  TempDir() {
    // The process id keeps parallel test processes apart, and the counter keeps apart several
    // objects in one process.
    path_ = std::filesystem::temp_directory_path() /
            ("pym_exchange_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(GmshReader, RecordsNodesRunsAndGroups) {
  // Mixes CRLF and LF line ends. Surface 7 is declared with the physical groups 1 and 2, while the
  // second element block lies on surface 8, which has no declaration. Node tags come in the order
  // 9, 1, 4.
  const std::string text =
      "$MeshFormat\r\n4.1 0 8\r\n$EndMeshFormat\r\n"
      "$PhysicalNames\r\n2\r\n2 1 \"a\"\r\n2 2 \"b\"\r\n$EndPhysicalNames\r\n"
      "$Entities\n0 0 1 0\n7 0 0 0 1 1 0 2 1 2 0\n$EndEntities\n"
      "$Nodes\n2 3 1 9\n2 7 0 2\n9\n1\n1 1 0\n0 0 0\n2 7 0 1\n4\n0 1 0\n$EndNodes\n"
      "$Elements\n2 3 1 3\n2 7 2 2\n1 1 9 4\n2 9 4 1\n2 8 2 1\n3 1 9 4\n$EndElements\n";
  const MshData d = parse(text);
  // Nodes are sorted by tag and the coordinates move with them: node 9 was read first, but its 1,
  // 1, 0 ends up last.
  EXPECT_EQ(d.tags, (std::vector<std::uint64_t>{1, 4, 9}));
  EXPECT_EQ(d.xyz, (std::vector<double>{0, 0, 0, 0, 1, 0, 1, 1, 0}));
  ASSERT_EQ(d.runs.size(), 2u);
  EXPECT_EQ(d.runs[0].count, 2u);
  EXPECT_EQ(d.group_lists[d.runs[0].groups], (std::vector<std::string>{"a", "b"}));
  // Elements on a surface without a group are kept under a reserved name instead of being dropped.
  EXPECT_EQ(d.group_lists[d.runs[1].groups], (std::vector<std::string>{"<ungrouped>"}));
  // Elements refer to nodes by file tag, not by position in the sorted list, and follow one
  // another across both runs.
  EXPECT_EQ(d.node_tags, (std::vector<std::uint64_t>{1, 9, 4, 9, 4, 1, 1, 9, 4}));
  EXPECT_EQ(d.element_count(), 3u);
}

TEST(GmshReader, QuotesTokensInMessages) {
  // Quotes, backslashes and tabs are escaped. The precomposed é is kept, while the combining
  // accent after it is written as its code point.
  EXPECT_EQ(msh_quoted("a\"b\\c\td\u00e9\u0301"), "\"a\\\"b\\\\c\\td\u00e9\\u{301}\"");
  // The no-break space before x separates tokens, so it is absent from the message. The zero-width
  // space does not separate: it stays in the token and is made visible by its code.
  const std::string bad = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n1\n1 0 \u00a0x\u200b 0\n$EndNodes\n";
  EXPECT_EQ(error_of([&] { parse(bad); }), "gmsh: expected a number, got \"x\\u{200b}\"");
}

TEST(GmshReader, NumbersAcceptedAndRefused) {
  // Puts the text in place of the x coordinate of a one-node file and returns the value read. The
  // tag is written +1, so a leading plus on an integer is tested as well.
  const auto node = [](const std::string& x) {
    const MshData d = parse("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n1\n+1 " + x +
                            " 0 0\n$EndNodes\n$Elements\n0\n$EndElements\n");
    return d.xyz[0];
  };
  EXPECT_EQ(node("1.5e2"), 150.0);
  EXPECT_EQ(node("-.5"), -0.5);
  EXPECT_EQ(node("5."), 5.0);
  EXPECT_EQ(node("+INF"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(node("NaN")));
  // A number too large becomes infinity and one too small becomes 0; neither is an error.
  EXPECT_EQ(node("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(node("1e-999"), 0.0);
  // Each form must be refused as a whole token: a partial read would take 0 from "0x10" or 1 from
  // "1,5" and "1e".
  for (const char* bad : {"+", "e5", "0x10", "nan(1)", "1,5", "--1", "1e"})
    EXPECT_EQ(error_of([&] { node(bad); }), std::string("gmsh: expected a number, got \"") + bad + "\"");
}

TEST(FlatArrays, TagIndexDenseAndHashedAgree) {
  const std::vector<std::uint64_t> dense_tags = {3, 1, 2}, sparse_tags = {10, 20, 30};
  for (const auto& tags : {dense_tags, sparse_tags}) {
    // The number beside a list is the position given to its first tag. With 5, the tags 3, 1, 2
    // are found at 5, 6 and 7, following list order and not tag order.
    const std::pair<std::span<const std::uint64_t>, std::uint32_t> lists[] = {{tags, 5u}};
    const auto idx = TagIndex<std::uint64_t>::build(lists, "node");
    // The compact tags 3, 1, 2 are expected to get the dense form, and 10, 20, 30 the other one;
    // lookups must not show the difference.
    EXPECT_EQ(idx.dense(), &tags == &dense_tags || tags[0] == 3);
    for (std::size_t k = 0; k < tags.size(); ++k) EXPECT_EQ(idx.find(tags[k]), 5 + k);
    // 0 and 99 lie below and above the tags of both lists, so a dense table must check its bounds
    // at both ends.
    EXPECT_FALSE(idx.find(0).has_value());
    EXPECT_FALSE(idx.find(99).has_value());
  }
  const std::vector<std::int64_t> negative = {-3, 5};
  const std::pair<std::span<const std::int64_t>, std::uint32_t> neg[] = {{negative, 0u}};
  // The sign is checked first, so a negative tag is reported as such and is not looked up after
  // conversion to an unsigned value.
  EXPECT_EQ(error_of([&] { TagIndex<std::int64_t>::build(neg, "node"); }), "negative node tag -3");
  const std::vector<std::int64_t> twice = {4, 5, 4};
  const std::pair<std::span<const std::int64_t>, std::uint32_t> tw[] = {{twice, 0u}};
  EXPECT_EQ(error_of([&] { TagIndex<std::int64_t>::build(tw, "cell"); }), "cell tag 4 appears twice");
}

TEST(FlatArrays, ImportCreatesOnlyGroupedNodesWithTheirCounts) {
  const CoordsHandle coords = CoordsHandle::make(Coords::create(2));
  const std::vector<std::int64_t> tags = {10, 20, 30, 40};
  // Three coordinates into a 2-D Coords: z must be 0 at the nodes created, not at node 40, used by no group.
  const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 2, 1, 0, 3, 3, 5};
  const std::vector<std::int64_t> conn = {10, 20, 30};
  const std::vector<std::int64_t> lone = {40};
  // "A" is listed twice but the block enters it once: node 0 would otherwise be counted 3 times
  // instead of 2. The POI1 block has no group, so node 40 is not created.
  const std::vector<std::string> both = {"A", "B", "A"}, none;
  const ImportBlock<std::int64_t> blocks[] = {{ElementType::TRI3, conn, {}, both}, {ElementType::POI1, lone, {}, none}};
  // The field also has a value for node 40, which is not created; just the 8 for tag 20 is kept,
  // and it is read back at node 1.
  const std::vector<std::int64_t> field_tags = {40, 20};
  const std::vector<double> values = {7, 8};
  const ImportNodeField<std::int64_t> fields[] = {{{"T"}, field_tags, values}};
  ImportResult r = import_from_arrays<std::int64_t>(coords, tags, xyz, blocks, fields, {}, NodeOrder::Pymavlor);
  ASSERT_EQ(r.meshes.size(), 2u);
  EXPECT_EQ(r.meshes[0].first, "A");
  EXPECT_EQ(r.meshes[1].first, "B");
  {
    const auto reg = coords.read();
    EXPECT_EQ(reg->node_count(), 3u);
    EXPECT_EQ(reg->refcount(0), 2u);  // the cell in A and in B
    EXPECT_EQ(reg->refcount(1), 3u);  // and the node field's support
    // The third node of the file sits at (2, 1, 0) and is stored with two coordinates.
    EXPECT_EQ(std::vector<double>(reg->position(2).begin(), reg->position(2).end()), (std::vector<double>{2, 1}));
  }
  ASSERT_EQ(r.node_fields.size(), 1u);
  EXPECT_EQ(r.node_fields[0].value(1, "T"), 8.0);
  // The number of coordinates per node comes from the lengths: 12 values for 4 tags give 3, but 9
  // cannot be shared out evenly.
  EXPECT_EQ(error_of([&] { import_from_arrays<std::int64_t>(coords, tags, std::span<const double>(xyz).first(9),
                                                            blocks, {}, {}, NodeOrder::Pymavlor); }),
            "4 node tags call for 1 to 3 coordinates each, got 9 values");
  const std::vector<std::int64_t> unknown = {10, 20, 50};
  const ImportBlock<std::int64_t> bad[] = {{ElementType::TRI3, unknown, {}, both}};
  EXPECT_EQ(error_of([&] { import_from_arrays<std::int64_t>(coords, tags, xyz, bad, {}, {}, NodeOrder::Pymavlor); }),
            "a cell references unknown node 50");
  std::vector<double> lifted = xyz;
  // Entry 5 is the z of the second node, tag 20, which a cell uses. The z of 5 on node 40 did no
  // harm above because that node is never created.
  lifted[5] = 1e-3;
  EXPECT_EQ(error_of([&] { import_from_arrays<std::int64_t>(coords, tags, lifted, blocks, {}, {}, NodeOrder::Pymavlor); }),
            "node tag 20 has z = 0.001, which a 2-D Coords would drop: it keeps x and y only, so the others must be 0 "
            "(a planar model)");
  // The three refused imports used the same registry, and its capacity still shows just the nodes
  // of the first import.
  EXPECT_EQ(coords.read()->capacity(), 3u);
}

TEST(Files, ReplaceWritesWholeFilesOnly) {
  TempDir dir;
  const std::string target = (dir.path() / "a.txt").string();
  write_file_replacing(target, "first");
  write_file_replacing(target, "second");
  EXPECT_EQ(slurp(target), "second");
  // The target is the sole entry, so no helper file stays behind after the replacement.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  const std::string missing = (dir.path() / "no" / "b.txt").string();
  try {
    write_file_replacing(missing, "x");
    // Reached when nothing is thrown; without it the test would pass silently.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    // The message joins the system's own error text and number with the path that was asked for.
    EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2): " + missing);
  }
}

// A unit square cut into two triangles, with three frames of a node field T to export as a time
// series.
struct Plate {
  CoordsHandle coords = CoordsHandle::make(Coords::create(2));
  Mesh mesh;
  std::vector<NodeField> frames;
  Plate() {
    const std::vector<double> xyz = {0, 0, 1, 0, 1, 1, 0, 1};
    const std::vector<std::uint32_t> conn = {0, 1, 2, 0, 2, 3};
    coords.write()->add_nodes(xyz);
    mesh.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TRI3, conn)));
    coords.write()->decref_all(conn);
    for (int k = 0; k < 3; ++k) {
      NodeField f = NodeField::create(mesh, {"T"});
      auto w = f.subs()[0].write();
      // Frame k holds 10k + r at node r, so frame 1 reads 10, 11, 12, 13 and a mix-up of frames or
      // nodes shows in the file.
      for (std::size_t r = 0; r < 4; ++r) w->set(r, 0, 10.0 * k + static_cast<double>(r));
      frames.push_back(f);
    }
  }
};

TEST(VtkSeries, WritesStepsThenAParsableIndex) {
  TempDir dir;
  Plate plate;
  VtkFrames frames{plate.frames, {}};
  const std::vector<double> times = {0.0, 0.5, 1.0};
  const auto index = (dir.path() / "run.vtk.series").string();
  const auto written = export_vtk_series(plate.mesh, times, frames, index, false);
  // Three step files and then the index, in that order, so entry 2 is the last step.
  ASSERT_EQ(written.size(), 4u);
  // Step names come from the index name without its endings, plus a number that starts at 0 and is
  // padded to four digits.
  EXPECT_EQ(written[2], (dir.path() / "run_0002.vtk").string());
  EXPECT_EQ(slurp(index),
            "{\n  \"file-series-version\": \"1.0\",\n  \"files\": [\n"
            "    { \"name\": \"run_0000.vtk\", \"time\": 0 },\n"
            "    { \"name\": \"run_0001.vtk\", \"time\": 0.5 },\n"
            "    { \"name\": \"run_0002.vtk\", \"time\": 1 }\n  ]\n}\n");
  const std::string step = slurp(dir.path() / "run_0001.vtk");
  EXPECT_NE(step.find("pymavlor node field\nASCII\n"), std::string::npos);
  // The four values of frame 1, one per line; the false passed to the export gives ASCII files.
  EXPECT_NE(step.find("POINT_DATA 4\nSCALARS T double 1\nLOOKUP_TABLE default\n10\n11\n12\n13\n"), std::string::npos);

  // Odd names are escaped; a dotted name keeps its first part; no file name gives "series".
  const auto odd = (dir.path() / "q\"uote.case.vtk.series").string();
  export_vtk_series(plate.mesh, std::span<const double>(times).first(1), VtkFrames{{plate.frames[0]}, {}}, odd, true);
  EXPECT_NE(slurp(odd).find("\"name\": \"q\\\"uote_0000.vtk\""), std::string::npos);
}

TEST(VtkSeries, RefusesBeforeWritingAnything) {
  TempDir dir;
  Plate plate;
  // Step 0 has a valid time and would be written first if times were checked one by one during the
  // export. The directory must still be empty at the end.
  const std::vector<double> times = {0.0, std::numeric_limits<double>::infinity(), 1.0};
  const auto index = (dir.path() / "run.vtk.series").string();
  EXPECT_EQ(error_of([&] { export_vtk_series(plate.mesh, times, VtkFrames{plate.frames, {}}, index, false); }),
            "vtk: the time of step 1 is inf, not a finite number");
  const std::vector<double> ok = {0.0, 0.5, 1.0};
  const auto nowhere = (dir.path() / "missing" / "run.vtk.series").string();
  // rfind with position 0 matches at the start alone, so this compares the beginning of the
  // message and leaves the path out.
  EXPECT_EQ(error_of([&] { export_vtk_series(plate.mesh, ok, VtkFrames{plate.frames, {}}, nowhere, false); })
                .rfind("I/O error: No such file or directory", 0),
            0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(VtkWriter, BinaryRefusesCountsBeyond32Bits) {
  // 0x80000000 is 2147483648, one more than a signed 32-bit integer can hold. It is tried as the
  // number of points and then as the number of cell entries.
  EXPECT_EQ(error_of([] { check_vtk_binary_counts(0x80000000ull, 1, 2); }),
            "vtk: 2147483648 points, 1 cells and 2 cell entries pass the 32-bit integers of a binary VTK file");
  EXPECT_EQ(error_of([] { check_vtk_binary_counts(3, 1, 0x80000000ull); }).substr(0, 4), "vtk:");
  // 2147483647 is still accepted in all three places; error_of returns an empty text when nothing
  // is thrown.
  EXPECT_EQ(error_of([] { check_vtk_binary_counts(0x7fffffff, 0x7fffffff, 0x7fffffff); }), "");
}

TEST(VtkWriter, ArrayNamesReplaceEveryBlank) {
  // Each blank is replaced on its own, so the tab and the no-break space side by side give two
  // underscores. The wide space U+3000 counts as a blank too, while accented letters are kept.
  EXPECT_EQ(vtk_array_name("u x\t\u00a0y\u3000z"), "u_x__y_z");
  EXPECT_EQ(vtk_array_name("\u00e9t\u00e9"), "\u00e9t\u00e9");
}

}  // namespace
}  // namespace pym

/*
 * Checks the plain-text tables and summaries by comparing whole strings, padding and line ends
 * included. Tables are right-aligned, and rows or columns past the limits in DumpOptions are
 * replaced by an ellipsis and a closing line that counts them. One overload takes ready rows,
 * another asks a callback for rows one at a time, and both are held to the same cut rules. The
 * remaining tests cover zone summaries, indented sections and number rounding in matrix tables.
 */
#include <gtest/gtest.h>

#include "dump/table.hpp"
#include "base/error.hpp"

namespace {

using pym::DumpOptions;
using pym::TableRow;

// The first cell is the row label, and the others are r * 10 + c, so row 1 has two-digit cells and
// widens its columns.
std::vector<TableRow> rows_of(int n, int cols) {
  std::vector<TableRow> rows;
  for (int r = 0; r < n; ++r) {
    TableRow row{std::to_string(r)};
    for (int c = 0; c < cols; ++c) row.push_back(std::to_string(r * 10 + c));
    rows.push_back(row);
  }
  return rows;
}

TEST(DumpTable, LayoutAndCuts) {
  const TableRow h{"node", "x", "y", "z"};
  struct Case {
    int rows;
    std::size_t max_rows, max_cols;
    std::string expected;
  };
  // The label column does not count towards max_cols: with a limit of 1, "node" and "x" are shown
  // and 2 columns are reported as cut. A limit equal to the size, as in the last case, cuts
  // nothing.
  const Case cases[] = {
      {2, 20, 12, "node   x   y   z\n   0   0   1   2\n   1  10  11  12\n"},
      {5, 0, 12, "node  x  y  z\n   \u22ee  \u22ee  \u22ee  \u22ee\n\u2026 (5 ligne(s) de plus)\n"},
      {1, 20, 0, "node  \u2026\n   0  \u2026\n\u2026 (3 colonne(s) de plus)\n"},
      {3, 1, 1, "node  x  \u2026\n   0  0  \u2026\n   \u22ee  \u22ee  \u22ee\n\u2026 (2 ligne(s) de plus)\n\u2026 (2 colonne(s) de plus)\n"},
      {2, 2, 3, "node   x   y   z\n   0   0   1   2\n   1  10  11  12\n"},
  };
  for (const Case& c : cases) {
    DumpOptions o;
    o.max_rows = c.max_rows;
    o.max_cols = c.max_cols;
    EXPECT_EQ(pym::dump_table(h, rows_of(c.rows, 3), o), c.expected) << c.rows << " " << c.max_rows;
  }
  // Without a header there is no table, even when rows are given.
  EXPECT_EQ(pym::dump_table({}, rows_of(3, 0), DumpOptions{}), "");
}

TEST(DumpTable, WidthsCountCharactersNotBytes) {
  // These characters take 2 and 3 bytes in UTF-8 but one column each, so both get three spaces to
  // match the four letters of "long".
  const TableRow h{"\u03be", "ab"};
  std::vector<TableRow> rows{{"\u2026", "x"}, {"long", "y"}};
  EXPECT_EQ(pym::dump_table(h, rows, DumpOptions{}), "   \u03be  ab\n   \u2026   x\nlong   y\n");
}

TEST(DumpTable, FormatsOnlyWhatItShows) {
  std::size_t rows_made = 0, cells_asked = 0;
  DumpOptions o;
  o.max_rows = 2;
  o.max_cols = 1;
  const std::string text = pym::dump_table(
      {"id", "a", "b", "c"}, 1000000,
      [&](std::size_t r, std::size_t cells, pym::TableRow& out) {
        ++rows_made;
        cells_asked = cells;
        out.push_back(std::to_string(r));
        for (std::size_t k = 1; k < cells; ++k) out.push_back("v");
      },
      o);
  EXPECT_EQ(rows_made, 2u);
  // The callback is told how many cells to make: the label and one column. It runs for the 2 rows
  // shown out of a million, which leaves 999998 to report.
  EXPECT_EQ(cells_asked, 2u);
  EXPECT_EQ(text, "id  a  \u2026\n 0  v  \u2026\n 1  v  \u2026\n \u22ee  \u22ee  \u22ee\n\u2026 (999998 ligne(s) de plus)\n"
                  "\u2026 (2 colonne(s) de plus)\n");
}

TEST(DumpTable, TruncateRowRefusesShortRows) {
  // One cell is given where two are asked for; this raises a Panic, not an ordinary error.
  EXPECT_THROW(pym::truncate_row({"a"}, 2, false), pym::Panic);
}

TEST(DumpText, AggregateSummaryAndSections) {
  EXPECT_EQ(pym::aggregate_summary("Mesh", 0, "submesh(es)", {}), "Mesh: 0 submesh(es)");
  // Three names are listed and the fourth is counted as +1.
  EXPECT_EQ(pym::aggregate_summary("Mesh", 4, "submesh(es)", {"#a", "#b", "#c", "#d"}),
            "Mesh: 4 submesh(es) [#a, #b, #c, \u2026 +1]");
  std::string out;
  // CRLF and LF both end a line, the final line end adds no empty line, and a text without one
  // still gets it.
  pym::append_zone_section(out, 0, "<SubMesh #1f>", "line1\r\nline2\n");
  EXPECT_EQ(out, "\u2500\u2500 [0] <SubMesh #1f> \u2500\u2500\n  line1\n  line2\n");
  out.clear();
  pym::append_zone_section(out, 1, "<X #2>", "no newline");
  EXPECT_EQ(out, "\u2500\u2500 [1] <X #2> \u2500\u2500\n  no newline\n");
}

TEST(DumpText, MatrixTable) {
  const double v[] = {1.0, -0.0, 2.5, 3.5};
  DumpOptions o;
  o.precision = 0;
  // With no decimals, halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4; negative
  // zero keeps its sign.
  EXPECT_EQ(pym::matrix_dump_table({"r0", "r1"}, {"c0", "c1"}, v, o), "    c0  c1\nr0   1  -0\nr1   2   4\n");
}

}  // namespace

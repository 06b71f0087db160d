/*
 * Lays out text tables and joins zone texts into aggregate dumps. The dump_table and
 * matrix_dump_table overloads all lead to the one taking a header maker, which settles the cuts,
 * asks for the shown cells, measures the columns and then writes the padded lines. Since widths
 * depend on every shown line, nothing is written until all of them are collected. The remaining
 * functions build summaries, zone sections, lists and quoted strings.
 */
#include "dump/table.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {

namespace {

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "ξ0" is
// three bytes but counts as 2, which keeps columns aligned where byte lengths would not.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

const std::string kEllipsis = "\u2026";
const std::string kVerticalEllipsis = "\u22ee";

}  // namespace

// The assertion guards the iterator range, which would run past the end of a shorter row.
TableRow truncate_row(const TableRow& row, std::size_t n, bool cut) {
  PYM_ASSERT(row.size() >= n, "truncate_row: row shorter than the cut");
  TableRow r(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
  if (cut) r.push_back(kEllipsis);
  return r;
}

std::string dump_table(const TableRow& headers, std::size_t row_count, const RowMaker& make_row,
                       const DumpOptions& opt) {
  // An empty header has no label column, and size() - 1 would wrap around to a huge column count.
  if (headers.empty()) return {};
  return dump_table(
      headers.size() - 1,
      [&](std::size_t cells, TableRow& out) { out.insert(out.end(), headers.begin(), headers.begin() + cells); },
      row_count, make_row, opt);
}

std::string dump_table(std::size_t data_cols, const HeaderMaker& make_header, std::size_t row_count,
                       const RowMaker& make_row, const DumpOptions& opt) {
  const std::size_t D = data_cols, R = row_count;
  // The label column is not counted in max_cols. With 20 data columns, 50 rows and the default
  // options, C = 12 and S = 20: each line has 13 cells plus an ellipsis, and the closing lines
  // report 30 rows and 8 columns left out.
  const std::size_t C = std::min(opt.max_cols, D), S = std::min(opt.max_rows, R);
  const bool cols_cut = opt.max_cols < D, rows_cut = opt.max_rows < R;

  std::vector<TableRow> lines;
  lines.reserve(S + 2);
  {
    TableRow header;
    header.reserve(C + 2);
    make_header(C + 1, header);
    PYM_ASSERT(header.size() >= C + 1, "dump_table: header shorter than the cut");
    // A maker may append more than it was asked for; trimming keeps the ellipsis in the same
    // column on every line.
    header.resize(C + 1);
    if (cols_cut) header.push_back(kEllipsis);
    lines.push_back(std::move(header));
  }
  for (std::size_t i = 0; i < S; ++i) {
    TableRow row;
    row.reserve(C + 2);
    make_row(i, C + 1, row);
    PYM_ASSERT(row.size() >= C + 1, "dump_table: row shorter than the cut");
    row.resize(C + 1);
    if (cols_cut) row.push_back(kEllipsis);
    lines.push_back(std::move(row));
  }
  // Fills a whole line with vertical ellipses, one per column including the ellipsis column, so it
  // has as many cells as the others.
  if (rows_cut) lines.emplace_back(C + 1 + (cols_cut ? 1 : 0), kVerticalEllipsis);

  // Widths take in the header and the ellipsis lines as well as the data.
  std::vector<std::size_t> width(lines.front().size(), 0);
  for (const TableRow& l : lines)
    for (std::size_t k = 0; k < l.size() && k < width.size(); ++k) width[k] = std::max(width[k], scalar_count(l[k]));

  std::string out;
  for (const TableRow& l : lines) {
    for (std::size_t k = 0; k < l.size(); ++k) {
      if (k) out += "  ";
      const std::size_t w = scalar_count(l[k]);
      // Padding goes before the text, which right-aligns the cell.
      if (k < width.size() && w < width[k]) out.append(width[k] - w, ' ');
      out += l[k];
    }
    out += '\n';
  }
  if (rows_cut) out += kEllipsis + " (" + std::to_string(R - S) + " ligne(s) de plus)\n";
  if (cols_cut) out += kEllipsis + " (" + std::to_string(D - C) + " colonne(s) de plus)\n";
  return out;
}

std::string dump_table(const TableRow& headers, const std::vector<TableRow>& rows, const DumpOptions& opt) {
  return dump_table(
      headers, rows.size(),
      [&](std::size_t r, std::size_t cells, TableRow& out) {
        // Passes false because the main overload adds the ellipsis itself. A row shorter than the
        // shown cells fails the assertion in truncate_row.
        const TableRow t = truncate_row(rows[r], cells, false);
        out.insert(out.end(), t.begin(), t.end());
      },
      opt);
}

std::string table_real(double x, const DumpOptions& opt) { return format_fixed(x, opt.precision); }

// Here values holds the full matrix, row-major, so the stride is the full column count even when
// columns are cut.
std::string matrix_dump_table(const std::vector<std::string>& row_labels, const std::vector<std::string>& col_labels,
                              const double* values, const DumpOptions& opt) {
  TableRow headers;
  headers.reserve(col_labels.size() + 1);
  // Empty corner cell above the row labels.
  headers.emplace_back();
  headers.insert(headers.end(), col_labels.begin(), col_labels.end());
  const std::size_t nc = col_labels.size();
  return dump_table(
      headers, row_labels.size(),
      [&](std::size_t r, std::size_t cells, TableRow& out) {
        out.push_back(row_labels[r]);
        for (std::size_t c = 0; c + 1 < cells; ++c) out.push_back(table_real(values[r * nc + c], opt));
      },
      opt);
}

// Uses the same minimums as dump_table, so a caller that fills a window of this size supplies
// exactly the cells the table asks for.
DumpWindow dump_window(std::size_t n_rows, std::size_t n_cols, const DumpOptions& opt) {
  return {std::min(opt.max_rows, n_rows), std::min(opt.max_cols, n_cols)};
}

std::string matrix_dump_table(std::size_t n_rows, std::size_t n_cols, const LabelMaker& row_label,
                              const LabelMaker& col_label, const std::vector<double>& window, const DumpOptions& opt) {
  const DumpWindow w = dump_window(n_rows, n_cols, opt);
  // A 100 × 50 matrix with the default options needs 20 × 12 = 240 values.
  PYM_ASSERT(window.size() >= w.rows * w.cols, "matrix_dump_table: window smaller than the shown cells");
  return dump_table(
      n_cols,
      [&](std::size_t cells, TableRow& out) {
        out.emplace_back();
        for (std::size_t c = 0; c + 1 < cells; ++c) out.push_back(col_label(c));
      },
      n_rows,
      [&](std::size_t r, std::size_t cells, TableRow& out) {
        out.push_back(row_label(r));
        // The stride is the window's width, not the matrix's: with 12 shown columns, cell (3, 5)
        // is window[41].
        for (std::size_t c = 0; c + 1 < cells; ++c) out.push_back(table_real(window[r * w.cols + c], opt));
      },
      opt);
}

// The "+k" part is computed from zone_count, not from the tags received, so callers should pass
// three tags whenever there are that many zones. Zero zones give no brackets at all.
std::string aggregate_summary(std::string_view type_name, std::size_t zone_count, std::string_view unit,
                              const std::vector<std::string>& first_tags) {
  std::string s(type_name);
  s += ": " + std::to_string(zone_count) + " ";
  s += unit;
  if (zone_count > 0) {
    s += " [";
    for (std::size_t i = 0; i < first_tags.size() && i < 3; ++i) {
      if (i) s += ", ";
      s += first_tags[i];
    }
    if (zone_count > 3) s += ", " + kEllipsis + " +" + std::to_string(zone_count - 3);
    s += "]";
  }
  return s;
}

void append_zone_section(std::string& out, std::size_t index, std::string_view handle_text, std::string_view text) {
  out += "\u2500\u2500 [" + std::to_string(index) + "] ";
  out += handle_text;
  out += " \u2500\u2500\n";
  std::size_t pos = 0;
  // Re-indents line by line, dropping a '\r' that precedes a '\n'. "a\r\nb" becomes "  a\n  b\n":
  // a last line without a break gains one, and a text already ending in a break gets no extra
  // blank line.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t line_end = end;
    if (nl != std::string_view::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
    out += "  ";
    out.append(text.substr(pos, line_end - pos));
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Items are inserted as they are, so strings that need quotes must go through quoted first. No
// items gives "[]".
std::string bracket_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += items[i];
  }
  return s + "]";
}

// Escapes quotes, backslashes, line feeds, carriage returns and tabs; other bytes, including those
// of UTF-8 sequences, pass through unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace pym

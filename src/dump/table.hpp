// Text tables and the composition of dump texts shared by every container.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pym {

struct DumpOptions {
  std::size_t precision = 3;
  std::size_t max_rows = 20;
  std::size_t max_cols = 12;
};

using TableRow = std::vector<std::string>;

// Lays out a table: right-aligned columns separated by two spaces, rows and columns cut
// to the options with overflow lines.
std::string dump_table(const TableRow& headers, const std::vector<TableRow>& rows, const DumpOptions& opt);
TableRow truncate_row(const TableRow& row, std::size_t n, bool cut);
// The same with rows made on demand: make_row(r, cells, out) appends the first `cells` cells of
// row r (its label first). Only the rows and cells shown are ever formatted.
using RowMaker = std::function<void(std::size_t row, std::size_t cells, TableRow& out)>;
std::string dump_table(const TableRow& headers, std::size_t row_count, const RowMaker& make_row,
                       const DumpOptions& opt);
// The same with the header made on demand too: `data_cols` data columns, make_header(cells, out)
// appending the first `cells` header cells (the label column's first).
using HeaderMaker = std::function<void(std::size_t cells, TableRow& out)>;
std::string dump_table(std::size_t data_cols, const HeaderMaker& make_header, std::size_t row_count,
                       const RowMaker& make_row, const DumpOptions& opt);
std::string matrix_dump_table(const std::vector<std::string>& row_labels, const std::vector<std::string>& col_labels,
                              const double* values, const DumpOptions& opt);
// A matrix table built only over the window it shows: labels and values are asked for the shown
// rows and columns alone; `window` holds rows_shown × cols_shown values, row-major.
struct DumpWindow {
  std::size_t rows;  // min(max_rows, n_rows)
  std::size_t cols;  // min(max_cols, n_cols)
};
DumpWindow dump_window(std::size_t n_rows, std::size_t n_cols, const DumpOptions& opt);
using LabelMaker = std::function<std::string(std::size_t index)>;
std::string matrix_dump_table(std::size_t n_rows, std::size_t n_cols, const LabelMaker& row_label,
                              const LabelMaker& col_label, const std::vector<double>& window, const DumpOptions& opt);

// The real-number format of table cells.
std::string table_real(double x, const DumpOptions& opt);

// "Name: N unit [#a, #b, #c, … +k]" from the identity tags of the zones.
std::string aggregate_summary(std::string_view type_name, std::size_t zone_count, std::string_view unit,
                              const std::vector<std::string>& first_tags);
// Appends a zone section: the header "── [i] H ──" and the zone's text indented by two spaces.
void append_zone_section(std::string& out, std::size_t index, std::string_view handle_text, std::string_view zone_text);

// "[a, b]" from already formatted items.
std::string bracket_list(const std::vector<std::string>& items);

// An aggregate's summary: "Name: n unit [#a, #b, #c, … +k]" from its zones' identity tags.
template <class Agg>
std::string aggregate_str(std::string_view type_name, const Agg& aggregate, std::string_view unit) {
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < aggregate.size() && i < 3; ++i) tags.push_back(aggregate.subs()[i].identity_tag());
  return aggregate_summary(type_name, aggregate.size(), unit, tags);
}

// An aggregate's structured form: "Name { count: n, items: [...] }" from each zone's.
template <class Agg, class ZoneRepr>
std::string aggregate_repr(std::string_view type_name, const Agg& aggregate, ZoneRepr&& repr) {
  std::vector<std::string> items;
  items.reserve(aggregate.size());
  for (const auto& h : aggregate.subs()) items.push_back(repr(h));
  return std::string(type_name) + " { count: " + std::to_string(aggregate.size()) + ", items: " +
         bracket_list(items) + " }";
}

// An aggregate's dump: its summary, a line break, then one section per zone with the zone's dump.
template <class Agg, class ZoneDump>
std::string aggregate_dump_text(std::string summary, const Agg& aggregate, const DumpOptions& opt, ZoneDump&& dump) {
  std::string out = std::move(summary) + "\n";
  for (std::size_t i = 0; i < aggregate.size(); ++i) {
    const auto& h = aggregate.subs()[i];
    append_zone_section(out, i, h.text(), dump(h, opt));
  }
  return out;
}

// A text written in double quotes with backslash escapes.
std::string quoted(std::string_view s);

}  // namespace pym

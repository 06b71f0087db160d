/*
 * Turns a mesh, optionally with node or element fields, into the bytes of a legacy VTK file and
 * puts them on disk, singly or as a time series. The mesh is first flattened by export_for_vtk;
 * write_vtk_geometry then appends the header, points and cells to a string, and the point or cell
 * data must follow it in that same string. The writers share that growing buffer and a binary
 * flag: text is formatted in chunks and joined, while binary blocks are sized first and filled in
 * place by parallel loops. A series builds the geometry text once, copies it for each step, and
 * commits its files only after the last one is staged.
 */
#include "exchange/vtk.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "atoms/element_kind/element_kind.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"

namespace pym {

namespace {

// Items handled per piece of text, and also the grain of the parallel loops that fill binary
// doubles.
constexpr std::size_t kChunk = 256;
constexpr std::uint64_t kInt32Max = 0x7fffffff;

// Formats items [0, n) in chunks on the pool and appends the pieces in order.
template <class Fmt>
void append_chunked(std::string& out, std::size_t n, Fmt&& fmt) {
  if (n == 0) return;
  // Rounds up so that a partial last chunk is kept: 600 items give (600 + 255) / 256 = 3 chunks,
  // the last covering [512, 600).
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::string> pieces(chunks);
  // Each chunk has a string of its own, so tasks never append to a shared buffer. Joining by chunk
  // index afterwards makes the output independent of which task finished first.
  par::for_ranges(chunks, 1, [&](std::size_t a, std::size_t b) {
    for (std::size_t c = a; c < b; ++c) {
      std::string& s = pieces[c];
      const std::size_t end = std::min(n, (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) fmt(i, s);
    }
  });
  // Starts from the present size because reserve takes the total capacity, not the amount to add.
  std::size_t total = out.size();
  for (const std::string& p : pieces) total += p.size();
  out.reserve(total);
  for (const std::string& p : pieces) out += p;
}

// Writes the IEEE bits with the high byte first: 1.0 becomes 3f f0 followed by six zero bytes. The
// memcpy matters because the target sits at an arbitrary offset in a text buffer and may not be
// aligned for a double.
void put_be64(char* at, double x) {
  std::uint64_t v = std::bit_cast<std::uint64_t>(x);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

// The 32-bit counterpart of put_be64: 4 is stored as 00 00 00 04. The caller must have made sure
// that the value fits.
void put_be32(char* at, std::int32_t x) {
  auto v = static_cast<std::uint32_t>(x);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(at, &v, 4);
}

void append_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }

std::string json_string(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (char ch : s) {
    // Without the unsigned cast, a UTF-8 byte could be negative where char is signed, pass the
    // test for control characters and index hex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

// A SCALARS line is split at white space, so a name such as "a b" would be read as two words; it
// becomes "a_b". The result of white_space_at is used as the number of bytes to skip, so a space
// encoded in several bytes gives one underscore rather than several.
std::string vtk_array_name(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t k = white_space_at(s, i)) {
      out += '_';
      i += k;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The limit itself, 2147483647, is still accepted. Bounding the point count also bounds each
// 0-based point position, which is what lets write_vtk_cells narrow its connectivity.
void check_vtk_binary_counts(std::uint64_t points, std::uint64_t cells, std::uint64_t entries) {
  if (points > kInt32Max || cells > kInt32Max || entries > kInt32Max) {
    fail("vtk: " + std::to_string(points) + " points, " + std::to_string(cells) + " cells and " +
         std::to_string(entries) + " cell entries pass the 32-bit integers of a binary VTK file");
  }
}

ArrayExport export_for_vtk(const Mesh& mesh, std::span<const NodeField> node_fields,
                           std::span<const ElementField> element_fields) {
  // The whole mesh travels as one group with an empty name. Its cell tags have to start at 0,
  // since write_vtk_cell_data uses them directly as cell positions.
  const std::pair<std::string, Mesh> groups[] = {{std::string(), mesh}};
  std::vector<std::pair<ElementField, bool>> cells;
  cells.reserve(element_fields.size());
  for (const ElementField& f : element_fields) cells.emplace_back(f, false);
  return export_to_arrays(groups, node_fields, cells, NodeOrder::Pymavlor, 0, "export_vtk");
}

// Appends one value per line as text, or 8 big-endian bytes per value followed by one line break.
void write_vtk_values(std::string& out, bool binary, std::span<const double> values) {
  if (!binary) {
    append_chunked(out, values.size(), [&](std::size_t i, std::string& s) {
      append_shortest(s, values[i]);
      s += '\n';
    });
    return;
  }
  const std::size_t at = out.size();
  // The buffer reaches its final size before the loop starts; a later resize could move it and
  // leave base dangling. Each index owns its 8 bytes, so the tasks need no lock.
  out.resize(at + values.size() * 8);
  char* base = out.data() + at;
  par::for_ranges(values.size(), kChunk, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) put_be64(base + 8 * i, values[i]);
  });
  // Ends the raw block so that the next keyword starts on a fresh line; the text branch has
  // already ended its last line.
  out += '\n';
}

namespace {

// POINTS: the first min(dim, 3) coordinates, zeros after.
void write_vtk_points(std::string& out, bool binary, const ArrayExport& data) {
  const std::size_t d = data.dim;
  const std::size_t n = data.node_tags.size();
  out += "POINTS ";
  append_uint(out, n);
  out += " double\n";
  const std::size_t shown = std::min<std::size_t>(d, 3);
  // The stride is the full dimension d, even above 3, so extra coordinates are skipped without
  // shifting the next node. The test on k keeps a 2D node from picking up the first coordinate of
  // its neighbour: (1.5, 2) is written as 1.5 2 0.
  auto coordinate = [&](std::size_t p, std::size_t k) { return k < shown ? data.node_coords[p * d + k] : 0.0; };
  if (!binary) {
    append_chunked(out, n, [&](std::size_t p, std::string& line) {
      for (std::size_t k = 0; k < 3; ++k) {
        if (k) line += ' ';
        append_shortest(line, coordinate(p, k));
      }
      line += '\n';
    });
  } else {
    const std::size_t at = out.size();
    // Three doubles of 8 bytes per point, whatever the dimension of the mesh.
    out.resize(at + n * 24);
    char* base = out.data() + at;
    par::for_ranges(n, kChunk, [&](std::size_t a, std::size_t b) {
      for (std::size_t p = a; p < b; ++p)
        for (std::size_t k = 0; k < 3; ++k) put_be64(base + 24 * p + 8 * k, coordinate(p, k));
    });
    out += '\n';
  }
}

// CELLS (`c` cells, `s` entries): the node count, then the 0-based point positions.
void write_vtk_cells(std::string& out, bool binary, const ArrayExport& data, std::uint64_t c, std::uint64_t s) {
  out += "CELLS ";
  append_uint(out, c);
  out += ' ';
  append_uint(out, s);
  out += '\n';
  for (const ArrayExport::Block& b : data.blocks) {
    const std::size_t nn = static_cast<std::size_t>(nodes_per_cell(b.type));
    const std::size_t cells = b.cell_tags.size();
    if (!binary) {
      append_chunked(out, cells, [&](std::size_t i, std::string& line) {
        append_uint(line, nn);
        for (std::size_t k = 0; k < nn; ++k) {
          line += ' ';
          line += std::to_string(b.connectivity[i * nn + k]);
        }
        line += '\n';
      });
    } else {
      const std::size_t at = out.size();
      // A cell takes its node count plus nn positions, 4 bytes each. For a triangle that is 16
      // bytes, so cell 2 starts at byte 32 of the block and tasks can fill cells independently.
      out.resize(at + cells * (nn + 1) * 4);
      char* base = out.data() + at;
      par::for_ranges(cells, par::rows_per_task(nn), [&](std::size_t a, std::size_t e) {
        for (std::size_t i = a; i < e; ++i) {
          char* p = base + i * (nn + 1) * 4;
          put_be32(p, static_cast<std::int32_t>(nn));
          for (std::size_t k = 0; k < nn; ++k)
            put_be32(p + 4 * (k + 1), static_cast<std::int32_t>(static_cast<std::uint32_t>(b.connectivity[i * nn + k])));
        }
      });
    }
  }
  // The blocks form one continuous array of integers for the reader, so the line break comes once
  // after the last of them; one between blocks would shift the integers that follow.
  if (binary) out += '\n';
}

// CELL_TYPES of the `c` cells.
void write_vtk_cell_types(std::string& out, bool binary, const ArrayExport& data, std::uint64_t c) {
  out += "CELL_TYPES ";
  append_uint(out, c);
  out += '\n';
  // Walks the blocks in the same order as write_vtk_cells, because the reader matches types to
  // cells by position alone.
  for (const ArrayExport::Block& b : data.blocks) {
    const std::uint8_t type = element_kind(b.type).vtk_cell_type();
    const std::size_t cells = b.cell_tags.size();
    if (!binary) {
      // All cells of a block share one type, so its line is formatted once and repeated.
      const std::string line = std::to_string(type) + "\n";
      out.reserve(out.size() + cells * line.size());
      for (std::size_t i = 0; i < cells; ++i) out += line;
    } else {
      const std::size_t at = out.size();
      out.resize(at + cells * 4);
      // The type is widened from one byte to the 4-byte integer used for the other integers of the
      // binary file.
      for (std::size_t i = 0; i < cells; ++i) put_be32(out.data() + at + 4 * i, type);
    }
  }
  if (binary) out += '\n';
}

// The `section` of `count` entries, one SCALARS array per component: entry k of component j is
// read from row `row(k)` of the row-major `values`.
template <class Row>
void write_vtk_scalars(std::string& out, bool binary, std::string_view section, std::size_t count,
                       const std::vector<std::string>& components, const std::vector<double>& values, Row&& row) {
  const std::size_t nc = components.size();
  out += section;
  out += ' ';
  append_uint(out, count);
  out += '\n';
  // One buffer serves all components: each pass gathers a strided column into contiguous storage,
  // the form write_vtk_values takes.
  std::vector<double> column(count);
  for (std::size_t j = 0; j < nc; ++j) {
    out += "SCALARS " + vtk_array_name(components[j]) + " double 1\nLOOKUP_TABLE default\n";
    // With 3 components, entry k of component 1 whose row is 2 comes from values[2 * 3 + 1], that
    // is values[7].
    for (std::size_t k = 0; k < count; ++k) column[k] = values[row(k) * nc + j];
    write_vtk_values(out, binary, column);
  }
}

}  // namespace

void write_vtk_geometry(std::string& out, bool binary, const ArrayExport& data, std::string_view title) {
  const std::size_t n = data.node_tags.size();
  // Both totals go into the CELLS line, ahead of the data, so they are summed first. Two triangles
  // and one quadrangle give c = 3 and s = 2 * 4 + 1 * 5 = 13. The sums are 64-bit so that counts
  // too large for the binary format can still be seen and refused.
  std::uint64_t c = 0, s = 0;
  for (const ArrayExport::Block& b : data.blocks) {
    const std::uint64_t cells = b.cell_tags.size();
    c += cells;
    s += cells * (static_cast<std::uint64_t>(nodes_per_cell(b.type)) + 1);
  }
  if (binary) {
    // Has to run before the writers, which narrow to 32 bits without checking.
    check_vtk_binary_counts(n, c, s);
    // 24 bytes per point, 4 per cell entry and 4 per cell type, with some room for the header
    // lines.
    out.reserve(out.size() + 256 + n * 24 + (s + c) * 4);
  }
  out += "# vtk DataFile Version 3.0\n";
  out += title;
  out += '\n';
  out += binary ? "BINARY\n" : "ASCII\n";
  out += "DATASET UNSTRUCTURED_GRID\n";
  write_vtk_points(out, binary, data);
  write_vtk_cells(out, binary, data, c, s);
  write_vtk_cell_types(out, binary, data, c);
}

void write_vtk_point_data(std::string& out, bool binary, const ArrayExport& data, std::size_t index) {
  if (index >= data.node_fields.size()) return;
  const ArrayExport::NodeValues& f = data.node_fields[index];
  // Node values are already in point order, so the row is the point index itself.
  write_vtk_scalars(out, binary, "POINT_DATA", data.node_tags.size(), f.components, f.values,
                    [](std::size_t p) { return p; });
}

void write_vtk_cell_data(std::string& out, bool binary, const ArrayExport& data, std::size_t index) {
  if (index >= data.cell_fields.size()) return;
  const ArrayExport::CellValues& f = data.cell_fields[index];
  // The field's own cell count is compared with the mesh's before its tags are used; equal sizes
  // are also what makes the permutation check below complete.
  std::size_t c = 0;
  for (const ArrayExport::Block& b : data.blocks) c += b.cell_tags.size();
  if (f.cell_tags.size() != c) {
    fail(
        "vtk: a mesh submesh carries no element-field zone — the field must come from a space built on this "
        "mesh");
  }
  // Cell t's position in the field.
  std::vector<std::size_t> position(c, c);
  // Inverts the tag list, with c marking a free slot since real positions are below c. Tags 2, 0,
  // 1 give positions 1, 2, 0: cell 0 finds its values in row 1. As there are exactly c tags,
  // having none out of range and none repeated means that each slot gets filled.
  for (std::size_t i = 0; i < c; ++i) {
    const std::int64_t t = f.cell_tags[i];
    if (t < 0 || static_cast<std::uint64_t>(t) >= c || position[static_cast<std::size_t>(t)] != c)
      panic("vtk: cell tags of the export are not a permutation of the cells");
    position[static_cast<std::size_t>(t)] = i;
  }
  write_vtk_scalars(out, binary, "CELL_DATA", c, f.components, f.values, [&](std::size_t t) { return position[t]; });
}

std::string build_vtk_file(const Mesh& mesh, const NodeField* node_field, const ElementField* element_field,
                           bool binary) {
  // A null pointer becomes an empty span, so the export carries at most one field of each kind and
  // index 0 below is the right one. If both are given, the file gets both data sections and the
  // node field's title.
  const std::span<const NodeField> nodes = node_field ? std::span<const NodeField>(node_field, 1) : std::span<const NodeField>();
  const std::span<const ElementField> elements =
      element_field ? std::span<const ElementField>(element_field, 1) : std::span<const ElementField>();
  const ArrayExport data = export_for_vtk(mesh, nodes, elements);
  const char* title = node_field ? "pymavlor node field" : element_field ? "pymavlor element field" : "pymavlor mesh";
  std::string out;
  write_vtk_geometry(out, binary, data, title);
  if (node_field) write_vtk_point_data(out, binary, data, 0);
  if (element_field) write_vtk_cell_data(out, binary, data, 0);
  return out;
}

void export_vtk_file(const Mesh& mesh, const NodeField* node_field, const ElementField* element_field,
                     const std::string& path, bool binary) {
  // The bytes are complete before the path is touched, so a failing export or count check leaves
  // an existing file as it was.
  const std::string bytes = build_vtk_file(mesh, node_field, element_field, binary);
  write_file_replacing(path, bytes);
}

std::vector<std::string> export_vtk_series(const Mesh& mesh, std::span<const double> times, const VtkFrames& frames,
                                           const std::string& path, bool binary) {
  // The node list decides the kind of series. With both lists empty there are no steps, and only
  // an index with an empty file list is written.
  const bool node_series = !frames.nodes.empty();
  const std::size_t steps = node_series ? frames.nodes.size() : frames.elements.size();
  PYM_ASSERT(steps == times.size(), "export_vtk_series: one frame per time");
  // JSON has no notation for infinities or NaN, so such a time could not be stored in the index.
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (!std::isfinite(times[i]))
      fail("vtk: the time of step " + std::to_string(i) + " is " + format_number(times[i]) +
           ", not a finite number");
  }

  // The stem and the folder of the index, checked before anything is written.
  const std::filesystem::path index_path(path);
  std::string name = index_path.filename().string();
  // Cut at the first dot, not the last: "run.v2.series" gives the stem "run" and the step files
  // run_0000.vtk, run_0001.vtk and so on.
  std::string stem = (name.empty() || name == "." || name == "..") ? "series" : name.substr(0, name.find('.'));
  const std::string dir = index_path.parent_path().string();
  {
    struct stat st{};
    const std::string where = dir.empty() ? "." : dir;
    if (::stat(where.c_str(), &st) != 0) file_failure(where, errno);
    if (!S_ISDIR(st.st_mode)) file_failure(where, ENOTDIR);
    // A folder standing at the index path is refused here, before the costly export. A failing
    // stat is fine, as the index need not exist yet.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file_failure(path, EISDIR);
    if (name.empty() || name == "." || name == "..") file_failure(path, EISDIR);
  }

  const ArrayExport data = node_series ? export_for_vtk(mesh, frames.nodes, {}) : export_for_vtk(mesh, {}, frames.elements);
  // Every frame must cover every cell before the first step file is written.
  if (!node_series) {
    std::string probe;
    std::size_t c = 0;
    for (const ArrayExport::Block& b : data.blocks) c += b.cell_tags.size();
    for (std::size_t i = 0; i < steps; ++i) {
      // Called only for a frame whose size is wrong, to raise that function's error; the probe
      // text is never used.
      if (i < data.cell_fields.size() && data.cell_fields[i].cell_tags.size() != c) write_vtk_cell_data(probe, binary, data, i);
    }
  }
  // All frames share one mesh, so the geometry is formatted once and each step starts from a copy
  // of it.
  std::string prefix;
  write_vtk_geometry(prefix, binary, data, node_series ? "pymavlor node field" : "pymavlor element field");

  // Every step and the index go to temporaries first; they replace their targets only once all
  // are written, so a failure leaves the old series whole.
  std::string index = "{\n  \"file-series-version\": \"1.0\",\n  \"files\": [\n";
  std::vector<std::string> written;
  std::vector<std::unique_ptr<FileReplacement>> staged;
  // Writes one file's temporary and keeps the replacement object alive in staged, since its commit
  // comes only after the loop. The target is recorded in the same order for the return value.
  const auto stage = [&](const std::string& target, std::string_view content) {
    staged.push_back(std::make_unique<FileReplacement>(target, &file_failure, staged.empty()));
    staged.back()->write(content);
    staged.back()->stage();
    written.push_back(target);
  };
  for (std::size_t i = 0; i < steps; ++i) {
    std::string number = std::to_string(i);
    // Pads to four digits so that names sort in step order: 7 becomes 0007, while 12345 stays
    // whole. The test also keeps 4 - size from wrapping around.
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    const std::string file = stem + "_" + number + ".vtk";
    std::string content = prefix;
    if (node_series) {
      write_vtk_point_data(content, binary, data, i);
    } else {
      write_vtk_cell_data(content, binary, data, i);
    }
    stage(dir.empty() ? file : dir + "/" + file, content);
    // The index stores the bare file name, without the folder, as the step files lie beside it.
    index += "    { \"name\": " + json_string(file) + ", \"time\": " + format_shortest(times[i]) + " }";
    // JSON allows no comma after the last entry.
    index += i + 1 < steps ? ",\n" : "\n";
  }
  index += "  ]\n}\n";
  stage(path, index);
  // Commits in staging order, so the index, staged last, is replaced after the step files it
  // names.
  for (const auto& f : staged) f->commit();
  return written;
}

std::vector<std::string> export_vtk_evolution(const Mesh& mesh, const Evolution& evolution, const std::string& path,
                                              bool binary) {
  const std::vector<double> times = evolution.shared_abscissas();
  VtkFrames frames;
  // Fills only the list matching the kind of value; export_vtk_series tells node from element
  // series by which list is empty.
  switch (evolution.value_kind()) {
    case ValueKind::Scalar: fail("vtk: a series needs an evolution of fields, not of scalars");
    case ValueKind::Node: frames.nodes = evolution.node_frames(); break;
    case ValueKind::Element: frames.elements = evolution.element_frames(); break;
  }
  return export_vtk_series(mesh, times, frames, path, binary);
}

}  // namespace pym

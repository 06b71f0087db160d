// The legacy VTK writer (UNSTRUCTURED_GRID, ASCII or big-endian binary) and its time series.
//
// A file is built whole in memory from the flat-array export of the mesh (module node order,
// tags from 0, one value per cell for element fields), then written to a temporary file beside
// the target and renamed over it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/evolution.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "exchange/arrays.hpp"

namespace pym {

// The export of a mesh with its fields as the writer reads it.
ArrayExport export_for_vtk(const Mesh& mesh, std::span<const NodeField> node_fields,
                           std::span<const ElementField> element_fields);

// Header, POINTS, CELLS and CELL_TYPES.
void write_vtk_geometry(std::string& out, bool binary, const ArrayExport& data, std::string_view title);
// POINT_DATA of node field `index` (nothing when the export holds no such field).
void write_vtk_point_data(std::string& out, bool binary, const ArrayExport& data, std::size_t index);
// CELL_DATA of cell field `index`; fails when the field does not cover every cell.
void write_vtk_cell_data(std::string& out, bool binary, const ArrayExport& data, std::size_t index);
void write_vtk_values(std::string& out, bool binary, std::span<const double> values);
// Binary files write points, cells and cell entries as 32-bit integers: larger counts are refused.
void check_vtk_binary_counts(std::uint64_t points, std::uint64_t cells, std::uint64_t entries);
// Every white-space character replaced by one underscore.
std::string vtk_array_name(std::string_view component);

// The bytes of one file: the mesh alone, or with one node field or one element field.
std::string build_vtk_file(const Mesh& mesh, const NodeField* node_field, const ElementField* element_field,
                           bool binary);
void export_vtk_file(const Mesh& mesh, const NodeField* node_field, const ElementField* element_field,
                     const std::string& path, bool binary);

// One frame per time: node fields or element fields (one list empty).
struct VtkFrames {
  std::vector<NodeField> nodes;
  std::vector<ElementField> elements;
};

// Writes <stem>_<step>.vtk beside the index, then the JSON index at `path`; returns the paths
// written, step files in order and the index last. Times must be finite; the index is written
// only once every step file is complete.
std::vector<std::string> export_vtk_series(const Mesh& mesh, std::span<const double> times, const VtkFrames& frames,
                                           const std::string& path, bool binary);

}  // namespace pym

namespace pym {

// The series of an Evolution of fields: its shared abscissas as times, its frames as fields.
// Fails with the evolution's own errors or "vtk: a series needs an evolution of fields, not of
// scalars", before anything is written.
std::vector<std::string> export_vtk_evolution(const Mesh& mesh, const Evolution& evolution, const std::string& path,
                                              bool binary);

}  // namespace pym

// Plots of evolutions: a scalar evolution as an X-Y chart, a field evolution as the field picture
// of one frame; and the dispatch between the two by the evolution's value kind.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/evolution.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "plot/evolution_chart.hpp"
#include "plot/plot_request.hpp"

namespace pym {

using FieldFrame = std::variant<NodeField, ElementField>;

// The chart saved to `save`; the request's triad and sweep are turned off. Without a save path
// the interactive window is not available in this build.
void plot_evolution_curves(std::vector<EvolutionCurve> curves, const std::string& x_label, const std::string& y_label,
                           const std::string& title, const PlotRequest& request,
                           const std::optional<std::string>& save);

// One frame (`frame`, else the last) as the field picture of `mesh`, else of the node field alone.
// Fails with "evolution plot: no tabulated frame", "evolution plot: frame <i> out of range (have <n>)"
// or "evolution plot: element-field frames require a mesh".
void plot_field_evolution(const std::optional<Mesh>& mesh, const std::vector<FieldFrame>& frames,
                          const std::vector<double>& abscissas, const std::string& x_label,
                          const std::optional<std::string>& component, const ColorSettings& colors,
                          std::uint64_t smooth, std::optional<std::uint64_t> frame, const PlotRequest& request,
                          const std::optional<std::string>& save);

struct EvolutionPlotRequest {
  PlotRequest request;
  ColorSettings colors;
  std::uint64_t smooth = 4;
  std::optional<std::uint64_t> frame;
  std::optional<Mesh> mesh;
  std::optional<std::string> component;
  std::optional<std::string> x_label;
  std::optional<std::string> y_label;
  std::optional<std::string> title;
  std::optional<std::string> save;
};

// The dispatch by the first curve's kind: scalar curves named "value" (one curve) or "zone <k>",
// axis texts the request's, else the first curve's types, else "variable" and "value"; field
// frames at the shared abscissas, an element evolution without mesh over its first frame's zones.
// Fails with "Evolution: empty evolution", "scalar_series: this evolution carries fields, not
// scalars", the grid and frame failures of the evolution, or the entries' failures.
void plot_evolution(const Evolution& evolution, const EvolutionPlotRequest& request);

}  // namespace pym

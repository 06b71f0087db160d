// The X-Y chart of scalar evolutions: one polyline with circle markers per curve, title, ticks,
// grid, axis descriptions and, from two curves on, a legend. Drawn through the Canvas, so PNG and
// SVG show the same chart.
#pragma once
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plot/canvas.hpp"
#include "plot/number_text.hpp"

namespace pym {

struct EvolutionCurve {
  std::string label;
  std::vector<std::pair<double, double>> points;
};

struct EvolutionChart {
  std::vector<EvolutionCurve> curves;
  std::string x_label;
  std::string y_label;
  std::string title;
};

// A tick value in plain decimals: the fewest (one to five) within 1e-5, trailing zeros dropped.
std::string chart_tick_label(double v);

// The labels of an axis's ticks: the plain decimals while each has at most ten characters and
// neighbours differ, else the significant digits down to the step's decade, more while neighbours
// read alike ("1e7", "1.2e8", "2.5e-7").
std::vector<std::string> chart_tick_labels(std::span<const double> values, double step);

// The ranges drawn: x [min, max] (a zero width widened by the larger of 1 and the spacing of
// doubles there), y padded by 5 % (or by that same width for a constant curve). NaN never enters.
// `finite` is false when there is nothing to draw.
struct ChartRanges {
  bool finite = false;
  double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;
};
ChartRanges chart_ranges(const EvolutionChart& chart);

// Draws over the whole `area`, which the caller has filled white. Drawing failures are thrown.
// Every text lies inside the area and overlaps no other: the label areas grow for wide tick
// labels, fewer ticks are labelled where labels would touch, and titles, descriptions and legend
// entries too long for their room get smaller, then are cut with an ellipsis.
void draw_evolution_chart(Canvas& canvas, const PixelRect& area, const EvolutionChart& chart);

}  // namespace pym

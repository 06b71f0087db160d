#include "plot/field_primitives.hpp"

#include <vector>

#include "plot/subdivide.hpp"

namespace pym {

Scene subdivided_primitives_with_colors(const SubMesh& submesh, std::span<const double> nodal, Colormap scale,
                                        double vmin, double vmax, std::uint64_t level) {
  Scene out;
  const std::size_t n = submesh.nodes_per_cell();
  const std::size_t cells = submesh.connectivity().size() / n;
  if (cells == 0) return out;
  const ElementType type = submesh.element_type();
  const bool points = type == ElementType::POI1;
  const KindSubdivision sub = points ? KindSubdivision{} : subdivide_kind(type, level);
  const auto outer = outer_faces(type, submesh.connectivity());
  const std::vector<Point3> pos = gather_positions(submesh.coords(), submesh.connectivity());
  auto color = [&](double v) { return colormap_color(scale, v, vmin, vmax); };
  std::vector<Sample> samples;
  for (std::size_t c = 0; c < cells; ++c) {
    const std::span<const Point3> x(pos.data() + c * n, n);
    const std::span<const double> u = nodal.subspan(c * n, n);
    if (points) {
      out.push_back(ScenePrimitive::point(color(u[0]), x[0]));
      continue;
    }
    if (sub.kind == KindSubdivision::Kind::Lines) {
      samples.clear();
      for (std::size_t i = 0; i < sub.line_sample_count(); ++i) samples.push_back(evaluate_sample(x, u, sub.line_sample(i)));
      for (std::size_t i = 0; i + 1 < samples.size(); ++i)
        out.push_back(ScenePrimitive::segment(color((samples[i].value + samples[i + 1].value) * 0.5), samples[i].position,
                                              samples[i + 1].position));
      continue;
    }
    for (std::size_t q = 0; q < sub.faces.size(); ++q) {
      if (outer && !outer->contains(face_key(c, q))) continue;
      const FacetPatch& patch = sub.faces[q];
      samples.clear();
      for (std::size_t i = 0; i < patch.sample_count(); ++i) samples.push_back(evaluate_sample(x, u, patch.sample(i)));
      for (const auto& t : patch.triangles) {
        const Sample &a = samples[t[0]], &b = samples[t[1]], &d = samples[t[2]];
        out.push_back(ScenePrimitive::polygon(color((a.value + b.value + d.value) / 3.0), false,
                                              {a.position, b.position, d.position}));
      }
      PointList corners;
      for (std::size_t k = 0; k < patch.corner_count(); ++k) corners.push_back(evaluate_sample(x, u, patch.corner(k)).position);
      out.push_back(ScenePrimitive::outline(std::move(corners)));
    }
  }
  return out;
}

}  // namespace pym

/*
 * Builds the coloured primitives of one submesh by sampling positions and values inside each cell.
 * A serial pass counts what each cell will emit and turns the counts into offsets, then a parallel
 * pass fills the slots, so the order does not depend on scheduling. The counting and filling
 * passes must agree exactly on which faces are drawn and how many primitives each gives.
 */
#include "plot/field_primitives.hpp"

#include <vector>

#include "base/parallel.hpp"

#include "plot/subdivide.hpp"

namespace pym {

Scene subdivided_primitives_with_colors(const SubMesh& submesh, std::span<const double> nodal, Colormap scale,
                                        double vmin, double vmax, std::uint64_t level) {
  const std::size_t n = submesh.nodes_per_cell();
  const std::size_t cells = submesh.connectivity().size() / n;
  if (cells == 0) return {};
  const ElementType type = submesh.element_type();
  const bool points = type == ElementType::POI1;
  const KindSubdivision sub = points ? KindSubdivision{} : subdivide_kind(type, level);
  const auto outer = outer_faces(type, submesh.connectivity());
  const std::vector<Point3> pos = gather_positions(submesh.coords(), submesh.connectivity());
  // Without a set of outer faces every face is drawn; with one, only the faces in it. Both passes
  // call this same test, which keeps their counts equal.
  auto drawn = [&](std::size_t c, std::size_t q) { return !outer || outer->contains(face_key(c, q)); };

  // Where each cell's primitives start: cells in order, patches in order, triangles before outline.
  std::vector<std::size_t> start(cells + 1, 0);
  for (std::size_t c = 0; c < cells; ++c) {
    // The initial 1 is the single slot a point cell writes.
    std::size_t count = 1;
    if (sub.kind == KindSubdivision::Kind::Lines) {
      // Samples are joined in pairs, so 5 samples along a line give 4 segments.
      count = sub.line_sample_count() - 1;
    } else if (sub.kind == KindSubdivision::Kind::Faces) {
      count = 0;
      for (std::size_t q = 0; q < sub.faces.size(); ++q)
        if (drawn(c, q)) count += sub.faces[q].triangles.size() + 1;
    }
    start[c + 1] = start[c] + count;
  }
  // Sized in full up front so that runs write to separate slots without locking and no
  // reallocation moves the storage under them.
  Scene out(start[cells]);
  auto color = [&](double v) { return colormap_color(scale, v, vmin, vmax); };
  par::try_for_ranges(cells, 64, [&](std::size_t first, std::size_t last, const par::FirstError&) {
    std::vector<Sample> samples;  // one buffer per run
    for (std::size_t c = first; c < last; ++c) {
      const std::span<const Point3> x(pos.data() + c * n, n);
      const std::span<const double> u = nodal.subspan(c * n, n);
      ScenePrimitive* at = out.data() + start[c];
      if (points) {
        *at = ScenePrimitive::point(color(u[0]), x[0]);
        continue;
      }
      if (sub.kind == KindSubdivision::Kind::Lines) {
        samples.clear();
        for (std::size_t i = 0; i < sub.line_sample_count(); ++i) samples.push_back(evaluate_sample(x, u, sub.line_sample(i)));
        // A segment takes the mean of its end values: ends of 2 and 4 are coloured as 3.
        for (std::size_t i = 0; i + 1 < samples.size(); ++i)
          *at++ = ScenePrimitive::member(color((samples[i].value + samples[i + 1].value) * 0.5), samples[i].position,
                                          samples[i + 1].position);
        continue;
      }
      for (std::size_t q = 0; q < sub.faces.size(); ++q) {
        if (!drawn(c, q)) continue;
        const FacetPatch& patch = sub.faces[q];
        samples.clear();
        for (std::size_t i = 0; i < patch.sample_count(); ++i) samples.push_back(evaluate_sample(x, u, patch.sample(i)));
        for (const auto& t : patch.triangles) {
          const Sample &a = samples[t[0]], &b = samples[t[1]], &d = samples[t[2]];
          *at++ = ScenePrimitive::polygon(color((a.value + b.value + d.value) / 3.0), false,
                                          {a.position, b.position, d.position});
        }
        // The outline uses the patch's corner samples for position only and fills the last slot
        // counted for this patch.
        PointList corners;
        for (std::size_t k = 0; k < patch.corner_count(); ++k) corners.push_back(evaluate_sample(x, u, patch.corner(k)).position);
        *at++ = ScenePrimitive::outline(std::move(corners));
      }
    }
  });
  // Appending changes the size of the scene, so it must wait until the parallel pass has finished
  // with its pointers into it.
  if (sub.kind == KindSubdivision::Kind::Lines) append_node_marks(submesh.connectivity(), pos, n, out);
  return out;
}

}  // namespace pym

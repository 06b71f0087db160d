#include "meshing/tetrahedralization/poor_cells.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/refine.hpp"
#include "meshing/tetrahedralization/remove_vertex.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

constexpr std::size_t kMostTries = 48;
constexpr int kRounds = 3;
constexpr std::size_t kRegionGrowth = 2;  // most cells of a try's region per cell around the poor one

bool holds_inner(const Quad& q, std::size_t fixed) {
  return std::any_of(q.begin(), q.end(), [&](std::uint32_t u) { return u >= fixed; });
}

bool is_inside(std::span<const std::uint8_t> inside, std::uint32_t c) { return c < inside.size() && inside[c]; }

// The first corner of q that is not an envelope point (q holds one).
std::uint32_t first_inner(const Quad& q, std::size_t fixed) {
  return *std::find_if(q.begin(), q.end(), [&](std::uint32_t u) { return u >= fixed; });
}

// The live cells holding v, as TetMesh::star lists them, touching no scratch of the mesh (a stale
// hint is passed over, not repaired): the tries run ahead look with it while the mesh stays as is.
void star_of(const TetMesh& mesh, std::uint32_t v, std::vector<std::uint32_t>& out) {
  out.clear();
  const std::uint32_t start = mesh.star_start(v);
  if (start != NO_CELL) mesh.star_from(v, start, out);
}

// The live inside cell with the corners of q (in q's order), found around its inner vertex u;
// star(v, out) lists the cells holding v.
template <class Star>
std::uint32_t cell_with(const TetMesh& mesh, std::span<const std::uint8_t> inside, const Quad& q, std::uint32_t u,
                        Star&& star) {
  std::vector<std::uint32_t> around;
  star(u, around);
  for (const std::uint32_t c : around)
    if (is_inside(inside, c) && mesh.cells[c].vertices == q) return c;
  return NO_CELL;
}

// The inside cells around the corners of q, then the inside cells around the other corners of
// those, nearest q's centre first, whole stars only, while the region holds at most kRegionGrowth
// times the first ring's cells: a try and the improvement after it change nothing else. The two
// whole rings of thin solids run to hundreds of cells and cost their improvement more than they
// give it. Ascending.
template <class Star>
std::vector<std::uint32_t> region_around(const TetMesh& mesh, std::span<const std::uint8_t> inside, const Quad& q,
                                         Star&& star) {
  std::vector<std::uint32_t> region, near, around;
  for (const std::uint32_t v : q) {
    star(v, around);
    for (const std::uint32_t c : around)
      if (is_inside(inside, c)) {
        region.push_back(c);
        near.insert(near.end(), mesh.cells[c].vertices.begin(), mesh.cells[c].vertices.end());
      }
  }
  std::sort(region.begin(), region.end());
  region.erase(std::unique(region.begin(), region.end()), region.end());
  const std::size_t most = kRegionGrowth * region.size();
  Point3 mid{0, 0, 0};
  for (const std::uint32_t v : q)
    for (std::size_t i = 0; i < 3; ++i) mid[i] += 0.25 * mesh.points[v][i];
  std::vector<std::pair<double, std::uint32_t>> order;  // (squared distance to mid, vertex)
  for (const std::uint32_t v : near)
    if (std::find(q.begin(), q.end(), v) == q.end()) {
      double d = 0;
      for (std::size_t i = 0; i < 3; ++i) d += (mesh.points[v][i] - mid[i]) * (mesh.points[v][i] - mid[i]);
      order.push_back({d, v});
    }
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (const auto& [d, v] : order) {
    star(v, around);
    const std::size_t old = region.size();
    for (const std::uint32_t c : around)
      if (is_inside(inside, c) && !std::binary_search(region.begin(), region.begin() + static_cast<std::ptrdiff_t>(old), c))
        region.push_back(c);
    if (region.size() > most) {
      region.resize(old);
      break;
    }
    std::sort(region.begin() + static_cast<std::ptrdiff_t>(old), region.end());
    std::inplace_merge(region.begin(), region.begin() + static_cast<std::ptrdiff_t>(old), region.end());
  }
  return region;
}

// A region of the mesh as a mesh of its own, on local vertex ids; its hull faces are protected
// like envelope facets, so whatever is done to it can go back in place of the region.
struct Patch {
  TetMesh mesh;
  std::vector<std::uint32_t> global;  // per local vertex below its first new point: the mesh's id
  std::vector<Tri> facets;            // envelope facets and the hull, on local ids
  FaceKeySet keys;
  std::vector<std::uint8_t> free;

  Patch(const TetMesh& whole, std::span<const std::uint32_t> region, const FaceKeySet& envelope_keys,
        std::span<const std::uint8_t> whole_free) {
    for (const std::uint32_t c : region) global.insert(global.end(), whole.cells[c].vertices.begin(), whole.cells[c].vertices.end());
    std::sort(global.begin(), global.end());
    global.erase(std::unique(global.begin(), global.end()), global.end());
    const auto local = [&](std::uint32_t v) {
      return static_cast<std::uint32_t>(std::lower_bound(global.begin(), global.end(), v) - global.begin());
    };
    const auto local_cell = [&](std::uint32_t c) {
      const auto it = std::lower_bound(region.begin(), region.end(), c);
      return it != region.end() && *it == c ? static_cast<std::uint32_t>(it - region.begin()) : NO_CELL;
    };
    mesh.points.reserve(global.size());
    for (const std::uint32_t v : global) mesh.points.push_back(whole.points[v]);
    mesh.cells.reserve(region.size());
    for (const std::uint32_t c : region) {
      const TetCell& w = whole.cells[c];
      TetCell cell;
      for (std::size_t k = 0; k < 4; ++k) {
        cell.vertices[k] = local(w.vertices[k]);
        cell.neighbors[k] = w.neighbors[k] == NO_CELL ? NO_CELL : local_cell(w.neighbors[k]);
      }
      mesh.cells.push_back(cell);
    }
    mesh.vertex_cell.assign(mesh.points.size(), NO_CELL);
    for (std::uint32_t c = 0; c < mesh.cells.size(); ++c)
      for (const std::uint32_t v : mesh.cells[c].vertices) mesh.vertex_cell[v] = c;
    mesh.stamps.assign(mesh.cells.size(), 0);
    free.assign(mesh.points.size(), 0);
    for (std::uint32_t v = 0; v < global.size(); ++v) free[v] = global[v] < whole_free.size() && whole_free[global[v]] == 1;
    for (std::uint32_t c = 0; c < mesh.cells.size(); ++c)
      for (int f = 0; f < 4; ++f) {
        const Tri t = mesh.face_vertices(c, f);
        const std::uint32_t n = mesh.cells[c].neighbors[static_cast<std::size_t>(f)];
        const bool envelope = envelope_keys.contains(face_key(global[t[0]], global[t[1]], global[t[2]]));
        if (n != NO_CELL && !envelope) continue;
        if (n == NO_CELL)
          for (const std::uint32_t v : t) free[v] = 0;
        // A facet between two cells of the region is listed from one side.
        if (n == NO_CELL || c < n) facets.push_back(t);
      }
    for (const Tri& t : facets) keys.insert(face_key(t));
  }
  // Every slot the patch may come to use counts as inside.
  std::vector<std::uint8_t> all_inside() const { return std::vector<std::uint8_t>(4 * mesh.cells.size() + 64, 1); }
};

// The cells below `below` holding an inner vertex, worst first. Measured on the pool: every call
// of the mesher passes here, mostly to find nothing.
std::vector<std::pair<double, Quad>> poor_with_inner(const TetMesh& mesh, std::span<const std::uint8_t> inside,
                                                     std::size_t fixed, double below) {
  std::vector<std::pair<double, Quad>> poor = par::collect_ranges<std::pair<double, Quad>>(
      std::min(mesh.cells.size(), inside.size()), 4096,
      [&](std::size_t first, std::size_t last, std::vector<std::pair<double, Quad>>& found, const par::FirstError&) {
        for (std::size_t c = first; c < last; ++c) {
          const Quad& v = mesh.cells[c].vertices;
          if (mesh.cells[c].dead || !inside[c] || !holds_inner(v, fixed)) continue;
          const double a = min_dihedral_angle(mesh.points, v);
          if (a < below) found.push_back({a, v});
        }
      });
  std::sort(poor.begin(), poor.end());  // whole keys: the order does not depend on the pool
  return poor;
}

// The cells of the whole inside none of whose edges its improvement could remove, their corners'
// cells unchanged since, on the patch's ids: the patch's improvement passes them over until a try
// changes the cells around one of their corners. The patch's counts start at 0.
void carry_tried(const TetMesh& whole, const Patch& patch, const std::map<Quad, Quad>& tried,
                 std::map<Quad, Quad>& out) {
  // Only the cells whose first (smallest) corner is one of the patch's: ascending, as the whole.
  for (const std::uint32_t v : patch.global)
    for (auto at = tried.lower_bound(Quad{v, 0, 0, 0}); at != tried.end() && at->first[0] == v; ++at) {
      const auto& [q, counts] = *at;
      Quad l;
      bool in = true;
      for (std::size_t i = 0; i < 4 && in; ++i) {
        const auto it = std::lower_bound(patch.global.begin(), patch.global.end(), q[i]);
        in = it != patch.global.end() && *it == q[i] &&
             counts[i] == (q[i] < whole.vertex_changes.size() ? whole.vertex_changes[q[i]] : 0);
        l[i] = static_cast<std::uint32_t>(it - patch.global.begin());
      }
      if (in) out.emplace_hint(out.end(), l, Quad{0, 0, 0, 0});
    }
}

// A try's work on its patch, when the move could be made: the patch improved after it, its live
// cells and their poor angles.
struct Worked {
  Patch patch;
  std::vector<std::uint32_t> live;
  std::vector<double> after;
};

// The tries on patches: each takes an inner corner out of a poor cell (k < 4) or splits it
// (k = 4), improves the patch around it, and puts it in place of its region when it came out
// better.
class PatchTries {
 public:
  PatchTries(TetMesh& mesh, std::vector<std::uint8_t>& inside, std::vector<std::uint8_t>& free, const FaceKeySet& keys,
             double below, double polish, const CancelCheck& cancel, const FailedRemovals* failed)
      : mesh_(mesh), inside_(inside), free_(free), keys_(keys), below_(below), polish_(polish), cancel_(cancel),
        failed_(failed) {}

  // One try on the patch of `region` around cell c, whose corners are q. True when the patch
  // went in.
  bool operator()(std::uint32_t c, const Quad& q, std::size_t k, std::span<const std::uint32_t> region,
                  std::span<const double> before) {
    std::optional<Worked> worked = work(c, q, k, region, cancel_);
    return worked && keep(*worked, q, k, region, before);
  }

  // The try up to its outcome, the mesh untouched: reads the region's cells, their vertices'
  // points, free flags and change counts, and the tried cells of `failed`. Threads may run it at
  // once while the mesh stays as is.
  std::optional<Worked> work(std::uint32_t c, const Quad& q, std::size_t k, std::span<const std::uint32_t> region,
                             const CancelCheck& cancel) const {
    std::optional<Worked> out{std::in_place, Worked{Patch(mesh_, region, keys_, free_), {}, {}}};
    Patch& patch = out->patch;
    const EnvelopeTables tables(patch.facets);
    std::vector<std::uint8_t> inside_patch = patch.all_inside();
    const auto local = [&](std::uint32_t v) {
      return static_cast<std::uint32_t>(std::lower_bound(patch.global.begin(), patch.global.end(), v) - patch.global.begin());
    };
    const auto local_c = static_cast<std::uint32_t>(std::lower_bound(region.begin(), region.end(), c) - region.begin());
    const bool done = k < 4 ? remove_vertex(patch.mesh, local(q[k]), {}, tables)
                            : split_cell(patch.mesh, inside_patch, patch.keys, local_c);
    if (!done) return std::nullopt;
    if (k < 4) patch.free[local(q[k])] = 0;
    improve(patch, tables, cancel);
    for (std::uint32_t d = 0; d < patch.mesh.cells.size(); ++d)
      if (!patch.mesh.cells[d].dead) out->live.push_back(d);
    out->after = poor_angles(patch.mesh, out->live, below_);
    return out;
  }

  // The patch of a try in place of its region when its poor angles beat those `before`.
  bool keep(const Worked& worked, const Quad& q, std::size_t k, std::span<const std::uint32_t> region,
            std::span<const double> before) {
    if (!better_poor_angles(worked.after, before, below_)) return false;
    if (!put_back(worked.patch, region, worked.live)) return false;
    if (k < 4 && q[k] < free_.size()) free_[q[k]] = 0;
    return true;
  }

 private:
  // The patch improved as the whole inside is, on its own vertices.
  void improve(Patch& patch, const EnvelopeTables& tables, const CancelCheck& cancel) const {
    patch.free.resize(patch.mesh.points.size(), 1);
    std::vector<std::uint8_t> inside_patch = patch.all_inside();
    FailedRemovals failed_here;
    if (failed_) carry_tried(mesh_, patch, failed_->cells, failed_here.cells);
    (void)improve_quality(patch.mesh, inside_patch, patch.free, patch.keys, tables, cancel, &failed_here);
    if (polish_poor_vertices(patch.mesh, inside_patch, patch.free, polish_, cancel) > 0)
      (void)improve_quality(patch.mesh, inside_patch, patch.free, patch.keys, tables, cancel, &failed_here);
  }

  // The patch in place of its region: new points first, then moved ones, then its live cells.
  // False, the mesh as it was, where the cells cannot go in.
  bool put_back(const Patch& patch, std::span<const std::uint32_t> region, std::span<const std::uint32_t> live) {
    std::vector<std::uint32_t> to_global = patch.global;
    const std::size_t first_new = mesh_.points.size();
    for (std::size_t v = patch.global.size(); v < patch.mesh.points.size(); ++v) {
      to_global.push_back(static_cast<std::uint32_t>(mesh_.points.size()));
      mesh_.points.push_back(patch.mesh.points[v]);
    }
    std::vector<std::pair<std::uint32_t, Point3>> moved;
    for (std::size_t v = 0; v < patch.global.size(); ++v)
      if (patch.mesh.points[v] != mesh_.points[patch.global[v]]) {
        moved.push_back({patch.global[v], mesh_.points[patch.global[v]]});
        mesh_.points[patch.global[v]] = patch.mesh.points[v];
      }
    std::vector<Quad> fresh;
    for (const std::uint32_t d : live) {
      const Quad& l = patch.mesh.cells[d].vertices;
      fresh.push_back({to_global[l[0]], to_global[l[1]], to_global[l[2]], to_global[l[3]]});
    }
    std::vector<std::uint32_t> ids;
    try {
      ids = mesh_.replace_cells(region, fresh, "a poor-cell rework", false);
    } catch (const Error&) {
      for (const auto& [v, p] : moved) mesh_.points[v] = p;
      mesh_.points.resize(first_new);
      return false;
    }
    if (inside_.size() < mesh_.cells.size()) inside_.resize(mesh_.cells.size(), 0);
    for (const std::uint32_t id : ids) inside_[id] = 1;
    free_.resize(mesh_.points.size(), 1);
    return true;
  }

  TetMesh& mesh_;
  std::vector<std::uint8_t>& inside_;
  std::vector<std::uint8_t>& free_;
  const FaceKeySet& keys_;
  double below_, polish_;
  const CancelCheck& cancel_;
  const FailedRemovals* failed_;
};

// What a try reads of the mesh: its cell, its region's cells (their corners, and which of their
// neighbours are in the region), and their vertices' points, free flags and change counts. A try
// that reads the same again comes out the same.
class Reading {
 public:
  Reading(const TetMesh& mesh, std::span<const std::uint8_t> free, std::uint32_t c, std::vector<std::uint32_t> region)
      : cell(c), region(std::move(region)) {
    for (const std::uint32_t d : this->region) {
      cells_.push_back(mesh.cells[d]);
      vertices_.insert(vertices_.end(), mesh.cells[d].vertices.begin(), mesh.cells[d].vertices.end());
    }
    std::sort(vertices_.begin(), vertices_.end());
    vertices_.erase(std::unique(vertices_.begin(), vertices_.end()), vertices_.end());
    for (const std::uint32_t v : vertices_) vertex_.push_back(of(mesh, free, v));
  }

  bool same(const TetMesh& mesh, std::span<const std::uint8_t> free, std::uint32_t c,
            std::span<const std::uint32_t> now) const {
    if (c != cell || !std::equal(now.begin(), now.end(), region.begin(), region.end())) return false;
    for (std::size_t i = 0; i < region.size(); ++i) {
      const TetCell& a = mesh.cells[region[i]];
      const TetCell& b = cells_[i];
      if (a.dead || a.vertices != b.vertices) return false;
      for (std::size_t f = 0; f < 4; ++f)
        if (a.neighbors[f] != b.neighbors[f] && (in_region(a.neighbors[f]) || in_region(b.neighbors[f]))) return false;
    }
    for (std::size_t i = 0; i < vertices_.size(); ++i)
      if (of(mesh, free, vertices_[i]) != vertex_[i]) return false;
    return true;
  }

  std::uint32_t cell;
  std::vector<std::uint32_t> region;

 private:
  // The patch reads a neighbour only as the region's cell it is, if it is one.
  bool in_region(std::uint32_t c) const { return std::binary_search(region.begin(), region.end(), c); }

  // A vertex as a try reads it; its point compared bit for bit.
  struct Vertex {
    std::array<unsigned char, sizeof(Point3)> point;
    bool free;
    std::uint32_t changes;
    bool operator==(const Vertex&) const = default;
  };
  static Vertex of(const TetMesh& mesh, std::span<const std::uint8_t> free, std::uint32_t v) {
    Vertex out{};
    std::memcpy(out.point.data(), mesh.points[v].data(), sizeof(Point3));
    out.free = v < free.size() && free[v] == 1;
    out.changes = v < mesh.vertex_changes.size() ? mesh.vertex_changes[v] : 0;
    return out;
  }

  std::vector<TetCell> cells_;
  std::vector<std::uint32_t> vertices_;
  std::vector<Vertex> vertex_;
};

// The tries next in the serial order run ahead on the pool, on the mesh as it is, each on its
// own patch; the walk in that order takes an outcome whose reading is still the same.
class TriesAhead {
 public:
  struct Outcome {
    std::optional<Worked> worked;
    std::exception_ptr error;
  };

  // `window`: the tries one run takes at most.
  explicit TriesAhead(std::size_t window) : window_(window) {}

  // Runs try k of poor cell `at` and those after it in the serial order, up to `budget` tries
  // from it, `window` new runs at most: a try that ran ahead already, its reading still the same,
  // is not run again.
  void run(const PatchTries& tries, const TetMesh& mesh, std::span<const std::uint8_t> inside,
           std::span<const std::uint8_t> free, std::span<const std::pair<double, Quad>> poor, std::size_t at,
           std::size_t k, std::size_t fixed, std::size_t budget) {
    struct Task {
      Ahead* cell;
      std::size_t k;
    };
    std::vector<Task> tasks;
    const auto star = [&](std::uint32_t v, std::vector<std::uint32_t>& out) { star_of(mesh, v, out); };
    std::size_t seen = 0;
    for (std::size_t i = at; i < poor.size() && seen < budget && tasks.size() < window_; ++i) {
      const Quad& q = poor[i].second;
      const std::uint32_t c = cell_with(mesh, inside, q, first_inner(q, fixed), star);
      if (c == NO_CELL) continue;
      std::vector<std::uint32_t> region = region_around(mesh, inside, q, star);
      auto it = ahead_.find(i);
      if (it == ahead_.end() || !it->second.read.same(mesh, free, c, region))
        it = ahead_.insert_or_assign(i, Ahead(Reading(mesh, free, c, std::move(region)), q)).first;
      for (std::size_t j = i == at ? k : 0; j <= 4 && seen < budget && tasks.size() < window_; ++j)
        if (j == 4 || q[j] >= fixed) {
          ++seen;
          if (!it->second.tries[j]) tasks.push_back({&it->second, j});
        }
    }
    // Only the thread holding a cancellation scope asks it.
    const CancelCheck polled([](void*) { poll_cancel_step(); }, nullptr);
    par::for_ranges(tasks.size(), 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        Ahead& cell = *tasks[i].cell;
        Outcome& out = cell.tries[tasks[i].k].emplace();
        // Isolated: a wait inside the try's own loops takes no other try onto this thread.
        par::detail::isolated([&] {
          try {
            out.worked = tries.work(cell.read.cell, cell.q, tasks[i].k, cell.read.region, polled);
          } catch (...) {
            out.error = std::current_exception();
          }
        });
      }
    });
  }

  // Try k of poor cell `at`, now cell c of `region`, when it ran ahead and what it read is the same.
  const Outcome* take(std::size_t at, std::size_t k, const TetMesh& mesh, std::span<const std::uint8_t> free,
                      std::uint32_t c, std::span<const std::uint32_t> region) const {
    const auto it = ahead_.find(at);
    if (it == ahead_.end() || !it->second.tries[k] || !it->second.read.same(mesh, free, c, region)) return nullptr;
    return &*it->second.tries[k];
  }

 private:
  struct Ahead {
    Ahead(Reading r, const Quad& corners) : read(std::move(r)), q(corners) {}
    Reading read;
    Quad q;
    std::array<std::optional<Outcome>, 5> tries;
  };

  std::size_t window_;
  std::map<std::size_t, Ahead> ahead_;  // by place in the poor list
};

// One round of tries over the poor cells, worst first, `tried` counting them up to kMostTries:
// each inner corner taken out, then the split (k = 4), until one stays. The tries kept. With a
// window, the tries are run ahead on the pool that many at a time, an outcome taken where its
// reading is still the same; where it is not, the runs start again from that try.
// `inside` and `free` grow as tries go in: read afresh at each use.
std::size_t try_round(PatchTries& tries, TetMesh& mesh, const std::vector<std::uint8_t>& inside,
                      const std::vector<std::uint8_t>& free, std::size_t fixed, double below, const CancelCheck& cancel,
                      std::size_t window, std::size_t& tried) {
  const std::vector<std::pair<double, Quad>> poor = poor_with_inner(mesh, inside, fixed, below);
  const auto star = [&](std::uint32_t v, std::vector<std::uint32_t>& out) { mesh.star(v, out); };
  TriesAhead ahead(window);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < poor.size() && tried < kMostTries; ++at) {
    const Quad& q = poor[at].second;
    cancel();
    const std::uint32_t c = cell_with(mesh, inside, q, first_inner(q, fixed), star);
    if (c == NO_CELL) continue;  // an earlier try changed it
    const std::vector<std::uint32_t> region = region_around(mesh, inside, q, star);
    const std::vector<double> before = poor_angles(mesh, region, below);
    for (std::size_t k = 0; k <= 4 && tried < kMostTries; ++k) {
      if (k < 4 && q[k] < fixed) continue;
      const TriesAhead::Outcome* outcome = nullptr;
      if (window > 1) {
        outcome = ahead.take(at, k, mesh, free, c, region);
        if (!outcome) {
          ahead.run(tries, mesh, inside, free, poor, at, k, fixed, kMostTries - tried);
          outcome = ahead.take(at, k, mesh, free, c, region);
        }
      }
      ++tried;
      if (outcome && outcome->error) std::rethrow_exception(outcome->error);
      if (outcome ? outcome->worked && tries.keep(*outcome->worked, q, k, region, before)
                  : tries(c, q, k, region, before)) {
        ++kept;
        break;
      }
    }
  }
  return kept;
}

}  // namespace

std::vector<double> poor_angles(const TetMesh& mesh, std::span<const std::uint32_t> cells, double below) {
  std::vector<double> out;
  for (const std::uint32_t c : cells)
    if (mesh.live(c)) {
      const double a = min_dihedral_angle(mesh.points, mesh.cells[c].vertices);
      if (a < below) out.push_back(a);
    }
  std::sort(out.begin(), out.end());
  return out;
}

bool better_poor_angles(std::span<const double> a, std::span<const double> b, double below) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const double x = i < a.size() ? a[i] : below, y = i < b.size() ? b[i] : below;
    if (x != y) return x > y;
  }
  return false;
}

std::size_t rework_poor_cells(TetMesh& mesh, std::vector<std::uint8_t>& inside, std::vector<std::uint8_t>& free,
                              const Envelope& env, const FaceKeySet& keys, double below, double polish,
                              const CancelCheck& cancel, FailedRemovals* failed) {
  const std::size_t fixed = env.points.size();
  if (poor_with_inner(mesh, inside, fixed, below).empty()) return 0;
  {
    // One more improvement of the whole inside first: the stages before may have stopped short of
    // what it still finds, and the tries below see only their patch.
    const EnvelopeTables tables(env.facets);
    free.resize(mesh.points.size(), 1);
    (void)improve_quality(mesh, inside, free, keys, tables, cancel, failed);
    if (polish_poor_vertices(mesh, inside, free, polish, cancel) > 0)
      (void)improve_quality(mesh, inside, free, keys, tables, cancel, failed);
    inside = classify_cells(mesh, env, keys, cancel);
  }
  PatchTries tries(mesh, inside, free, keys, below, polish, cancel, failed);
  // Tries run ahead, one per thread at a time: they pay only where other threads take them.
  const std::size_t window = par::max_threads();
  std::size_t kept = 0, tried = 0;
  for (int round = 0; round < kRounds && tried < kMostTries; ++round) {
    const std::size_t now = try_round(tries, mesh, inside, free, fixed, below, cancel, window, tried);
    if (now == 0) break;
    kept += now;
  }
  return kept;
}

}  // namespace pym::mesh_ops::internal::tet

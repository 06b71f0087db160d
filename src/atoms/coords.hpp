// Coords: the registry of the nodes of one model.
//
// A node id is a 32-bit slot number handed out in increasing order and never reused. Each slot
// has a live flag, a saturating reference count and dim coordinates in every configuration
// (the first named "default"; one is active). A node whose count falls to 0 stays live until
// gc() collects it; a collected slot never comes back.
//
// Who holds references: every Node (one each) and every connectivity entry of a SubMesh (one
// per use). Generators that create nodes get a count of 1 from add_node/add_nodes, build their
// cells, then drop that count with decref_all, so the cells alone hold the nodes.
//
// Locking: member functions expect the caller to hold the handle's lock, the read lock for
// const members and the write lock for the others. The static members taking a CoordsHandle
// lock it themselves. Never release a Node or a SubMesh while holding the lock of its Coords:
// their release takes the write lock. A SubMesh lock is always taken before its Coords lock
// (LockRank in base/handle.hpp).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/handle.hpp"

namespace pym {

enum class CoordsFrame : std::uint8_t { Cartesian = 0, Axisymmetric = 1 };

// "Cartesian" or "Axisymmetric".
std::string_view frame_name(CoordsFrame frame);

// The message for a node id that is not live: "node <id> not found or collected".
std::string node_not_found(std::uint32_t id);

class Coords {
 public:
  static constexpr const char* kTypeName = "Coords";
  static constexpr LockRank kLockRank = LockRank::Coords;
  static constexpr std::uint32_t kMaxRefcount = 0xffffffffu;
  // Slots a registry can hold: ids run from 0 to 4294967294.
  static constexpr std::uint64_t kMaxCapacity = 0xffffffffu;

  struct IdRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // excluded
    std::uint32_t size() const { return end - first; }
  };

  // Source rows of add_nodes_from_rows: new node j copies the first `width` values of row
  // rows[j] of `values` (row r starts at r * stride); axes from `width` on are 0.
  struct RowSource {
    std::span<const double> values;
    std::size_t stride = 0;
    std::size_t width = 0;
    std::span<const std::uint32_t> rows;
  };

  // A Cartesian registry of dimension dim; dim 0 fails with "dim must be ≥ 1".
  static Coords create(std::uint8_t dim);
  // A 2-D registry in the axisymmetric frame (x = r ≥ 0, y = z).
  static Coords axisymmetric();
  // A registry rebuilt from stored fields (archive); every count is 0. Fails when the fields
  // break an invariant.
  static Coords restore(std::uint8_t dim, CoordsFrame frame, std::vector<std::vector<double>> configs,
                        std::vector<std::string> config_names, std::size_t active, std::vector<std::uint8_t> alive,
                        std::optional<std::vector<std::uint32_t>> permutation);

  std::uint8_t dim() const { return dim_; }
  CoordsFrame frame() const { return frame_; }
  bool is_axisymmetric() const { return frame_ == CoordsFrame::Axisymmetric; }

  // Slots ever handed out, live and collected.
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(alive_.size()); }
  // Live nodes, those at count 0 not yet collected included.
  std::size_t node_count() const { return live_; }
  bool is_alive(std::uint32_t id) const { return id < alive_.size() && alive_[id] != 0; }
  // The count of a live id; 0 for an id past the end or collected.
  std::uint32_t refcount(std::uint32_t id) const { return is_alive(id) ? refcounts_[id] : 0; }
  // One byte per slot, 1 while live.
  const std::vector<std::uint8_t>& alive_flags() const { return alive_; }
  const std::vector<std::uint32_t>& refcounts() const { return refcounts_; }

  std::size_t config_count() const { return configs_.size(); }
  const std::vector<std::vector<double>>& configs() const { return configs_; }
  const std::vector<std::string>& config_names() const { return config_names_; }
  std::size_t active() const { return active_; }
  // The active configuration: dim values per slot, dead slots included.
  std::span<const double> active_positions() const { return configs_[active_]; }
  const std::optional<std::vector<std::uint32_t>>& permutation() const { return permutation_; }
  // Grows whenever a position of a live node may have changed (moves, a change of the active
  // configuration, a collection); caches built from positions compare it.
  std::uint64_t revision() const { return revision_; }

  // Positions in the active configuration; an id that is not live fails with
  // "node <id> not found or collected".
  std::span<const double> position(std::uint32_t id) const;
  std::vector<double> position_copy(std::uint32_t id) const;
  // x, then y or 0, then z or 0.
  std::array<double, 3> point3(std::uint32_t id) const;
  // A copy taken under the read lock, which is released before returning.
  static std::vector<double> position_locked(const Handle<Coords>& coords, std::uint32_t id);

  // New live node of count 1, at `coords` in every configuration.
  std::uint32_t add_node(std::span<const double> coords);
  // One new node of count 1 per dim values; nothing is added on failure.
  IdRange add_nodes(std::span<const double> values);
  // n new nodes with the given initial counts (counts.size() == n), positions from `source`.
  IdRange add_nodes_from_rows(std::size_t n, std::span<const std::uint32_t> counts, const RowSource& source);
  // Appends a copy of the active configuration; returns its index. Names are not checked.
  std::size_t add_config(std::string name);
  // Makes configuration `config` active.
  void select(std::size_t config);
  // Writes the active configuration only.
  void set_position(std::uint32_t id, std::span<const double> coords);
  // The checks of set_position, in its order, without writing.
  void check_set_position(std::uint32_t id, std::span<const double> coords) const;
  // Replaces the permutation (length capacity, each slot once); on failure the old one stays.
  void set_permutation(std::vector<std::uint32_t> values);
  // The messages of a point of n values given to `op` where dim are needed, and of a
  // permutation of n values for `capacity` slots: callers that stop reading a too long
  // argument early raise them with its full length.
  static std::string point_size_message(const char* op, std::size_t dim, std::size_t n);
  static std::string permutation_length_message(std::size_t n, std::size_t capacity);
  void clear_permutation() { permutation_.reset(); }

  // Fails with "node <id> not found or collected" for some id that is not live. Searched on
  // the pool in pieces of at least 256 ids.
  void check_alive(std::span<const std::uint32_t> ids) const;
  // One more reference per listed id (saturating); nothing changes if an id is not live.
  void incref(std::span<const std::uint32_t> ids);
  // One reference less per listed id; a count already 0 restores the counts and fails.
  void decref_all(std::span<const std::uint32_t> ids);
  // One reference less on a live node whose count is above 0.
  void decref(std::uint32_t id);
  // Collects the live nodes of count 0; returns how many.
  std::size_t gc();
  // The same over the ids from `first` on: what an operation that failed created, when `first`
  // was the capacity at its start.
  std::size_t gc_from(std::uint32_t first);

 private:
  explicit Coords(std::uint8_t dim);
  void check_radius(const char* op, double x) const;
  void check_room(const char* op, std::size_t n) const;
  void append_slots(std::size_t n, const std::uint32_t* counts);
  std::optional<std::uint32_t> find_dead(std::span<const std::uint32_t> ids) const;

  std::uint8_t dim_ = 1;
  CoordsFrame frame_ = CoordsFrame::Cartesian;
  std::vector<std::vector<double>> configs_;
  std::vector<std::string> config_names_;
  std::size_t active_ = 0;
  std::vector<std::uint8_t> alive_;
  std::optional<std::vector<std::uint32_t>> permutation_;
  std::vector<std::uint32_t> refcounts_;
  std::size_t live_ = 0;
  std::uint64_t revision_ = 0;
};

using CoordsHandle = Handle<Coords>;

// Fails with "mismatched Coords" unless `theirs` is `mine`; an empty `mine` takes any.
inline void check_coords_match(const CoordsHandle& mine, const CoordsHandle& theirs) {
  if (mine && !mine.same(theirs)) fail("mismatched Coords");
}

}  // namespace pym

// The archive record of each physics: the fields of its sub-model's record, in order.
//
// One function per physics (archive/physics/<name>.cpp) names its fields once, through
// Fields<Record>: while saving, each call writes the value its getter reads from the record (and
// returns an empty value); while loading, it reads and returns the next value of the payload. The same function
// therefore writes and reads the same items in the same order. `build` runs only while loading:
// it checks the values read against what they stand on and makes the sub-model. The physics'
// PhysicsRecord constant is one line of the catalogue in physics_records.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "archive/codec.hpp"
#include "archive/records.hpp"
#include "archive/scope.hpp"
#include "base/error.hpp"
#include "models/physics_catalogue.hpp"
#include "models/sub_model.hpp"

namespace pym::archive {

// Either side of one record: a writer and the saved record, or a reader.
struct RecordIO {
  Writer* writer = nullptr;
  Reader* reader = nullptr;
  const Physics* saved = nullptr;
};

struct PhysicsRecord {
  const PhysicsKind* kind;
  // Writes the saved record's fields and returns an empty handle, or reads a new sub-model.
  SubModelHandle (*fields)(RecordIO& io);
};

// The record of a kind; null when this build has none.
const PhysicsRecord* physics_record(const PhysicsKind& kind);

// SubModel payloads: the kind's index in the physics catalogue, then its record's fields.
void encode_sub_model(const SubModel& sub, Writer& w);
SubModelHandle decode_sub_model(Reader& r);

// ---- checks of a record read from a file (each fails with "<who>: …") ----

// `dim` is the space's dimension, and `support` the POI1 submesh of the distinct nodes of the
// space's submesh in order of first appearance, on the same Coords.
void check_domain(const SubSpaceHandle& space, const SubMeshHandle& support, std::size_t dim, std::string_view who);
// Every submesh of `mesh` is POI1.
void check_poi1_mesh(const Mesh& mesh, std::string_view what, std::string_view who);

template <class P>
class Fields {
 public:
  explicit Fields(RecordIO& io)
    requires std::is_base_of_v<Physics, P>
      : io_(io) {
    if (io.saved != nullptr) {
      saved_ = dynamic_cast<const P*>(io.saved);
      if (saved_ == nullptr) {
        fail("SubModel: this " + std::string(io.saved->kind().name()) +
             " record is not of the class its archive record reads");
      }
    }
  }
  // The fields of one element of a sequence: `item` while saving, null while loading.
  Fields(RecordIO& io, const P* item) : io_(io), saved_(item) {}
  bool reading() const { return io_.reader != nullptr; }

  template <class Get>
  SubSpaceHandle space(Get&& get) {
    return field(get, [](Writer& w, const SubSpaceHandle& h) { put(w, h); },
                 [](Reader& r) { return read_handle<SubFiniteElementSpace>(r); });
  }
  template <class Get>
  std::optional<SubSpaceHandle> optional_space(Get&& get) {
    return field(
        get,
        [](Writer& w, const std::optional<SubSpaceHandle>& h) {
          w.option_tag(h.has_value());
          if (h) put(w, *h);
        },
        [](Reader& r) -> std::optional<SubSpaceHandle> {
          if (!r.option_tag()) return std::nullopt;
          return read_handle<SubFiniteElementSpace>(r);
        });
  }
  template <class Get>
  SubMeshHandle submesh(Get&& get) {
    return field(get, [](Writer& w, const SubMeshHandle& h) { put(w, h); },
                 [](Reader& r) { return read_handle<SubMesh>(r); });
  }
  // A mesh held by value: the count of its submeshes and their numbers.
  template <class Get>
  Mesh mesh(Get&& get) {
    return field(get, [](Writer& w, const Mesh& m) { encode_aggregate(m, w); },
                 [](Reader& r) { return decode_mesh(r); });
  }
  template <class Get>
  std::size_t u64(Get&& get) {
    return field(get, [](Writer& w, std::uint64_t v) { w.varint(v); },
                 [](Reader& r) { return static_cast<std::size_t>(r.u64()); });
  }
  template <class Get>
  double f64(Get&& get) {
    return field(get, [](Writer& w, double v) { w.f64(v); }, [](Reader& r) { return r.f64(); });
  }
  template <class Get>
  std::string text(Get&& get) {
    return field(get, [](Writer& w, std::string_view s) { w.string(s); }, [](Reader& r) { return r.string(); });
  }
  // An enumeration (or a small index) of `count` values, as its variant index.
  template <class E, class Get>
  E variant(std::uint32_t count, Get&& get) {
    return field(get, [](Writer& w, E v) { w.varint(static_cast<std::uint64_t>(v)); },
                 [count](Reader& r) { return static_cast<E>(r.variant(count)); });
  }
  // A sequence of (primal, dual) pairs.
  template <class Get>
  std::vector<std::pair<std::string, std::string>> pairs(Get&& get) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    return field(
        get,
        [](Writer& w, const Pairs& v) {
          w.varint(v.size());
          for (const auto& [a, b] : v) {
            w.string(a);
            w.string(b);
          }
        },
        [](Reader& r) {
          const std::uint64_t n = r.count();
          Pairs v;
          v.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)),
                                          sizeof(Pairs::value_type)));
          for (std::uint64_t i = 0; i < n; ++i) {
            std::string a = r.string();
            v.emplace_back(std::move(a), r.string());
          }
          return v;
        });
  }

  // Sequences of node ids and of doubles.
  template <class Get>
  std::vector<std::uint32_t> u32s(Get&& get) {
    return field(get, [](Writer& w, std::span<const std::uint32_t> v) { w.u32s(v); },
                 [](Reader& r) { return r.u32s(); });
  }
  template <class Get>
  std::vector<double> f64s(Get&& get) {
    return field(get, [](Writer& w, std::span<const double> v) { w.f64s(v); }, [](Reader& r) { return r.f64s(); });
  }
  // A sequence of structs: its count, then each element's fields as `item(Fields<Item>&)` names
  // them and returns the element (write it as `Item{g.text(&Item::a), g.f64(&Item::b)}`, whose
  // braces fix the order).
  template <class Item, class Get, class Each>
  std::vector<Item> sequence(Get&& get, Each&& item) {
    if (!reading()) {
      const auto& items = std::invoke(get, *saved_);
      io_.writer->varint(items.size());
      for (const Item& it : items) {
        Fields<Item> g(io_, &it);
        (void)item(g);
      }
      return {};
    }
    Reader& r = *io_.reader;
    const std::uint64_t n = r.count();
    std::vector<Item> out;
    out.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), sizeof(Item)));
    for (std::uint64_t i = 0; i < n; ++i) {
      Fields<Item> g(io_, nullptr);
      out.push_back(item(g));
    }
    return out;
  }

  // make()'s sub-model while loading; an empty handle while saving.
  template <class Make>
  SubModelHandle build(Make&& make) {
    if (!reading()) return {};
    return std::forward<Make>(make)();
  }

 private:
  template <class Get, class Write, class Read>
  auto field(Get& get, Write&& write, Read&& read) {
    using V = std::decay_t<std::invoke_result_t<Get&, const P&>>;
    if (!reading()) {
      write(*io_.writer, std::invoke(get, *saved_));  // no copy when the getter returns a reference
      return V{};
    }
    return V(read(*io_.reader));
  }

  RecordIO& io_;
  const P* saved_ = nullptr;
};

}  // namespace pym::archive

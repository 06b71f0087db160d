// Write and read scopes: object numbers in place of handles while an archive is saved or loaded.
//
// While a save runs, the thread's WriteScope gives each distinct shared object a number the
// first time it is met (0, 1, 2 ... in order of first sight), encodes it once into a record
// under its read lock, and refuses a graph that loops back on itself. Records are deposited in
// the order they finish, so a record only refers to records before it. While a load runs, the
// thread's ReadScope maps each number back to the object rebuilt from its record.
#pragma once
#include <any>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/codec.hpp"
#include "base/error.hpp"
#include "base/overflow.hpp"
#include "base/handle.hpp"

namespace pym::archive {

// A failure met while a handle is encoded or decoded outside an archive.
inline constexpr const char* kOutsideArchive =
    "a Handle can only be serialized inside an archive: its value is an address, which means nothing outside this "
    "process. Use archive::save / archive::load.";

struct Record {
  std::uint32_t number = 0;
  const char* tag = "";
  std::vector<std::uint8_t> payload;
};

class WriteScope {
 public:
  // The number of h's object; when it is met for the first time its payload is encoded by
  // encode(object, writer) under its read lock and deposited. A failure of the encoder comes
  // out as a serialisation error "OtherString(...)" carrying its displayed text, but an interrupt
  // passes unchanged.
  template <class T, class Encode>
  std::uint32_t number_of(const Handle<T>& h, Encode&& encode);

  // The deposited records in deposit order; the scope is left empty.
  std::vector<Record> take_records();

 private:
  struct Slot {
    const char* tag;
    std::vector<std::uint8_t> payload;
    bool deposited = false;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> order_;
  std::unordered_map<const void*, std::uint32_t> seen_;
  std::vector<std::any> keep_;  // one handle per numbered object, alive until the save ends
};

class ReadScope {
 public:
  template <class T>
  void add(std::uint32_t n, std::string tag, Handle<T> h) {
    objects_[n] = {std::move(tag), std::any(std::move(h))};
  }
  // The object of number n as a T; fails with "archive: object #n is referenced before it is
  // defined — ..." or "archive: object #n is not a T — the file is damaged".
  template <class T>
  Handle<T> resolve(std::uint32_t n) const;
  // The tag and object of number n, or null.
  const std::pair<std::string, std::any>* find(std::uint32_t n) const {
    const auto it = objects_.find(n);
    return it == objects_.end() ? nullptr : &it->second;
  }
  // The objects, which the scope no longer holds.
  auto take_objects() { return std::move(objects_); }

 private:
  std::unordered_map<std::uint32_t, std::pair<std::string, std::any>> objects_;
};

// The thread's slot of each scope kind; null outside a save or a load.
template <class S>
S*& installed_scope();
template <>
WriteScope*& installed_scope<WriteScope>();
template <>
ReadScope*& installed_scope<ReadScope>();
inline WriteScope* current_write_scope() { return installed_scope<WriteScope>(); }
inline ReadScope* current_read_scope() { return installed_scope<ReadScope>(); }

// Installs a fresh scope on this thread for its lifetime (the slot is emptied on the way out).
template <class S>
class InstallScope {
 public:
  InstallScope() { installed_scope<S>() = &scope_; }
  ~InstallScope() { installed_scope<S>() = nullptr; }
  InstallScope(const InstallScope&) = delete;
  InstallScope& operator=(const InstallScope&) = delete;
  S& scope() { return scope_; }

 private:
  S scope_;
};
using InstallWriteScope = InstallScope<WriteScope>;
using InstallReadScope = InstallScope<ReadScope>;

// Writes a handle as its object number through the installed write scope.
template <class T, class Encode>
void write_handle(Writer& w, const Handle<T>& h, Encode&& encode) {
  WriteScope* s = current_write_scope();
  if (!s) fail(kOutsideArchive);
  w.varint(s->number_of(h, std::forward<Encode>(encode)));
}

// Reads an object number and resolves it through the installed read scope.
template <class T>
Handle<T> read_handle(Reader& r) {
  const std::uint32_t n = r.u32();
  const ReadScope* s = current_read_scope();
  if (!s) fail(kOutsideArchive);
  return s->resolve<T>(n);
}

// ---- implementation ----

template <class T, class Encode>
std::uint32_t WriteScope::number_of(const Handle<T>& h, Encode&& encode) {
  const void* id = h.identity();
  if (const auto it = seen_.find(id); it != seen_.end()) {
    if (slots_[it->second].deposited) return it->second;
    fail("the object graph has a cycle: " + h.text() +
         " refers back to itself through its own contents. Only recomputable caches may point backwards, and caches "
         "are not written.");
  }
  if (slots_.size() > 0xffffffffu) fail("more than 4 billion objects in one archive");
  const auto n = static_cast<std::uint32_t>(slots_.size());
  seen_.emplace(id, n);
  slots_.push_back({T::kTypeName, {}, false});
  keep_.emplace_back(h);
  Writer w;
  try {
    const auto object = h.read();
    encode(*object, w);
  } catch (const Overflow&) {
    throw;  // a value no record can hold, named as such
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;  // Ctrl-C, seen by the encoding loops
    throw Error::serialization(other_string(e.display()));
  }
  slots_[n].payload = w.take();
  slots_[n].deposited = true;
  order_.push_back(n);
  return n;
}

template <class T>
Handle<T> ReadScope::resolve(std::uint32_t n) const {
  const auto it = objects_.find(n);
  if (it == objects_.end()) {
    fail("archive: object #" + std::to_string(n) +
         " is referenced before it is defined — the file is damaged or was written by another tool");
  }
  if (const auto* h = std::any_cast<Handle<T>>(&it->second.second)) return *h;
  fail("archive: object #" + std::to_string(n) + " is not a " + T::kTypeName + " — the file is damaged");
}

}  // namespace pym::archive

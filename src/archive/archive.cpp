#include "archive/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "archive/codec.hpp"
#include "archive/physics_record.hpp"
#include "archive/records.hpp"
#include "base/overflow.hpp"
#include "archive/scope.hpp"
#include "base/apart.hpp"
#include "base/files.hpp"

namespace pym::archive {

namespace {

constexpr char kSignature[8] = {'P', 'Y', 'M', 'A', 'V', 'L', 'O', 'R'};
constexpr std::size_t kHeader = 12;

// A root entry: Ref (0), Inline (1) or Plain (2).
struct Entry {
  std::uint32_t kind = 0;
  std::uint32_t number = 0;
  std::string tag;
  std::vector<std::uint8_t> payload;
  Value value;
};

// What a save writes, computed before any byte goes out.
struct Prepared {
  std::vector<Record> records;
  std::vector<std::pair<std::string, Entry>> roots;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- plain values ----

void write_value(Writer& w, const Value& v) {
  w.varint(v.index());
  std::visit(Overloaded{
                 [&](bool b) { w.boolean(b); },
                 [&](std::int64_t i) { w.i64(i); },
                 [&](double x) { w.f64(x); },
                 [&](const std::string& s) { w.string(s); },
                 [&](const Flags& f) {
                   w.varint(f.values.size());
                   for (std::size_t i = 0; i < f.values.size(); ++i) {
                     Writer::poll_at(i);
                     w.boolean(f.values[i]);
                   }
                 },
                 [&](const std::vector<std::int64_t>& v) {
                   w.varint(v.size());
                   for (std::size_t i = 0; i < v.size(); ++i) {
                     Writer::poll_at(i);
                     w.i64(v[i]);
                   }
                 },
                 [&](const std::vector<double>& v) { w.f64s(v); },
                 [&](const std::vector<std::string>& v) { w.strings(v); },
             },
             v);
}

template <class T, class Read>
std::vector<T> read_list(Reader& r, Read&& read) {
  const std::uint64_t n = r.count();
  std::vector<T> v;
  v.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), sizeof(T)));
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(read());
  return v;
}

Value read_value(Reader& r) {
  switch (r.variant(8)) {
    case 0: return r.boolean();
    case 1: return r.i64();
    case 2: return r.f64();
    case 3: return r.string();
    case 4: {
      Flags f;
      for (bool b : read_list<char>(r, [&] { return static_cast<char>(r.boolean()); })) f.values.push_back(b);
      return f;
    }
    case 5: return read_list<std::int64_t>(r, [&] { return r.i64(); });
    case 6: return r.f64s();
    default: return r.strings();
  }
}

// ---- roots on save ----

Entry ref_entry(std::uint32_t n) {
  Entry e;
  e.kind = 0;
  e.number = n;
  return e;
}

template <class A>
Entry inline_entry(const char* tag, const A& aggregate) {
  Entry e;
  e.kind = 1;
  e.tag = tag;
  Writer w;
  try {
    encode_aggregate(aggregate, w);
  } catch (const Overflow&) {
    throw;  // a value no record can hold, named as such
  } catch (const Error& err) {
    if (err.kind() == Error::Kind::Interrupted) throw;  // Ctrl-C, seen by the encoding loops
    throw Error::serialization(other_string(err.display()));
  }
  e.payload = w.take();
  return e;
}

// The number of a shared block saved as a root (its record deposited when new).
template <class T>
std::uint32_t root_number(const Handle<T>& h) {
  Writer w;
  put(w, h);
  Reader r(w.data());
  return r.u32();
}

Entry entry_of(const Root& root) {
  return std::visit(Overloaded{
                        [](const Mesh& m) { return inline_entry("Mesh", m); },
                        [](const FiniteElementSpace& f) { return inline_entry("FiniteElementSpace", f); },
                        [](const NodeField& f) { return inline_entry("NodeField", f); },
                        [](const ElementField& f) { return inline_entry("ElementField", f); },
                        [](const Evolution& e) { return inline_entry("Evolution", e); },
                        [](const ModelRoot& m) { return inline_entry("Model", std::span<const SubModelHandle>(m.subs)); },
                        [](const MatrixRoot& m) {
                          return inline_entry("Matrix", std::span<const SubMatrixHandle>(m.subs));
                        },
                        [](const Value& v) {
                          Entry e;
                          e.kind = 2;
                          e.value = v;
                          return e;
                        },
                        [](const auto& h) { return ref_entry(root_number(h)); },
                    },
                    root);
}

Prepared prepare(const Roots& roots) {
  std::vector<const std::pair<std::string, Root>*> order;
  order.reserve(roots.size());
  for (const auto& r : roots) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Prepared p;
  InstallWriteScope install;
  for (const auto* r : order) {
    if (!p.roots.empty() && p.roots.back().first == r->first) fail("archive: \"" + r->first + "\" is given twice");
    p.roots.emplace_back(r->first, entry_of(r->second));
  }
  p.records = install.scope().take_records();
  return p;
}

using Sink = std::function<void(std::span<const std::uint8_t>)>;

// The file, piece by piece: header and version, each record, the roots.
void write_prepared(Prepared& p, const Sink& sink) {
  Writer head(4096);
  head.raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kSignature), 8));
  for (int i = 0; i < 4; ++i) head.u8(static_cast<std::uint8_t>(kFormat >> (8 * i)));
  head.string(kVersion);
  head.varint(p.records.size());
  sink(head.data());
  for (Record& rec : p.records) {
    Writer frame;
    frame.varint(rec.number);
    frame.string(rec.tag);
    frame.varint(rec.payload.size());
    sink(frame.data());
    sink(rec.payload);
    std::vector<std::uint8_t>().swap(rec.payload);
  }
  Writer tail;
  tail.varint(p.roots.size());
  for (const auto& [name, e] : p.roots) {
    tail.string(name);
    tail.varint(e.kind);
    if (e.kind == 0) {
      tail.varint(e.number);
    } else if (e.kind == 1) {
      tail.string(e.tag);
      tail.bytes(e.payload);
    } else {
      write_value(tail, e.value);
    }
  }
  sink(tail.data());
}

// ---- records and roots on load ----

std::string unknown_type(const std::string& tag) {
  return "archive: unknown object type \"" + tag +
         "\" — the file was written by a build that knows a type this one does not";
}

// Runs a payload decoder; its failures become serialisation errors.
template <class F>
auto decode_payload(std::span<const std::uint8_t> payload, F&& decode) {
  Reader r(payload);
  try {
    return decode(r);
  } catch (const DecodeError& e) {
    throw Error::serialization(e.what());
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::Interrupted) throw;  // Ctrl-C, seen by the decoding loops
    // A serialisation error of a restore path carries its own text; any other shows as displayed.
    throw Error::serialization(other_string(e.kind() == Error::Kind::Serialization ? e.text() : e.display()));
  }
}

struct RawRecord {
  std::uint32_t number;
  std::string tag;
  std::span<const std::uint8_t> payload;
};

struct RawEntry {
  std::uint32_t kind = 0;
  std::uint32_t number = 0;
  std::string tag;
  std::span<const std::uint8_t> payload;
  Value value;
};

void load_record(ReadScope& scope, const RawRecord& rec) {
  const auto& t = rec.tag;
  const auto n = rec.number;
  if (t == "Coords") {
    scope.add(n, t, decode_payload(rec.payload, decode_coords));
  } else if (t == "SubMesh") {
    scope.add(n, t, decode_payload(rec.payload, decode_submesh));
  } else if (t == "SubFiniteElementSpace") {
    scope.add(n, t, decode_payload(rec.payload, decode_sub_space));
  } else if (t == "SubNodeField") {
    scope.add(n, t, decode_payload(rec.payload, decode_sub_node_field));
  } else if (t == "SubElementField") {
    scope.add(n, t, decode_payload(rec.payload, decode_sub_element_field));
  } else if (t == "SubEvolution") {
    scope.add(n, t, decode_payload(rec.payload, decode_sub_evolution));
  } else if (t == "SubModel") {
    scope.add(n, t, decode_payload(rec.payload, decode_sub_model));
  } else if (t == "SubMatrix") {
    scope.add(n, t, decode_payload(rec.payload, decode_sub_matrix));
  } else {
    fail(unknown_type(t));
  }
}

template <class T>
Root stored_as(const std::pair<std::string, std::any>& object) {
  if (const auto* h = std::any_cast<Handle<T>>(&object.second)) return *h;
  fail("archive: a record tagged \"" + object.first + "\" does not hold a " + object.first + " — the file is damaged");
}

Root load_root(const ReadScope& scope, const RawEntry& e) {
  if (e.kind == 2) return e.value;
  if (e.kind == 0) {
    const auto* object = scope.find(e.number);
    if (!object) fail("archive: root points at unknown object #" + std::to_string(e.number));
    const auto& t = object->first;
    if (t == "Coords") return stored_as<Coords>(*object);
    if (t == "SubMesh") return stored_as<SubMesh>(*object);
    if (t == "SubFiniteElementSpace") return stored_as<SubFiniteElementSpace>(*object);
    if (t == "SubNodeField") return stored_as<SubNodeField>(*object);
    if (t == "SubElementField") return stored_as<SubElementField>(*object);
    if (t == "SubEvolution") return stored_as<SubEvolution>(*object);
    if (t == "SubModel") return stored_as<SubModel>(*object);
    if (t == "SubMatrix") return stored_as<SubMatrix>(*object);
    fail(unknown_type(t));
  }
  const auto& t = e.tag;
  if (t == "Mesh") return decode_payload(e.payload, decode_mesh);
  if (t == "FiniteElementSpace") return decode_payload(e.payload, decode_space);
  if (t == "NodeField") return decode_payload(e.payload, decode_node_field);
  if (t == "ElementField") return decode_payload(e.payload, decode_element_field);
  if (t == "Evolution") return decode_payload(e.payload, decode_evolution);
  if (t == "Model") return ModelRoot{decode_payload(e.payload, decode_model_subs)};
  if (t == "Matrix") return MatrixRoot{decode_payload(e.payload, decode_matrix_subs)};
  fail(unknown_type(t));
}

// ---- files ----

[[noreturn]] void io_failure(const std::string& what, const std::string& path, int err) {
  throw Error::io(what + " " + path + ": " + (err == 0 ? "not a regular file" : std::strerror(err)));
}

// A path for messages: a NUL byte shown as "\0".
std::string shown_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes through a buffer; large pieces go straight to the file. The file goes to the disk as it is
// written, a few pieces behind, so that the closing fsync waits for the last pieces only: Ctrl-C is
// looked for after each piece, and no single write or wait lasts long.
class FileSink {
 public:
  FileSink(FileReplacement& file, const CancelCheck& cancel) : file_(file), cancel_(cancel) { buf_.reserve(kBuffer); }
  void write(std::span<const std::uint8_t> data) {
    if (buf_.size() + data.size() > kBuffer) flush();
    if (data.size() >= kBuffer) {
      put(data);
    } else {
      buf_.insert(buf_.end(), data.begin(), data.end());
    }
  }
  void flush() {
    put(buf_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;
  static constexpr std::size_t kPiece = std::size_t{8} << 20;
  void put(std::span<const std::uint8_t> data) {
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, data.size() - at);
      file_.write(std::string_view(reinterpret_cast<const char*>(data.data() + at), n));
      written_ += n;
      write_behind();
      cancel_();
    }
  }
  // Starts the writeback of each whole piece written and waits for the one before it. Only a
  // hint: a file system or device that cannot do it leaves all to the fsync.
  void write_behind() {
    while (written_ - started_ >= kPiece) {
      const auto at = static_cast<off64_t>(started_);
      const auto len = static_cast<off64_t>(kPiece);
      ::sync_file_range(file_.fd(), at, len, SYNC_FILE_RANGE_WRITE);
      if (at >= len)
        ::sync_file_range(file_.fd(), at - len, len,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      started_ += kPiece;
    }
  }
  FileReplacement& file_;
  const CancelCheck& cancel_;
  std::vector<std::uint8_t> buf_;
  std::size_t written_ = 0;  // bytes written to the file
  std::size_t started_ = 0;  // bytes whose writeback was started
};

// fsync(fd) on a thread of its own while this thread looks for Ctrl-C every 10 ms: a sync may wait
// long behind the other writers of the disk. On a stop the sync finishes alone, on a descriptor of
// its own, and the stop passes on. Returns fsync's errno, or 0.
int sync_polled(int fd, const CancelCheck& cancel) {
  struct Sync {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    int err = 0;
  };
  const int own = ::dup(fd);
  if (own < 0) return ::fsync(fd) == 0 ? 0 : errno;
  auto sync = std::make_shared<Sync>();
  try {
    std::thread([own, sync] {
      const int err = ::fsync(own) == 0 ? 0 : errno;
      ::close(own);
      const std::lock_guard<std::mutex> g(sync->m);
      sync->finished = true;
      sync->err = err;
      sync->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: the sync on this one
    ::close(own);
    return ::fsync(fd) == 0 ? 0 : errno;
  }
  std::unique_lock<std::mutex> lock(sync->m);
  while (!sync->done.wait_for(lock, std::chrono::milliseconds(10), [&] { return sync->finished; })) {
    lock.unlock();
    cancel();
    lock.lock();
  }
  return sync->err;
}

void writing_failure(const std::string& path, int err) { io_failure("writing", path, err); }
void reading_failure(const std::string& path, int err) { io_failure("reading", path, err); }

}  // namespace

MatrixRoot MatrixRoot::of(const Matrix& matrix) {
  const MatrixCsr* csr = matrix.csr();
  if (matrix.blocks().empty() && csr != nullptr && (csr->n_rows() > 0 || csr->n_cols > 0)) {
    throw Error::serialization(
        other_string("Matrix: its values live only in its assembled form (a lumped matrix has no blocks), and an "
                     "archive writes blocks only — save the matrix it was lumped from"));
  }
  return MatrixRoot{matrix.blocks()};
}

Matrix MatrixRoot::make() const {
  Matrix m;
  for (const SubMatrixHandle& h : subs) m.add_sub(h);
  return m;
}

std::vector<std::uint8_t> encode(const Roots& roots) {
  Prepared p = prepare(roots);
  std::vector<std::uint8_t> out;
  write_prepared(p, [&](std::span<const std::uint8_t> d) { out.insert(out.end(), d.begin(), d.end()); });
  return out;
}

namespace {

void check_header(std::span<const std::uint8_t> bytes, const std::string& name) {
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    fail(name + " is not a pymavlor archive (bad signature)");
  }
  std::uint32_t format = 0;
  for (int i = 0; i < 4; ++i) format |= std::uint32_t{bytes[8 + i]} << (8 * i);
  if (format != kFormat) {
    fail(name + " is in archive format " + std::to_string(format) + ", this build reads format " +
         std::to_string(kFormat) + ". Before version 1.0.0 no conversion is offered.");
  }
}

}  // namespace

Roots decode(std::span<const std::uint8_t> bytes, const std::string& name, const CancelCheck& cancel) {
  check_header(bytes, name);
  std::vector<RawRecord> records;
  std::map<std::string, RawEntry> entries;
  try {
    Reader r(bytes.subspan(kHeader));
    (void)r.string();
    const std::uint64_t n = r.count();
    records.reserve(Reader::reserve_limit(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)),
                                          sizeof(RawRecord)));
    for (std::uint64_t k = 0; k < n; ++k) {
      RawRecord rec;
      rec.number = r.u32();
      rec.tag = r.string();
      rec.payload = r.bytes_view();
      records.push_back(std::move(rec));
    }
    const std::uint64_t m = r.count();
    for (std::uint64_t k = 0; k < m; ++k) {
      std::string key = r.string();
      RawEntry e;
      e.kind = r.variant(3);
      if (e.kind == 0) {
        e.number = r.u32();
      } else if (e.kind == 1) {
        e.tag = r.string();
        e.payload = r.bytes_view();
      } else {
        e.value = read_value(r);
      }
      entries.insert_or_assign(std::move(key), std::move(e));
    }
  } catch (const DecodeError& e) {
    throw Error::serialization(e.what());
  }
  InstallReadScope install;
  try {
    for (const RawRecord& rec : records) {
      cancel();
      load_record(install.scope(), rec);
    }
    Roots out;
    out.reserve(entries.size());
    for (const auto& [key, e] : entries) out.emplace_back(key, load_root(install.scope(), e));
    return out;
  } catch (...) {
    // The objects read so far, which only this scope holds, are freed apart.
    free_apart(install.scope().take_objects());
    throw;
  }
}

void save(const std::string& path, const Roots& roots, const CancelCheck& cancel) {
  // The encoding loops poll for Ctrl-C as well.
  const CancelScope polled(cancel);
  Prepared p = prepare(roots);
  try {
    if (path.find('\0') != std::string::npos) io_failure("writing", shown_path(path), EINVAL);
    cancel();
    FileReplacement file(path, &writing_failure);
    FileSink sink(file, cancel);
    write_prepared(p, [&](std::span<const std::uint8_t> d) { sink.write(d); });
    sink.flush();
    if (const int err = sync_polled(file.fd(), cancel); err != 0 && err != EINVAL) {
      io_failure("writing", path, err);  // EINVAL: a device
    }
    cancel();  // the last moment a stop leaves the old file
    file.commit();
  } catch (...) {
    // Hundreds of megabytes of payloads not yet written take a while to free: not before the
    // failure or the stop is reported.
    free_apart(std::move(p.records));
    throw;
  }
}

Roots load(const std::string& path, const CancelCheck& cancel) {
  // The decoding loops poll for Ctrl-C as well.
  const CancelScope polled(cancel);
  // A path holding a NUL byte would name another file once handed to the system.
  if (path.find('\0') != std::string::npos) io_failure("reading", shown_path(path), EINVAL);
  const auto as_bytes = [](std::span<const char> s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const HeadCheck head{kHeader, [&](std::span<const char> h) { check_header(as_bytes(h), path); }};
  FileBytes file = read_whole_file(path, cancel, &reading_failure, head);
  // The file's bytes, up to gigabytes, are freed apart: the caller waits neither for the result
  // nor for a stop's report.
  Roots roots;
  try {
    roots = decode(as_bytes(file.bytes()), path, cancel);
  } catch (...) {
    free_apart(std::move(file));
    throw;
  }
  free_apart(std::move(file));
  return roots;
}

}  // namespace pym::archive

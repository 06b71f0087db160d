// Archives: a named set of the module's objects, with every shared object they need, in one file.
//
// File: "PYMAVLOR", the format number 1 (4 bytes, little-endian), then the body: the writer's
// version, the records (one per shared object, in deposit order) and the roots (by name, in
// byte order). Objects shared in memory are one record in the file and one object again after
// a load; node reference counts are recounted from the loaded submeshes.
//
// save replaces the target as base/files' FileReplacement does, flushed to disk: a failed save
// leaves any previous file untouched. load reads the whole of a regular file and treats it as
// outside input: every record is checked before it is used.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "containers/element_field.hpp"
#include "containers/evolution.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/mesh.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"
#include "models/model.hpp"

namespace pym::archive {

inline constexpr std::uint32_t kFormat = 1;
inline constexpr const char* kVersion = "0.10.0";

// A list of booleans (a Value of its own kind).
struct Flags {
  std::vector<bool> values;
  bool operator==(const Flags&) const = default;
};

// A plain root value: Bool, Int, Float, Text, Bools, Ints, Floats, Texts.
using Value = std::variant<bool, std::int64_t, double, std::string, Flags, std::vector<std::int64_t>,
                           std::vector<double>, std::vector<std::string>>;

// A Model or a Matrix as a root: its blocks in order, all that is written of it. A loaded one
// makes a Model with empty caches, or a Matrix neither assembled nor factorized.
struct ModelRoot {
  std::vector<SubModelHandle> subs;
  Model make() const { return Model::from_subs(subs); }
};
struct MatrixRoot {
  std::vector<SubMatrixHandle> subs;
  // The blocks of a matrix. A matrix whose values live only in its assembled form (a lumped one)
  // fails with a serialisation error: its blocks would load as an empty matrix.
  static MatrixRoot of(const Matrix& matrix);
  Matrix make() const;
};

// What a root holds: a shared block, an aggregate or a plain value.
using Root = std::variant<CoordsHandle, Mesh, SubMeshHandle, FiniteElementSpace, SubSpaceHandle, NodeField,
                          SubNodeFieldHandle, ElementField, SubElementFieldHandle, Evolution, SubEvolutionHandle,
                          SubModelHandle, ModelRoot, SubMatrixHandle, MatrixRoot, Value>;
using Roots = std::vector<std::pair<std::string, Root>>;

// The whole file for these roots (sorted by name; a name given twice fails with
// "archive: \"<name>\" is given twice"). Two calls on the same objects give the same bytes.
std::vector<std::uint8_t> encode(const Roots& roots);
// The roots of a file's bytes, by name in byte order; `name` stands for the file in messages.
// `cancel` is called between records.
Roots decode(std::span<const std::uint8_t> bytes, const std::string& name, const CancelCheck& cancel = {});

// encode, written to a temporary file in the target's folder, flushed and renamed over `path`.
// Failures: "writing <path>: <reason>" (I/O); the temporary file is removed. `cancel` is called
// between pieces written and last just before the rename: a stop leaves the old file, and once
// the new one is in place nothing is checked any more.
void save(const std::string& path, const Roots& roots, const CancelCheck& cancel = {});
// decode of the file's bytes, read in chunks with `cancel` between them; the header is checked
// before the rest is read. Failures: "reading <path>: <reason>" (I/O; "not a regular file" for a
// FIFO or a device), the header messages, serialisation errors for anything that does not
// decode or breaks an invariant.
Roots load(const std::string& path, const CancelCheck& cancel = {});

}  // namespace pym::archive

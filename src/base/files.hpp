// Whole-file reads and writes. A write goes to a temporary file in the target's folder, which
// is then renamed over the target: a failed write never leaves a half-written file in place.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pym {

// A file's bytes, read whole (the buffer is not zero-filled first).
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::span<const char> bytes() const { return {data.get(), size}; }
};

// The file's bytes; an Error of the I/O kind carrying the system's text on failure.
FileBytes read_whole_file(const std::string& path);

// Creates or replaces `path` with `bytes`; an Error of the I/O kind on failure.
void write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace pym

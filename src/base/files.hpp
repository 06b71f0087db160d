// Whole-file reads and writes. A write goes to a temporary file in the target's folder, which
// is then renamed over the target: a failed write never leaves a half-written file in place.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pym {

// The file's bytes; an Error of the I/O kind carrying the system's text on failure.
std::vector<char> read_whole_file(const std::string& path);

// Creates or replaces `path` with `bytes`; an Error of the I/O kind on failure.
void write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace pym

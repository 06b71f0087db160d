// Whole-file reads and writes. A write goes to a temporary file in the target's folder, which
// is then renamed over the target: a failed write never leaves a half-written file in place.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.hpp"

namespace pym {

// A file's bytes, read whole (the buffer is not zero-filled first).
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::span<const char> bytes() const { return {data.get(), size}; }
};

// How a file routine reports a failure: the path as the caller gave it and the system's error
// number, or 0 for a path that names no regular file. It throws.
using FileFailure = void (*)(const std::string& path, int err);

// "<system text> (os error <n>): <path>", or "not a regular file: <path>", as an Error of the I/O
// kind.
[[noreturn]] void file_failure(const std::string& path, int err);

// A path the system refuses as open() would (a link its rules forbid following): the error
// number and the path as given. The binding raises the OSError open() raises.
struct PathRefused {
  int err = 0;
  std::string path;
};

// A look at a file's first bytes before the rest is read: `check` gets the first `size` bytes
// (all of them for a shorter file) and throws to refuse the file.
struct HeadCheck {
  std::size_t size = 0;
  std::function<void(std::span<const char>)> check;
};

// The bytes of a regular file (a FIFO or a device is refused before anything is read), read in
// chunks with `cancel` called between them. The head is checked first; the buffer then takes
// the size the file has and grows if the file grows meanwhile.
FileBytes read_whole_file(const std::string& path, const CancelCheck& cancel = {}, FileFailure failure = &file_failure,
                          const HeadCheck& head = {});

// A new file that replaces `path` when committed, as open(path, "w") would write it in place:
// - a target the caller may not write (no write permission, or no write bit at all, which a
//   privileged caller is refused too) fails with EACCES before anything is written;
// - a symbolic link is followed: its final target is replaced, the link stays; as the kernel's
//   protected_symlinks rule has it, a link in a sticky world-writable folder is followed only
//   when the caller or the folder's owner owns it, else PathRefused (EACCES);
// - the new file gets the old one's permission bits, and its owner and group where allowed;
// - a target that exists and is no regular file (a device, a FIFO) is written in place.
// The bytes go to a temporary file in the target's folder: an unnamed one (O_TMPFILE) linked
// under a short name (".pym-<pid>-<random>") just before the rename, or that named file itself
// where the file system has no unnamed files. Each writer holds a lock on its temporary; a
// temporary of a process that no longer runs and whose lock is free is removed by the next
// replacement in that folder (unless `sweep` is false: a run of replacements in one folder
// sweeps once). Dropping the object before commit abandons the temporary.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path, FileFailure failure = &file_failure, bool sweep = true);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  int fd() const { return fd_; }
  void write(std::string_view bytes);
  // Gives the written temporary its name and closes it; it waits so for commit.
  void stage();
  // Stages, then renames the temporary over the target.
  void commit();

 private:
  [[noreturn]] void fail(int err) const;
  void link_name();

  std::string path_;       // as given, for messages
  std::string target_;     // the file replaced: the path with its symbolic links followed
  std::string folder_;     // the target's folder, with its final '/' (empty for the working folder)
  std::string temp_;       // the temporary's full name once it has one
  FileFailure failure_;
  int fd_ = -1;
  bool in_place_ = false;  // a device or a FIFO, written directly
  bool committed_ = false;
};

// Creates or replaces `path` with `bytes` (a FileReplacement); an Error of the I/O kind on failure.
void write_file_replacing(const std::string& path, std::string_view bytes);

}  // namespace pym

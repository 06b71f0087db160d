#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/apart.hpp"
#include "base/error.hpp"

namespace pym {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr char kTempPrefix[] = ".pym-";

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The kernel's rule for links in shared folders: a link in a sticky world-writable folder is
// followed only when the caller or the folder's owner owns it.
bool may_follow(const std::string& link, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return true;
  const std::string folder = folder_of(link);
  struct stat dir{};
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return true;  // the walk itself then fails
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || dir.st_uid == st.st_uid;
}

// The path with every symbolic link of its last component followed (a dangling link gives the
// file it would create). A link the kernel's rule forbids sets `refused`.
std::string follow_links(std::string path, int& err, bool& refused) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!may_follow(path, st)) {
      refused = true;
      return path;
    }
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) {
      err = errno;
      return path;
    }
    if (static_cast<std::size_t>(n) == link.size()) {  // the link grew meanwhile
      err = ENAMETOOLONG;
      return path;
    }
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : folder_of(path) + link;
  }
  err = ELOOP;
  return path;
}

// Six characters of [a-z0-9], from the system's random source (a counter and the clock where it
// has none).
std::string random_part() {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string out(6, 'a');
  for (char& c : out) {
    c = kDigits[r % 36];
    r /= 36;
  }
  return out;
}

std::string temp_name(const std::string& folder) {
  return folder + kTempPrefix + std::to_string(::getpid()) + "-" + random_part();
}

// The process id a temporary's name carries, or 0 for another name.
pid_t temp_owner(const char* name) {
  const std::size_t prefix = sizeof kTempPrefix - 1;
  if (std::strncmp(name, kTempPrefix, prefix) != 0) return 0;
  long pid = 0;
  const char* p = name + prefix;
  for (; *p >= '0' && *p <= '9' && pid < (1L << 30); ++p) pid = pid * 10 + (*p - '0');
  return *p == '-' && p != name + prefix ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporaries of processes that no longer run, when no one holds their lock.
void sweep_stale_temporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const pid_t pid = temp_owner(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    Fd fd(::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held{}, named{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the same file under that name: then it is removed.
    if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(dir);
}

bool unnamed_files_linkable() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

}  // namespace

void file_failure(const std::string& path, int err) {
  if (err == 0) throw Error::io("not a regular file: " + path);
  throw Error::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + "): " + path);
}

FileBytes read_whole_file(const std::string& path, const CancelCheck& cancel, FileFailure failure,
                          const HeadCheck& head) {
  if (path.find('\0') != std::string::npos) failure(path, EINVAL);
  // Non-blocking, so that opening a FIFO without a writer returns at once (and is refused).
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) failure(path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) failure(path, errno);
  if (S_ISDIR(st.st_mode)) failure(path, EISDIR);
  if (!S_ISREG(st.st_mode)) failure(path, 0);
  // The size is what the file holds now (it may change meanwhile): the head is read into a
  // small buffer and checked, then the buffer takes that size (one byte more, to see the end)
  // and doubles if the file grows.
  constexpr std::size_t kChunk = std::size_t{1} << 22;
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::size_t capacity = std::max<std::size_t>(head.check ? head.size : 0, std::size_t{1} << 16);
  FileBytes out;
  out.data.reset(new char[capacity]);
  // Reads at most `want` bytes more; false at the end of the file.
  const auto read_more = [&](std::size_t want) {
    for (;;) {
      const ssize_t r = ::read(fd.get(), out.data.get() + out.size, std::min(want, kChunk));
      if (r >= 0) {
        out.size += static_cast<std::size_t>(r);
        return r > 0;
      }
      if (errno != EINTR) failure(path, errno);
    }
  };
  bool more = true;
  try {
    if (head.check) {
      while (more && out.size < head.size) {
        more = read_more(head.size - out.size);
        cancel();
      }
      head.check(out.bytes());
    }
    while (more) {
      if (out.size == capacity) {
        const std::size_t bigger = std::max(capacity * 2, size + 1);
        std::unique_ptr<char[]> grown(new char[bigger]);
        std::memcpy(grown.get(), out.data.get(), out.size);
        out.data = std::move(grown);
        capacity = bigger;
      }
      more = read_more(capacity - out.size);
      cancel();
    }
  } catch (...) {
    free_apart(std::move(out));  // up to gigabytes read
    throw;
  }
  return out;
}

FileReplacement::FileReplacement(std::string path, FileFailure failure, bool sweep)
    : path_(std::move(path)), failure_(failure) {
  if (path_.find('\0') != std::string::npos) fail(EINVAL);
  int err = 0;
  bool refused = false;
  target_ = follow_links(path_, err, refused);
  if (refused) throw PathRefused{EACCES, path_};
  if (err != 0) fail(err);
  folder_ = folder_of(target_);
  if (target_.size() == folder_.size()) fail(EISDIR);

  struct stat old{};
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) fail(errno);
  if (exists) {
    if (S_ISDIR(old.st_mode)) fail(EISDIR);
    // What open(path, "w") checks, and a file without any write bit even for a privileged caller.
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    if ((old.st_mode & 0222) == 0) fail(EACCES);
    if (!S_ISREG(old.st_mode)) {
      in_place_ = true;
      fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd_ < 0) fail(errno);
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      return;
    }
  }

  if (sweep) sweep_stale_temporaries(folder_);
#ifdef O_TMPFILE
  if (unnamed_files_linkable()) {
    fd_ = ::open(folder_.empty() ? "." : folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail(errno);
  }
#endif
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temp_ = temp_name(folder_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const int e = errno;
      temp_.clear();
      if (e != EEXIST || attempt == 100) fail(e);
    }
  }
  try {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) fail(errno);
    if (exists) {
      if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd_, old.st_uid, old.st_gid) != 0 &&
          ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not allowed: the caller owns the new file, as it would own a file it created.
      }
      if (::fchmod(fd_, old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) fail(errno);
    }
  } catch (...) {
    ::close(std::exchange(fd_, -1));
    if (!temp_.empty()) ::unlink(temp_.c_str());
    throw;
  }
}

namespace {

// Closes fd on a thread of its own: the last close of a large file without a name frees its
// blocks, which can take most of a second, and nobody waits for that.
void close_apart(int fd) noexcept {
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (...) {
    ::close(fd);
  }
}

// A descriptor that keeps the file at `name` from being freed when its name goes (-1 when none).
int hold_file(const std::string& name) noexcept { return ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

FileReplacement::~FileReplacement() {
  if (committed_) {
    if (fd_ >= 0) ::close(fd_);
    return;
  }
  // The abandoned temporary loses its name now and its blocks later.
  int held = fd_;
  if (!temp_.empty()) {
    if (held < 0) held = hold_file(temp_);
    ::unlink(temp_.c_str());
  }
  if (held >= 0) close_apart(held);
}

void FileReplacement::fail(int err) const {
  failure_(path_, err);
  throw Error::io("file failure handler returned");  // a FileFailure throws
}

void FileReplacement::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
}

// An unnamed temporary gets its name, under the lock its descriptor holds.
void FileReplacement::link_name() {
  if (!temp_.empty() || in_place_) return;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0;; ++attempt) {
    std::string name = temp_name(folder_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = std::move(name);
      return;
    }
    if (errno != EEXIST || attempt == 100) fail(errno);
  }
}

void FileReplacement::stage() {
  if (fd_ < 0) return;
  link_name();
  if (::close(std::exchange(fd_, -1)) != 0) fail(errno);
}

void FileReplacement::commit() {
  if (fd_ >= 0) {
    link_name();
    // A delayed write error shows at a close: that of a duplicate keeps the lock held.
    const int probe = ::dup(fd_);
    if (probe < 0 || ::close(probe) != 0) fail(errno);
  }
  if (!in_place_) {
    // The file replaced is freed once its name goes: after this call, on a thread of its own.
    const int replaced = hold_file(target_);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      if (replaced >= 0) ::close(replaced);
      fail(err);
    }
    if (replaced >= 0) close_apart(replaced);
  }
  committed_ = true;
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && in_place_) fail(errno);
}

void write_file_replacing(const std::string& path, std::string_view bytes) {
  FileReplacement file(path);
  file.write(bytes);
  file.commit();
}

}  // namespace pym

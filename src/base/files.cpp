#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.hpp"

namespace pym {

namespace {

[[noreturn]] void io_fail(const std::string& path, int err) {
  throw Error::io(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + "): " + path);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::atomic<unsigned> temp_counter{0};

}  // namespace

FileBytes read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) io_fail(path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) io_fail(path, errno);
  // The size is a first guess (a file may grow or be a pipe): the buffer grows as data arrives.
  std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  FileBytes out;
  out.data.reset(new char[capacity]);
  for (;;) {
    if (out.size == capacity) {
      const std::size_t bigger = capacity * 2;
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::memcpy(grown.get(), out.data.get(), out.size);
      out.data = std::move(grown);
      capacity = bigger;
    }
    const ssize_t r = ::read(fd.get(), out.data.get() + out.size, capacity - out.size);
    if (r < 0) {
      if (errno == EINTR) continue;
      io_fail(path, errno);
    }
    if (r == 0) break;
    out.size += static_cast<std::size_t>(r);
  }
  return out;
}

void write_file_replacing(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) io_fail(path, EISDIR);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "." + name + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) io_fail(path, errno);
  }
  if (fd < 0) io_fail(path, EEXIST);
  Fd guard(fd);
  auto abandon = [&](int err) {
    ::close(guard.release());
    ::unlink(temp.c_str());
    io_fail(path, err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(guard.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    io_fail(path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    io_fail(path, err);
  }
}

}  // namespace pym

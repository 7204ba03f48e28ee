/*
 * Implements the platform layer on POSIX and Linux system calls. System strings are plain bytes
 * here, so text conversion is a UTF-8 check or a copy. The loops around write, read and getrandom
 * share one pattern: EINTR is retried, another error ends the call, and a short count moves on
 * through the buffer. Paths are copied into an OsString before a call, because a view need not end
 * in a null.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::expected<void, std::string> init_process() {
  // With the signal ignored, a write to a closed pipe fails with EPIPE, which write_all hands back
  // as its error.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return std::unexpected("cannot ignore SIGPIPE");
  return {};
}

std::expected<void, std::string> write_all(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<std::string> to_utf8(OsStringView text) {
  // validate_utf8 returns the error it found, so a value here means the text is not valid.
  if (validate_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::string to_display(OsStringView text) { return utf8_lossy(text); }

OsString from_utf8(std::string_view text) { return OsString(text); }

OsString join_path(OsStringView folder, std::string_view file_name) {
  OsString out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(file_name);
  return out;
}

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

}  // namespace

std::expected<std::size_t, ReadFailure> read_file_head(OsStringView path, std::span<std::byte> buffer) {
  const OsString p(path);
  // Non-blocking, so that opening a FIFO without a writer does not hang.
  const Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    return std::unexpected(errno == ENOENT ? ReadFailure::NotFound : ReadFailure::Other);
  }
  struct stat st {};
  // fstat asks about the open descriptor, not the path, so the file checked is the file read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ReadFailure::Other);

  std::size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure::Other);
    }
    // End of file: a file shorter than the buffer gives its own length, not an error.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

bool is_regular_file(OsStringView path) {
  const OsString p(path);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_other_than_file(OsStringView path) {
  const OsString p(path);
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool fill_random(std::span<std::byte> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is wider than cpu_set_t; 1 keeps the promised minimum.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1U;
}

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size == 0) return;
  std::memset(data, 0, size);
  // The barrier makes the zeros observable, so the store is never elided.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace platform

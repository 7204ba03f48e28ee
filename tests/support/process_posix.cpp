/*
 * Starts child programs for the tests on POSIX and hands back their output and exit status. Both
 * entry points create close-on-exec pipes, give the writing ends to spawn and then close their own
 * copies, because a reader sees end of file only once no process holds a writing end. run_process
 * drains the streams before it reaps the child, while Background keeps its pipe open and gathers
 * what it has read in seen_.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace fixtures {

namespace {

// Starts `argv` with no standard input, its standard output and error on the
// given descriptors (-1: inherited), in `cwd` when that is not empty.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::filesystem::path& cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy that dup2 makes on 1 or 2 does not carry the close-on-exec flag, so the child keeps
  // it while the original pipe descriptors vanish at exec.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // args[0] is taken as a path, with no search of PATH. The error comes back as the return value,
  // not in errno.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, bool stdout_reader_gone,
                          const std::filesystem::path& cwd) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Closed before the child starts, so that even its first write finds no reader.
  if (stdout_reader_gone) ::close(out_pipe[0]);
  const pid_t pid = spawn(argv, out_pipe[1], err_pipe[1], cwd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    if (!stdout_reader_gone) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }

  ProcessResult result{};
  // poll skips negative descriptors, so one loop serves one stream or two. Watching both keeps the
  // child from blocking on a full pipe that nobody reads.
  std::array<pollfd, 2> fds{{{stdout_reader_gone ? -1 : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  int open_streams = stdout_reader_gone ? 1 : 2;
  std::array<char, 4096> buffer{};
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not just POLLIN: a closed writing end may report only POLLHUP, and
      // the read that follows returns 0 and retires the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child ended by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

Background::Background(const std::vector<std::string>& argv) {
  std::array<int, 2> out_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(argv, out_pipe[1], -1, {});
  ::close(out_pipe[1]);
  out_ = out_pipe[0];
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

Background::~Background() {
  // The child is waited for, not killed, so destruction lasts as long as the child runs.
  if (pid_ > 0) wait();
  if (out_ >= 0) ::close(out_);
}

bool Background::wait_for_line(const std::string& line) {
  std::array<char, 256> buffer{};
  // Searching all the text so far finds a line split across two reads, and one that an earlier
  // call already read.
  while (seen_.find(line + "\n") == std::string::npos) {
    const ssize_t n = ::read(out_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    seen_.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

int Background::wait() {
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  // Marks the child as reaped, so the destructor does not wait for it again.
  pid_ = -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace fixtures

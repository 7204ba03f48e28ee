/*
 * Implements the process, environment and pause helpers with POSIX calls, and finds the program's
 * own folder through /proc. run_program gathers the redirections first, spawns the child with
 * them, then blocks until it ends.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

std::optional<OsString> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Only an unset variable gives nothing; one set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return OsString(value);
}

std::expected<OsString, std::string> own_folder() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    return std::unexpected("cannot read /proc/self/exe: " + std::string(std::strerror(errno)));
  }
  path.resize(static_cast<std::size_t>(n));
  // The slash is kept: "/opt/app/tool" gives "/opt/app/".
  return path.substr(0, path.rfind('/') + 1);
}

OsString program_file_name(std::string_view name) { return OsString(name); }

std::expected<int, std::string> run_program(OsStringView program, std::span<const OsString> arguments,
                                            OsStringView out_file, OsStringView err_file) {
  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(std::strerror(e));
  const std::string out(out_file), err(err_file), self(program);
  // The first error stays in `e` and skips the later steps, so the actions are destroyed in one
  // place whatever happened.
  int e = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (e == 0) e = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The pointers borrow from `self` and `arguments`, which outlive the spawn; the list must end in
  // a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (e == 0) e = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("cannot wait for it: " + std::string(std::strerror(errno)));
  }
  // A child killed by signal 9 gives 137, the same as one that exits with 137 itself.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

void sleep_seconds(unsigned seconds) {
  // nanosleep writes the time still left back into `left`, so an interrupted pause resumes instead
  // of starting over.
  timespec left{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string host_name() {
  // The last byte is held back and stays zero, because a cut-off name may come without a
  // terminator.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace platform

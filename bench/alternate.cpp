// Times two commands alternately, in the order A B B A A B ..., so that a
// noisy machine and whatever favours the second of two back-to-back runs
// affect both alike, and records each run's peak resident memory.
//
//   udc_alternate <runs> [--prepare <shell command>] -- <command A...> -- <command B...>
//
// One warm-up run of each comes first and is not counted. --prepare runs
// before every run, untimed (for example to copy a fresh store). Prints one
// line: median_a_ms median_b_ms ratio max_rss_a_kib max_rss_b_kib
// median_cpu_a_ms median_cpu_b_ms cpu_ratio. CPU time (user + system) is what
// the process itself consumed, so it moves less than wall-clock time when the
// machine's other tenants take the core away.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double ms;
  double cpu_ms;
  long max_rss_kib;
};

double to_ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; }

Sample run_once(const std::vector<std::string>& command) {
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto took = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  // 0 and 1 are verdicts, 2 the usage line; anything else is a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) {
    std::fprintf(stderr, "%s ended with status %d\n", args[0], status);
    std::exit(2);
  }
  return {std::chrono::duration<double, std::milli>(took).count(), to_ms(usage.ru_utime) + to_ms(usage.ru_stime),
          usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const int runs = std::atoi(argv[1]);
  std::string prepare;
  std::vector<std::string> a, b;
  int i = 2;
  if (std::string(argv[i]) == "--prepare") {
    prepare = argv[i + 1];
    i += 2;
  }
  std::vector<std::string>* target = nullptr;
  for (; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      target = target == nullptr ? &a : &b;
      continue;
    }
    if (target != nullptr) target->push_back(argv[i]);
  }
  if (a.empty() || b.empty() || runs < 1) return 2;

  std::vector<double> ta, tb, ca, cb;
  long rss_a = 0, rss_b = 0;
  for (int r = -1; r < runs; ++r) {
    const auto order = r % 2 == 0 ? std::vector<std::vector<std::string>*>{&a, &b}
                                  : std::vector<std::vector<std::string>*>{&b, &a};
    for (auto* command : order) {
      if (!prepare.empty() && std::system(prepare.c_str()) != 0) return 2;
      const auto s = run_once(*command);
      if (r < 0) continue;  // warm-up
      (command == &a ? ta : tb).push_back(s.ms);
      (command == &a ? ca : cb).push_back(s.cpu_ms);
      (command == &a ? rss_a : rss_b) = std::max(command == &a ? rss_a : rss_b, s.max_rss_kib);
    }
  }
  const double ma = median(ta), mb = median(tb), cpu_a = median(ca), cpu_b = median(cb);
  std::printf("%.1f %.1f %.3f %ld %ld %.1f %.1f %.3f\n", ma, mb, ma / mb, rss_a, rss_b, cpu_a, cpu_b, cpu_a / cpu_b);
  return 0;
}

// SPDX-License-Identifier: MIT
// Many consoles depositing at once, timed in their steady state: each console
// is a `bank` process of its own, talked to through pipes as a teller would,
// one deposit at a time, the next typed once the balance of the last is shown.
//
//   consoles --count N --first ACCOUNT [--shared] --password PW
//            [--warm S] [--window S] [--errors FILE] [--watch PID] -- PROGRAM ARGS...
//
// Console i logs in to the account number FIRST + i (with --shared, every
// console to FIRST). Once every console is logged in, each is given a deposit
// of 1, and the next whenever its balance is printed. The deposits whose
// balance arrives in the window, which opens WARM seconds after the last
// login and lasts WINDOW seconds, are counted; then each console is told to
// leave after the deposit it is making, and its exit status is checked.
// Prints one line of key=value figures, among them the processors' time over
// the window (Linux's /proc): the machine's, and that of the process PID.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The dialogue's bytes that the driver acts on: the function menu's request
// for an operation, which follows every login and every deposit; the login's
// success; the deposit's prompt, after which the new balance is printed.
constexpr std::string_view kFunctionMenu = "请输入操作（0-6）；";
constexpr std::string_view kLoggedIn = "登录成功";
constexpr std::string_view kDepositPrompt = "请输入存款金额：";

enum class State { logging_in, idle, depositing, leaving, ended };

struct Console {
  pid_t pid = -1;
  int in = -1;   // the console's standard input, written here
  int out = -1;  // its standard output, read here
  std::string seen;
  State state = State::logging_in;
  long deposits = 0;
  long in_window = 0;
};

struct Options {
  long count = 0;
  long long first = 0;
  bool shared = false;
  std::string password;
  double warm = 1;
  double window = 5;
  std::string errors = "/dev/null";
  long watch = 0;
  std::vector<char*> program;
};

[[noreturn]] void usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s --count N --first ACCOUNT [--shared] --password PW [--warm S] "
               "[--window S] [--errors FILE] [--watch PID] -- PROGRAM ARGS...\n",
               name);
  std::exit(2);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "consoles: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--count") {
      o.count = std::atol(value());
    } else if (a == "--first") {
      o.first = std::atoll(value());
    } else if (a == "--shared") {
      o.shared = true;
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--warm") {
      o.warm = std::atof(value());
    } else if (a == "--window") {
      o.window = std::atof(value());
    } else if (a == "--errors") {
      o.errors = value();
    } else if (a == "--watch") {
      o.watch = std::atol(value());
    } else {
      usage(argv[0]);
    }
  }
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  o.program.push_back(nullptr);
  if (o.count < 1 || o.first < 1 || o.password.empty() || o.window <= 0 || o.warm < 0 ||
      o.program.size() < 2) {
    usage(argv[0]);
  }
  return o;
}

// A thousand consoles need two descriptors each here.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Starts the program with its standard input and output on pipes of its own,
// none of which the other consoles inherit.
Console start(const Options& o, int errors) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  Console c;
  int e = posix_spawn(&c.pid, o.program[0], &actions, nullptr, o.program.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    errno = e;
    fail(o.program[0]);
  }
  close(in[0]);
  close(out[1]);
  c.in = in[1];
  c.out = out[0];
  fcntl(c.out, F_SETFL, O_NONBLOCK);
  return c;
}

// A few bytes into an empty pipe: one write, which does not block.
void type(Console& c, std::string_view bytes) {
  if (write(c.in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    // The console ended; its end of output is seen in the loop.
    close(c.in);
    c.in = -1;
  }
}

// The balance printed after the deposit's prompt, where it is one.
bool shows_balance(std::string_view seen) {
  std::size_t at = seen.rfind(kDepositPrompt);
  if (at == std::string_view::npos) return false;
  std::string_view rest = seen.substr(at + kDepositPrompt.size());
  std::size_t end = rest.find('\n');
  if (end == std::string_view::npos || end == 0) return false;
  std::string_view number = rest.substr(0, end);
  if (number[0] == '-') number.remove_prefix(1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processors' time so far, in clock ticks: the machine's busy time (all
// but idle and waiting for the disk), and the watched process's.
struct Ticks {
  Clock::time_point at;
  double busy = 0;
  double watched = 0;
};

Ticks ticks(long watch) {
  Ticks t;
  t.at = Clock::now();
  if (std::FILE* f = std::fopen("/proc/stat", "r")) {
    unsigned long long v[8] = {};
    if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) == 8) {
      t.busy = static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]);
    }
    std::fclose(f);
  }
  if (watch <= 0) return t;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", watch);
  if (std::FILE* f = std::fopen(path, "r")) {
    char line[1024];
    if (std::fgets(line, sizeof line, f)) {
      // After the name in parentheses: the state, then utime and stime as
      // the 12th and 13th fields.
      const char* after = std::strrchr(line, ')');
      unsigned long long user = 0, system = 0;
      if (after && std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                               &user, &system) == 2) {
        t.watched = static_cast<double>(user + system);
      }
    }
    std::fclose(f);
  }
  return t;
}

// Processors busy on average between two readings.
double busy(double from, double to, const Ticks& a, const Ticks& b) {
  const double s = seconds(b.at - a.at);
  return s > 0 ? (to - from) / static_cast<double>(sysconf(_SC_CLK_TCK)) / s : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raise_descriptor_limit();
  signal(SIGPIPE, SIG_IGN);
  int errors = open(o.errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (errors < 0) fail(o.errors.c_str());

  const auto started = Clock::now();
  std::vector<Console> consoles;
  consoles.reserve(static_cast<std::size_t>(o.count));
  for (long i = 0; i < o.count; ++i) {
    consoles.push_back(start(o, errors));
    const long long account = o.shared ? o.first : o.first + i;
    type(consoles.back(), "1\n" + std::to_string(account) + "\n" + o.password + "\n");
  }

  long logged_in = 0, login_failed = 0, deposit_failed = 0, running = o.count;
  bool feeding = false, stopping = false;
  Clock::time_point ready{}, window_start{}, window_end{};
  Ticks opened, closed;
  bool counting = false;
  // Nothing goes on for ever: logins get two minutes, the last deposits and
  // the leaving one more.
  const auto login_limit = started + std::chrono::minutes(2);
  Clock::time_point end_limit{};

  auto next = [&](Console& c) {
    if (feeding) {
      type(c, "2\n1\n");
      c.state = State::depositing;
    } else if (stopping) {
      type(c, "0\n0\n");
      c.state = State::leaving;
    } else {
      c.state = State::idle;
    }
  };

  std::vector<pollfd> fds;
  std::vector<Console*> owners;
  std::vector<char> chunk(1 << 16);
  while (running > 0) {
    const auto now = Clock::now();
    if (!feeding && !stopping && logged_in + login_failed == o.count) {
      ready = now;
      window_start = ready + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.warm));
      window_end = window_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.window));
      feeding = true;
      for (Console& c : consoles) {
        if (c.state == State::idle) next(c);
      }
    }
    if (feeding && !counting && now >= window_start) {
      counting = true;
      opened = ticks(o.watch);
    }
    if (feeding && now >= window_end) {
      closed = ticks(o.watch);
      feeding = false;
      stopping = true;
      end_limit = now + std::chrono::minutes(1);
      for (Console& c : consoles) {
        if (c.state == State::idle) next(c);
      }
    }
    if ((!feeding && !stopping && now >= login_limit) || (stopping && now >= end_limit)) {
      std::fprintf(stderr, "consoles: %ld consoles did not end in time; stopped\n", running);
      if (!feeding && !stopping) ready = now;
      for (Console& c : consoles) {
        if (c.state != State::ended) kill(c.pid, SIGTERM);
      }
      break;
    }
    int timeout = 1000;
    if (feeding) {
      const auto until = counting ? window_end : window_start;
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    }
    fds.clear();
    owners.clear();
    for (Console& c : consoles) {
      if (c.state == State::ended) continue;
      fds.push_back({c.out, POLLIN, 0});
      owners.push_back(&c);
    }
    int ready_fds = poll(fds.data(), fds.size(), timeout);
    if (ready_fds < 0 && errno == EINTR) continue;
    if (ready_fds < 0) fail("poll");
    const auto seen_at = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Console& c = *owners[k];
      ssize_t n = read(c.out, chunk.data(), chunk.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        // End of output: the console ended, by its own leave or not.
        if (c.state == State::logging_in) ++login_failed;
        if (c.state == State::depositing) ++deposit_failed;
        c.state = State::ended;
        close(c.out);
        if (c.in >= 0) close(c.in);
        --running;
        continue;
      }
      c.seen.append(chunk.data(), static_cast<std::size_t>(n));
      if (c.state == State::leaving) {
        c.seen.clear();
        continue;
      }
      if (c.seen.find(kFunctionMenu) == std::string::npos) continue;
      if (c.state == State::logging_in) {
        if (c.seen.find(kLoggedIn) != std::string::npos) {
          ++logged_in;
        } else {
          ++login_failed;
          std::fprintf(stderr, "consoles: a login failed: %s\n", c.seen.c_str());
        }
      } else if (c.state == State::depositing) {
        if (shows_balance(c.seen)) {
          ++c.deposits;
          if (seen_at >= window_start && seen_at < window_end) ++c.in_window;
        } else if (deposit_failed++ == 0) {
          std::fprintf(stderr, "consoles: a deposit failed: %s\n", c.seen.c_str());
        }
      }
      c.seen.clear();
      next(c);
    }
  }

  long ended_well = 0, total = 0, in_window = 0, least = -1, most = 0;
  for (Console& c : consoles) {
    int status = 0;
    if (waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++ended_well;
    }
    total += c.deposits;
    in_window += c.in_window;
    if (least < 0 || c.in_window < least) least = c.in_window;
    if (c.in_window > most) most = c.in_window;
  }
  const long failed = login_failed + deposit_failed + (o.count - ended_well);
  std::printf(
      "consoles=%ld logged_in=%ld login_s=%.3f window_s=%.3f in_window=%ld per_second=%.1f "
      "console_least=%ld console_most=%ld deposits=%ld deposit_failed=%ld ended_well=%ld "
      "failed=%ld cpu_busy=%.2f watched_cpu=%.2f\n",
      o.count, logged_in, seconds(ready - started), o.window, in_window, in_window / o.window,
      least, most, total, deposit_failed, ended_well, failed,
      busy(opened.busy, closed.busy, opened, closed),
      busy(opened.watched, closed.watched, opened, closed));
  return failed == 0 ? 0 : 1;
}

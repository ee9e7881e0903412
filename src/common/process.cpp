/*
 * Starts a child with posix_spawnp, collects its output through pipes and waits for it in one poll
 * loop bounded by a deadline. RunProgram gives SpawnSetup the write ends, closes its own copies
 * after the start, and loops until the child has ended and its streams are closed, or the time is
 * up. The child is reaped only after that, and after any kill, because its process id must stay
 * valid until then. RunShellCommand only builds the argument vector and goes the same way.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/sys_error.h"

extern char** environ;

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is closed by
// one owner only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The exchange empties the source before Reset runs, so moving an object to itself keeps its
    // descriptor open.
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec, so a program started at the same time by another thread never inherits them.
Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Holds the file actions and attributes for posix_spawnp and must live until that call returns.
// Copying is ruled out because both copies would destroy the same data.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an errno value.
  int Prepare(int stdoutFd, int stderrFd) {
    // The child carries out the actions in the order they are added. Both dup2 steps must come
    // before the close-from step, which closes the pipe descriptors they copy.
    int err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO);
    // Descriptors that other code opened without close-on-exec stay out of the child as well.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (err != 0) return err;

    // A group of its own, so that a time-out kills everything the program started. Signals this
    // process blocks or ignores (the signal watcher, SIGPIPE) must not carry over.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig :
         {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM}) {
      sigaddset(&defaults, sig);
    }
    // Each attribute set below takes effect only if its flag is given here.
    err = posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own process id, which is why kill(-pid)
    // reaches it.
    if (err == 0) err = posix_spawnattr_setpgroup(&attr_, 0);
    if (err == 0) err = posix_spawnattr_setsigmask(&attr_, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr_, &defaults);
    return err;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// True once the child has ended; it stays a zombie (not reaped), so its process id and process
// group id cannot be reused while this code may still signal them.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0
      // and does not match.
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

// The wait status, or nothing when the child was reaped elsewhere (SIGCHLD ignored by someone).
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

std::string SignalName(int sig) {
  // The abbreviation lacks the prefix, as in "KILL"; an unknown number has none and is shown in
  // digits.
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(sig);
}

}  // namespace

Result<ProcessResult> RunProgram(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail("run: empty program name");
  const std::string& program = argv[0];
  // Taken before the pipes and the start, so the time these need counts against the limit.
  const auto deadline = Clock::now() + timeout;

  auto out = MakePipe();
  if (!out) return Fail(out.error());
  // When the streams are joined this pipe stays empty (-1 at both ends), so the code below can
  // treat it like a stream already closed.
  Result<Pipe> err = Pipe{};
  if (options.separateStderr) {
    err = MakePipe();
    if (!err) return Fail(err.error());
  }

  SpawnSetup setup;
  const int writeErr = options.separateStderr ? err->write.Get() : out->write.Get();
  if (const int e = setup.Prepare(out->write.Get(), writeErr); e != 0) {
    return Fail(SysError("start", program, e));
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (const int e =
          posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attr(), args.data(), environ);
      e != 0) {
    return Fail(SysError("start", program, e));
  }
  // End of file arrives only when every write end is closed, so the parent's copies must go before
  // reading starts.
  out->write.Reset();
  err->write.Reset();

  // The child's end: readable when it exits. Without it (old kernels) exit is checked between
  // short waits.
  Fd exitFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  ProcessResult result;
  struct Stream {
    Fd* fd;
    std::string* into;
  };
  std::array<Stream, 2> streams = {Stream{&out->read, &result.output},
                                   Stream{&err->read, &result.errorOutput}};
  std::array<char, 65536> buffer;
  bool exited = false;
  bool timedOut = false;
  for (;;) {
    if (!exited) exited = HasExited(pid);
    const bool reading = streams[0].fd->Get() >= 0 || streams[1].fd->Get() >= 0;
    // Both conditions are needed: an ended child can leave unread data in a pipe, or descendants
    // still writing to it, and a running child can close its output early.
    if (exited && !reading) break;
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as a time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }

    std::array<pollfd, 3> fds{};
    std::size_t count = 0;
    for (const auto& s : streams) {
      if (s.fd->Get() >= 0) fds[count++] = pollfd{s.fd->Get(), POLLIN, 0};
    }
    // The cap keeps the value within int. With 90,000 ms left, poll waits at most 60,000 ms and
    // the next round takes the rest.
    int waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
    if (!exited) {
      if (exitFd.Get() >= 0) {
        fds[count++] = pollfd{exitFd.Get(), POLLIN, 0};
      } else {
        waitMs = std::min(waitMs, 10);
      }
    }
    // An interrupted poll is no failure; the next round works out the time left anew.
    if (poll(fds.data(), count, waitMs) < 0 && errno != EINTR) {
      const int e = errno;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      Reap(pid);
      return Fail(SysError("wait for", program, e));
    }
    for (auto& s : streams) {
      const int fd = s.fd->Get();
      if (fd < 0) continue;
      const auto* ready = std::find_if(fds.begin(), fds.begin() + count,
                                       [&](const pollfd& p) { return p.fd == fd; });
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read then returns 0.
      if (ready == fds.begin() + count || ready->revents == 0) continue;
      // One read a round is enough, since poll reports the remaining data again.
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        s.into->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The -1 left here takes the stream out of the next poll and marks it as finished.
        s.fd->Reset();
      }
    }
  }

  if (timedOut) {
    // The child may already have ended while a descendant holds a pipe open; the group kill
    // reaches that one too.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it moved to another group
  }
  const std::optional<int> reaped = Reap(pid);
  // Tested before the status, which would otherwise report the SIGKILL sent above. Output
  // collected so far is dropped.
  if (timedOut) {
    return Fail(program + ": killed after the time limit of " + std::to_string(timeout.count()) +
                " ms");
  }
  if (!reaped) return Fail(program + ": exit status lost");
  const int status = *reaped;
  if (WIFSIGNALED(status)) {
    return Fail(program + ": terminated by signal " + SignalName(WTERMSIG(status)));
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<ProcessResult> RunShellCommand(const std::string& command, std::chrono::milliseconds timeout,
                                      const ProcessOptions& options) {
  // A command the shell cannot find is thus a result with the shell's own exit status (127 in a
  // POSIX shell), not an error.
  return RunProgram({options.shell, "-c", command}, timeout, options);
}

}  // namespace korvel

/*
 * Runs a program as a child with its input prepared in advance and its output sent to a file, and
 * makes sure it ends with the test. Start resolves the program, builds arguments and environment,
 * forks and records the pid. All waiting goes through TryReap, which collects the exit status once
 * and remembers it for Wait, Running, Signal and Stop. Pids not yet reaped also sit in a
 * process-wide set, which an exit handler empties for objects whose destructors did not run.
 * RunChild puts these steps together for a program that is expected to finish by itself.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace korvel::test {

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};
constexpr size_t kMaxInput = 64 * 1024;

// Pids started and not yet reaped, for the atexit handler. Never destroyed: the handler may run
// after static destructors.
std::mutex& LiveMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<pid_t>& Live() {
  static auto* live = new std::set<pid_t>;
  return *live;
}

// Takes the set over under the lock and waits without it. All children get SIGTERM before the
// first wait, so they share one limit of 2 seconds instead of using it up one after another.
void StopAllLive() {
  std::set<pid_t> pids;
  {
    std::lock_guard lock(LiveMutex());
    pids.swap(Live());
  }
  for (pid_t pid : pids) kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (pid_t pid : pids) {
    int status = 0;
    // Zero means the child is still running. Its pid or an error ends the loop, so a child already
    // reaped elsewhere does not hold up the exit.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }
}

void Track(pid_t pid) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(StopAllLive); });
  std::lock_guard lock(LiveMutex());
  Live().insert(pid);
}

void Untrack(pid_t pid) {
  std::lock_guard lock(LiveMutex());
  Live().erase(pid);
}

// The search happens in the parent because execve does not look in PATH, and because a missing
// program can then be reported as an error and not as an exit code.
korvel::Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) != 0) return Fail(name + ": not an executable file");
    return name;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory: "/usr/bin::/bin" tries /usr/bin, then
    // ".", then /bin.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(name + ": not found in PATH");
}

// Overridden names are left out of the inherited part, so a variable does not appear twice with
// the choice left to the program.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) merged.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) merged.push_back(name + "=" + value);
  return merged;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until exec.
// The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped before its pid is overwritten, or it would run on with no
    // owner. The source is left with pid 0 and marked as reaped, so its destructor has nothing to
    // stop.
    Stop();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, true);
    exitCode_ = std::exchange(other.exitCode_, -1);
    output_ = std::move(other.output_);
  }
  return *this;
}

// An object can be started again once its previous child has been reaped; the output file is then
// truncated.
korvel::Status ChildProcess::Start(ChildOptions options) {
  if (!reaped_) return Fail("child process already running");
  if (options.argv.empty()) return Fail("no program given");
  if (options.output.empty()) return Fail("no output file given");
  if (options.input && options.input->size() > kMaxInput) return Fail("input too large");
  auto program = FindProgram(options.argv[0]);
  if (!program) return std::unexpected(program.error());

  // Everything the child touches is prepared here: between fork and exec it may only make
  // async-signal-safe calls, since other threads of the test may hold any lock.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = MergedEnvironment(options.env);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);

  const int outFd =
      open(options.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (outFd < 0) return Fail(Errno("open " + options.output.string()));
  int inFd = -1;
  if (options.input) {
    // The input sits in the pipe before the child exists, so writing can neither block nor
    // raise SIGPIPE if the child never reads it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      close(outFd);
      return Fail(Errno("pipe"));
    }
    fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kMaxInput));
    const ssize_t written = write(fds[1], options.input->data(), options.input->size());
    // With the write end closed, the child reads the queued input and then reaches its end instead
    // of waiting for more.
    close(fds[1]);
    if (written != static_cast<ssize_t>(options.input->size())) {
      close(fds[0]);
      close(outFd);
      return Fail("cannot queue the child's input");
    }
    inFd = fds[0];
  } else {
    inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(outFd);
    close(inFd);
    return Fail(Errno("fork"));
  }
  if (pid == 0) {
    // The kernel kills the child if the parent dies without cleaning up. The parent may have died
    // before this call took effect, and the child would then have another parent, which the next
    // line checks.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    // A blocked signal mask and ignored signals survive exec. Without the reset, a child of a test
    // that blocks SIGTERM would not react to Stop until it was killed.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (dup2(inFd, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
        dup2(outFd, STDERR_FILENO) < 0) {
      _exit(126);
    }
    // Closes descriptors that were opened without close-on-exec. The copies made by dup2 are 0, 1
    // and 2 and stay open.
    close_range(3, ~0U, 0);
    execve(program->c_str(), argvPointers.data(), envPointers.data());
    // Reached only when exec fails. As in a shell, 127 says the program could not be run; 126
    // above says the set-up before it failed.
    _exit(127);
  }
  close(outFd);
  close(inFd);
  pid_ = pid;
  reaped_ = false;
  exitCode_ = -1;
  output_ = options.output;
  Track(pid);
  return {};
}

bool ChildProcess::TryReap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (got == pid_) {
    // An exit with 3 gives 3, and a death by SIGKILL, signal 9, gives 128 + 9 = 137. If the child
    // was reaped elsewhere, the code stays at -1.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // got < 0 (ECHILD): someone else reaped it; it is gone all the same.
  reaped_ = true;
  Untrack(pid_);
  return true;
}

bool ChildProcess::Running() { return !TryReap(false); }

// Checks at least once, even with a timeout of zero. No value means the child is still running,
// and it is left running.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!TryReap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exitCode_;
}

// Running comes first because a pid can be given to another process once it is reaped. Until then
// the kernel keeps it reserved, so the signal cannot hit a stranger.
bool ChildProcess::Signal(int signal) { return Running() && kill(pid_, signal) == 0; }

// No value means that nothing was ever started. For a child that has already ended, the remembered
// code is returned, so calling this again does no harm.
std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ == 0) return std::nullopt;
  if (Signal(SIGTERM)) {
    if (auto code = Wait(grace)) return code;
    kill(pid_, SIGKILL);
    TryReap(true);
  }
  return exitCode_;
}

std::string ChildProcess::Output() const { return ReadFile(output_); }

korvel::Result<RunResult> RunChild(ChildOptions options, std::chrono::milliseconds timeout) {
  ChildProcess child;
  if (auto started = child.Start(std::move(options)); !started) {
    return std::unexpected(started.error());
  }
  RunResult result;
  result.exitCode = child.Wait(timeout);
  // The code from Stop is not taken over, so an empty exitCode tells the caller about the
  // time-out, while the output so far is still returned.
  if (!result.exitCode) child.Stop();
  result.output = child.Output();
  return result;
}

// A file that cannot be opened reads as empty, so a caller cannot tell it from an empty one.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// With the marker "port " the text "port 8080\n" gives 8080, as the parsing stops at the first
// character that is no digit. Zero means the marker is not there or no number follows it.
int AnnouncedPort(const std::string& output, std::string_view marker) {
  const auto at = output.find(marker);
  if (at == std::string::npos) return 0;
  int port = 0;
  const char* digits = output.data() + at + marker.size();
  std::from_chars(digits, output.data() + output.size(), port);
  return port;
}

}  // namespace korvel::test

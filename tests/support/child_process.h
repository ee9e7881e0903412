// A program started by a test as a child process: its environment on top of ours, its standard
// output and error in a file, ended by its pid when the object goes away. Any child still running
// when the test process exits is ended from an atexit handler, and a child dies with the thread
// that started it (parent-death signal), so a crashed test leaves nothing behind. Start children
// from a thread that outlives them (the test's own thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::test {

struct ChildOptions {
  // argv[0] is a path, or a name looked up in PATH.
  std::vector<std::string> argv{};
  // Set over the inherited environment.
  std::map<std::string, std::string> env{};
  // Standard output and standard error go to this file (truncated first).
  std::filesystem::path output{};
  // Fed to standard input, which is then at end of file; /dev/null when absent. At most 64 KiB.
  std::optional<std::string> input{};
};

class ChildProcess {
 public:
  static constexpr std::chrono::milliseconds kStopGrace{5000};

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  korvel::Status Start(ChildOptions options);

  // The pid it was started with (kept after it ended, so tests can check it is gone); 0 before.
  pid_t Pid() const { return pid_; }
  // True while started and not yet reaped; reaps it if it has ended.
  bool Running();
  // Its exit code, or 128 + the signal that ended it; nullopt if still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends `signal` while it is running; false otherwise.
  bool Signal(int signal);
  // SIGTERM, then SIGKILL after `grace`; reaped. Returns what Wait would. Harmless when not
  // running.
  std::optional<int> Stop(std::chrono::milliseconds grace = kStopGrace);

  const std::filesystem::path& OutputPath() const { return output_; }
  // What it has written so far.
  std::string Output() const;

 private:
  bool TryReap(bool block);

  pid_t pid_ = 0;
  bool reaped_ = true;
  int exitCode_ = -1;
  std::filesystem::path output_;
};

// Runs `options` to the end (stopped after `timeout`) and returns its exit code (as Wait, or
// nullopt on time-out) and its output.
struct RunResult {
  std::optional<int> exitCode;
  std::string output;
};
korvel::Result<RunResult> RunChild(ChildOptions options, std::chrono::milliseconds timeout);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The port a server names in its output right after `marker` ("... listening on 127.0.0.1:");
// 0 before it is written.
int AnnouncedPort(const std::string& output, std::string_view marker);

// The path of the running test program.
std::string SelfExe();

}  // namespace korvel::test

#include "common/log.h"

#include <fmt/format.h>
#include <pthread.h>
#include <pwd.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/log_line_formatter.h"
#include "common/rotating_file_sink.h"
#include "common/settings.h"
#include "common/stop_guard.h"
#include "common/sysroot.h"

namespace korvel::log {

namespace {

// Loggers are never destroyed: threads may still log while the process ends.
std::atomic<spdlog::logger*> current{nullptr};
std::atomic<RotatingFileSink*> currentFile{nullptr};

// The sinks of AddSink, shared by every logger of the process. A logger's own list of sinks is
// not safe to change while other threads log through it; this sink guards its list with its
// own lock.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& AddedSinks() {
  static const auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sinks;
}

spdlog::logger* MakeLogger(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto* logger = new spdlog::logger("korvel", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<LineFormatter>());
  // After the formatter: an added sink keeps the format it was made with.
  logger->sinks().push_back(AddedSinks());
  logger->set_level(level);
  // Entries are written synchronously: standard output is flushed after each one.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger* StdoutLogger() {
  static spdlog::logger* logger =
      MakeLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, spdlog::level::info);
  return logger;
}

Status SyncAll() {
  Logger()->flush();
  if (RotatingFileSink* file = currentFile.load(std::memory_order_acquire)) return file->Sync();
  return {};
}

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGUSR1);
  return set;
}

void WatchSignals(sigset_t set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  KLOG_DEBUG("end=================");
  if (!StopGuard::WaitNone(kStopWait)) {
    KLOG_ERROR("stopping with keyring or session work still running after {} s", kStopWait.count());
  }
  if (const Status synced = SyncAll(); !synced) {
    KLOG_ERROR("log Sync fail err={}", synced.error().Text());
  }
  std::fflush(stdout);
  // Other threads are still running: leave without running destructors under them.
  std::_Exit(0);
}

}  // namespace

std::string LogDirFor(uid_t uid, std::string_view home) {
  if (uid == 0) return SysPath("/var/log/korvel-korvelid-daemon/");
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return {};
  if (home == "/") home = "";
  return fmt::format("{}/.cache/korvel/korvel-korvelid-daemon/", home);
}

std::string LogDir() {
  const uid_t uid = getuid();
  if (uid == 0) return LogDirFor(uid, {});
  std::string home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  if (home.empty()) {
    if (const char* env = std::getenv("HOME")) home = env;
  }
  return LogDirFor(uid, home);
}

std::string LogFileName(std::string_view dir, std::string_view prefix, std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  if (const auto slash = argv0.rfind('/'); slash != std::string_view::npos && argv0.size() > 1) {
    argv0.remove_prefix(slash + 1);
  }
  return fmt::format("{}{}{}_6.0.log", dir, prefix, argv0);
}

spdlog::level::level_enum LevelFromText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  return spdlog::level::info;
}

void Init(std::string_view prefix, std::string_view argv0) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;

  // Blocked while this is still the only thread, so every later thread inherits the mask and
  // the signals reach the watcher's sigwait instead of ending the process unflushed.
  const sigset_t signals = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string dir = LogDir();
  std::string fileName;
  std::shared_ptr<RotatingFileSink> file;
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
    fileName = LogFileName(dir, prefix, argv0);
    file = std::make_shared<RotatingFileSink>(fileName);
  }

  const config::AXCloudConf& conf = config::InitAXCloudConf();
  fmt::print("=================logFileName={},cfg level={}\n\n", fileName, conf.LogLevel);
  std::fflush(stdout);

  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  if (file) sinks.push_back(file);
  spdlog::logger* logger = MakeLogger(std::move(sinks), LevelFromText(conf.LogLevel));
  currentFile.store(file.get(), std::memory_order_release);
  current.store(logger, std::memory_order_release);

  std::thread(WatchSignals, signals).detach();
}

spdlog::logger* Logger() {
  spdlog::logger* logger = current.load(std::memory_order_acquire);
  return logger != nullptr ? logger : StdoutLogger();
}

void Flush() { (void)SyncAll(); }

void AddSink(spdlog::sink_ptr sink) { AddedSinks()->add_sink(std::move(sink)); }

void RemoveSink(const spdlog::sink_ptr& sink) { AddedSinks()->remove_sink(sink); }

void FatalExit() {
  Flush();
  std::_Exit(1);
}

}  // namespace korvel::log

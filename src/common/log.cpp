// Provisional: a standard-output logger until the full set-up lands.
#include "common/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>

namespace korvel::log {

namespace {
std::shared_ptr<spdlog::logger>& Instance() {
  static std::shared_ptr<spdlog::logger> logger = spdlog::stdout_logger_mt("korvel");
  return logger;
}
}  // namespace

void Init(std::string_view, std::string_view) {}

spdlog::logger* Logger() { return Instance().get(); }

void Flush() { Instance()->flush(); }

void FatalExit() {
  Flush();
  std::_Exit(1);
}

}  // namespace korvel::log

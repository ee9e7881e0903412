#include "common/numbered_errors.h"

#include <nlohmann/json.hpp>
#include <string>

namespace korvel {

namespace {

constexpr const char* kFailedErrorName = "org.freedesktop.DBus.Error.Failed";

// Error texts may hold bytes that are not UTF-8 (a file name, say); the JSON writer refuses
// those, so they become U+FFFD here rather than a failure while reporting a failure.
std::string ValidUtf8(const std::string& text) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

DBusError GenErrorByErr(const Error& err) {
  if (err.IsNumbered()) {
    return {kFailedErrorName, Error::Numbered(err.Code(), err.Message(), err.Data()).Text()};
  }
  return {kFailedErrorName, Error::Numbered(kUnnumberedErrorCode, ValidUtf8(err.Text())).Text()};
}

}  // namespace korvel

#include "common/numbered_errors.h"

#include <string>

#include "common/text.h"

namespace korvel {

namespace {

constexpr const char* kFailedErrorName = "org.freedesktop.DBus.Error.Failed";

}  // namespace

DBusError GenErrorByErr(const Error& err) {
  if (err.IsNumbered()) {
    return {kFailedErrorName, Error::Numbered(err.Code(), err.Message(), err.Data()).Text()};
  }
  // Error texts may hold bytes that are not UTF-8 (a file name, say); the JSON writer refuses
  // those, so they become U+FFFD here rather than a failure while reporting a failure.
  return {kFailedErrorName, Error::Numbered(kUnnumberedErrorCode, ValidUtf8(err.Text())).Text()};
}

}  // namespace korvel

/*
 * Answers version-stamp and machine-state requests once the token cookie has been matched to a
 * live grant. The stamp handler keeps its TimeVersions alive through a captured shared pointer,
 * while both handlers hold the server's state by reference, so that state must outlive them.
 */
#include "devcloud/sync_server.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "devcloud/axcloud_server.h"

namespace korvel::devcloud {

namespace {

constexpr std::uint64_t kCounterRange = 10000;

Answer TokenInvalid() {
  return {.status = 401, .body = {{"error", {{"code", 401}, {"msg", "token invalid"}}}}};
}

}  // namespace

std::string TimeVersions::Next(std::int64_t unixSeconds) {
  std::lock_guard lock(mutex_);
  // Scaling leaves four digits for the counter: second 1700000000 gives 17000000000000, and
  // another call in that second gives 17000000000001. After 10000 stamps in one second the count
  // carries into the seconds digits; a clock set back also continues from the last stamp, so the
  // order holds.
  const std::uint64_t candidate = static_cast<std::uint64_t>(unixSeconds) * kCounterRange;
  last_ = candidate > last_ ? candidate : last_ + 1;
  return fmt::format("{:014d}", last_);
}

void RegisterSyncServer(Server& server) {
  StateStore& state = server.State();
  auto versions = std::make_shared<TimeVersions>();
  server.Get(std::string(kSyncPrefix) + "/timeVersion",
             [&state, versions](const httplib::Request& request) {
               if (ValidGrant(state, CookieValue(request, "token")).is_null()) {
                 return TokenInvalid();
               }
               const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch());
               return Answer{.body = {{"timeVersion", versions->Next(now.count())}}};
             });
  server.Get(std::string(kSyncPrefix) + "/machines/([^/]+)",
             [&state](const httplib::Request& request) {
               if (ValidGrant(state, CookieValue(request, "token")).is_null()) {
                 return Answer{.status = 401, .rawBody = "token invalid\n"};
               }
               return Answer{.body = {{"Online", HasLiveToken(state, request.matches[1])}}};
             });
}

}  // namespace korvel::devcloud

// Every stand-in on one in-process devcloud frame on a free loopback port, with the requests the
// settings store's tests make of it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "devcloud/server.h"
#include "devcloud/stand_ins.h"

namespace korvel::devcloud {

class StandInFixture : public ::testing::Test {
 protected:
  // What the settings-store stand-ins are started with.
  virtual StandInOptions Options() { return {}; }

  void SetUp() override {
    standIns_ = RegisterStandIns(server_, Options());
    auto port = server_.Bind(0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    serving_ = std::jthread([this] { (void)server_.Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  void TearDown() override {
    server_.Stop();
    serving_.join();
  }

  static Json ParseBody(const httplib::Result& answer) {
    return answer ? Json::parse(answer->body, nullptr, false) : Json();
  }

  // An application-cloud token of `user` on machine `machine`, obtained as the daemon does.
  std::string Login(const std::string& user, const std::string& machine = "machine-1") {
    const Json signin = ParseBody(client_->Post("/account/devcloud/signin",
                                                Json{{"username", user}, {"state", "s"}}.dump(),
                                                "application/json"));
    const Json login = ParseBody(client_->Post(
        "/axcloud/api/v0/login", {{"X-Machine-ID", machine}},
        Json{{"code", signin["data"]["code"]}, {"state", "s"}}.dump(), "application/json"));
    return login["data"]["token"].get<std::string>();
  }

  static httplib::Headers TokenCookie(const std::string& token) {
    return {{"Cookie", "token=" + token}, {"X-Machine-ID", "machine-1"}};
  }

  // The signature answer ({"auth","date"}) for a request to `service`.
  Json Signature(const std::string& token, const std::string& service, const std::string& method,
                 const std::string& path, const std::string& contentType = "",
                 const std::string& contentMd5 = "", const std::string& listPrefix = "") {
    return ParseBody(client_->Post("/axcloud/api/v1/" + service + "/signature", TokenCookie(token),
                                   Json{{"method", method},
                                        {"path", path},
                                        {"contentType", contentType},
                                        {"contentMd5", contentMd5},
                                        {"listPrefix", listPrefix}}
                                       .dump(),
                                   "application/json"));
  }

  // Authorization and Date of a signature answer, with `host` ("upyun.localhost", ...) as the
  // Host the request is sent to.
  httplib::Headers SignedHeaders(const Json& signature, const std::string& host) const {
    return {{"Authorization", signature.value("auth", std::string())},
            {"Date", signature.value("date", std::string())},
            {"Host", host + ":" + std::to_string(port_)}};
  }

  StateStore state_;
  Server server_{state_};
  StandIns standIns_;
  int port_ = 0;
  std::jthread serving_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace korvel::devcloud

// The stand-in for the desktop's login client: it owns com.korvel.korvelid.Client on the session
// bus and plays the user's part of the authorization dialogue without asking anyone. A service
// Registers the object that wants the result; on Authorize the client signs the user in at
// korvel-devcloud's account stand-in, hands the account session over to the account service
// (com.korvel.korvelid Set) and calls OnAuthorized(code, state) on the registered object, or,
// when it was told to decline, calls OnCancel there instead.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"

namespace korvel::devcloud {

struct LoginClientOptions {
  // korvel-devcloud's address, "http://127.0.0.1:PORT".
  std::string server;
  // The account that "signs in" in the dialogue.
  std::string user = "demo-user";
  // Answer every authorization with OnCancel, as a user who closes the dialogue.
  bool decline = false;
};

class LoginClient : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  static constexpr const char* kName = "com.korvel.korvelid.Client";
  static constexpr const char* kPath = "/com/korvel/korvelid/Client";

  LoginClient(dbus::Connection conn, LoginClientOptions options);
  // Unexports, then waits for the dialogue that is running.
  ~LoginClient() override;

  std::string GetDBusInterface() const override { return kName; }
  std::string GetDBusName() const override { return kName; }
  std::string GetDBusPath() const override { return kPath; }
  dbus::ServiceSpec MakeDBusSpec() override;

 private:
  struct Target {
    std::string clientID, name, path, interface;
  };

  void RunDialogue(Target target, std::string clientID, std::string state);
  Status Authorized(const Target& target, const std::string& clientID, const std::string& state);

  dbus::Connection conn_;
  LoginClientOptions options_;
  std::mutex mutex_;
  std::vector<Target> targets_;  // by client id, the last Register of each
  std::jthread dialogue_;        // one authorization at a time, as a dialogue window
};

// The login-client mode of korvel-devcloud: serves on DBUS_SESSION_BUS_ADDRESS until SIGINT or
// SIGTERM. Its exit status.
int RunLoginClient(const LoginClientOptions& options);

}  // namespace korvel::devcloud

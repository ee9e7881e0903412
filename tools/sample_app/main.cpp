// korvel-sample-app: the smallest white-listed desktop application. It keeps files in the
// application cloud and receives the cloud's file notices, so the demo can show both ends:
//
//   korvel-sample-app upload FILE          stores FILE (its path is its key); prints the answer
//   korvel-sample-app download KEY DEST    fetches KEY to DEST; prints where it landed
//   korvel-sample-app listen NAME          owns NAME on the session bus and prints every notice
//                                          delivered to /com/korvel/SampleApp
//                                          com.korvel.SampleApp.OnMessage(ay), one a line
//
// The application cloud recognises applications by their executable, so every command of this
// one program is the same application to it.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "dbus/dbus_proxy.h"
#include "dbus/shared_bus.h"

namespace {

using korvel::dbus::Reply;

const korvel::dbus::ObjectRef kAXCloud{"com.korvel.axcloud.Daemon", "/com/korvel/axcloud/Daemon",
                                       "com.korvel.axcloud.Daemon"};
// Transfers go through the object store; the bus's 25-second default is too short on a slow
// network.
constexpr std::chrono::seconds kTransferTimeout{120};

class Inbox : public korvel::dbus::DBusCore, public korvel::dbus::DBusProxy {
 public:
  explicit Inbox(std::string name) : name_(std::move(name)) {}
  ~Inbox() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.SampleApp"; }
  std::string GetDBusName() const override { return name_; }
  std::string GetDBusPath() const override { return "/com/korvel/SampleApp"; }
  korvel::dbus::ServiceSpec MakeDBusSpec() override {
    return {.methods = {korvel::dbus::Method(
                "OnMessage",
                [](const std::vector<std::uint8_t>& message) -> Reply<> {
                  std::printf("message: %.*s\n", static_cast<int>(message.size()),
                              reinterpret_cast<const char*>(message.data()));
                  std::fflush(stdout);
                  return {};
                })},
            .properties = {},
            .signals = {}};
  }

 private:
  std::string name_;
};

int Listen(const korvel::dbus::Connection& conn, const std::string& name) {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Inbox inbox(name);
  if (auto st = inbox.SetupDBus(conn, inbox); !st) {
    std::fprintf(stderr, "korvel-sample-app: cannot own %s: %s\n", name.c_str(),
                 st.error().Text().c_str());
    return 1;
  }
  std::printf("listening as %s\n", name.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

int Usage() {
  std::fputs("usage: korvel-sample-app upload FILE | download KEY DEST | listen NAME\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  auto conn = korvel::dbus::SessionBus();
  if (!conn) {
    std::fprintf(stderr, "korvel-sample-app: session bus: %s\n", conn.error().Text().c_str());
    return 1;
  }
  if (args[0] == "listen" && args.size() == 2) return Listen(*conn, std::string(args[1]));
  if (args[0] == "upload" && args.size() == 2) {
    auto reply = conn->Call(kAXCloud, "Upload", korvel::dbus::MakeTuple(std::string(args[1])),
                            "(ay)", kTransferTimeout);
    if (!reply) {
      std::fprintf(stderr, "Upload failed: %s\n", reply.error().Text().c_str());
      return 1;
    }
    auto bytes = korvel::dbus::FromVariant<std::tuple<std::vector<std::uint8_t>>>(*reply);
    if (!bytes) return 1;
    const auto& data = std::get<0>(*bytes);
    std::printf("%.*s\n", static_cast<int>(data.size()),
                reinterpret_cast<const char*>(data.data()));
    return 0;
  }
  if (args[0] == "download" && args.size() == 3) {
    auto reply = conn->Call(kAXCloud, "Download",
                            korvel::dbus::MakeTuple(std::string(args[1]), std::string(args[2])),
                            "(s)", kTransferTimeout);
    if (!reply) {
      std::fprintf(stderr, "Download failed: %s\n", reply.error().Text().c_str());
      return 1;
    }
    auto path = korvel::dbus::FromVariant<std::tuple<std::string>>(*reply);
    if (!path) return 1;
    std::printf("%s\n", std::get<0>(*path).c_str());
    return 0;
  }
  return Usage();
}

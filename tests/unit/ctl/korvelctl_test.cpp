// korvelctl's command line: options anywhere, status by default, its version, and answers of a
// shape it does not know, from a service on a private session bus.
#include "ctl/korvelctl.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dbus/connection.h"
#include "dbus/dbus_proxy.h"
#include "support/test_env.h"

namespace korvel::ctl {
namespace {

struct CtlRun {
  int status = 0;
  std::string out;
  std::string err;
};

CtlRun RunCtl(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

// Stands in for a sync service of another version: its LastReport has another shape.
class OtherReport : public dbus::DBusCore, public dbus::DBusProxy {
 public:
  ~OtherReport() override { Unexport(); }
  std::string GetDBusInterface() const override { return "com.korvel.sync.Report"; }
  std::string GetDBusName() const override { return "com.korvel.sync.Daemon"; }
  std::string GetDBusPath() const override { return "/com/korvel/sync/Daemon"; }
  dbus::ServiceSpec MakeDBusSpec() override {
    return {.methods = {}, .properties = {dbus::Property("LastReport", &report)}, .signals = {}};
  }
  std::string report;
};

class KorvelctlCommandLineTest : public test::TestEnvSuite<KorvelctlCommandLineTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {}; }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    Env().ExportEnvironment();
  }
};

TEST_F(KorvelctlCommandLineTest, OptionsGoAnywhereAndStatusIsTheDefault) {
  const CtlRun version = RunCtl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("korvelctl ", 0), 0u) << version.out;
  // No daemon on this bus: status is tried, and fails as a service failure, not as usage.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--json"}, {"--json", "status"}, {"status", "--json"}}) {
    const CtlRun run = RunCtl(args);
    EXPECT_EQ(run.status, kExitFailure) << run.err;
    EXPECT_EQ(run.err.find("Usage"), std::string::npos) << run.err;
  }
  EXPECT_EQ(RunCtl({"--help", "switches"}).out, RunCtl({"switches", "--help"}).out);
  EXPECT_EQ(RunCtl({"help", "switches"}).out, RunCtl({"switches", "--help"}).out);
  EXPECT_EQ(RunCtl({"--json", "switches"}).status, kExitUsage);
  EXPECT_EQ(RunCtl({"--bogus"}).status, kExitUsage);
}

TEST_F(KorvelctlCommandLineTest, AnAnswerOfAnotherShapeIsAnErrorNotAnAbort) {
  auto conn = dbus::Connection::Open(Env().SessionBusAddress());
  ASSERT_TRUE(conn);
  OtherReport service;
  ASSERT_TRUE(service.SetupDBus(*conn, service));
  for (const char* report : {R"({"started":"yesterday","modules":[]})",
                             R"({"started":1,"modules":5})", "[1]", "not json"}) {
    service.Store(service.report, std::string(report));
    const CtlRun run = RunCtl({"sync", "report"});
    EXPECT_EQ(run.status, kExitFailure) << report;
    EXPECT_NE(run.err.find("korvelctl: unexpected answer from the service"), std::string::npos)
        << report << ": " << run.err;
  }
}

}  // namespace
}  // namespace korvel::ctl

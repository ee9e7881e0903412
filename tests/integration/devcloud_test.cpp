// korvel-devcloud as people run it: its command line, its state directory, its end on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string Devcloud() { return (BuildDir() / "bin" / "korvel-devcloud").string(); }

TEST(DevcloudTest, BadCommandLinesPrintUsageAndExitWithStatusTwo) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"serve"},
      {"serve", "--port"},
      {"serve", "--port", "http"},
      {"serve", "--port", "-1"},
      {"serve", "--port", "65536"},
      {"serve", "--port", "8080x"},
      {"serve", "--port", "8080", "--state-dir"},
      {"serve", "--port", "8080", "--verbose"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {Devcloud()};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = RunChild({.argv = argv, .output = dir.Path() / "out.log"}, 10s);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->exitCode, 2);
    EXPECT_THAT(run->output, HasSubstr("usage: korvel-devcloud serve --port PORT"));
  }
  auto help = RunChild({.argv = {Devcloud(), "--help"}, .output = dir.Path() / "help.log"}, 10s);
  ASSERT_TRUE(help) << help.error().Text();
  EXPECT_EQ(help->exitCode, 0);
  EXPECT_THAT(help->output, HasSubstr("usage:"));
}

TEST(DevcloudTest, ServesTheEnvelopeAndCreatesItsStateDirectory) {
  TempDir state;
  TestEnv env({.sessionBus = false,
               .devcloud = true,
               .devcloudStateDir = (state.Path() / "devcloud").string()});
  EXPECT_TRUE(std::filesystem::is_directory(state.Path() / "devcloud"));
  EXPECT_EQ(env.DevcloudUrl(), "http://127.0.0.1:" + std::to_string(env.DevcloudPort()));

  httplib::Client client("127.0.0.1", env.DevcloudPort());
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(health->body),
            nlohmann::json::parse(R"({"result":true,"code":0,"msg":"","data":{"status":"ok"}})"));

  auto missing = client.Get("/account/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body).value("result", true), false);
}

TEST(DevcloudTest, EndsCleanlyOnSignalsAndRefusesABusyPort) {
  TestEnv env({.sessionBus = false, .devcloud = true});
  const std::string port = std::to_string(env.DevcloudPort());

  auto second = env.Run({Devcloud(), "serve", "--port", port}, std::nullopt, 10s);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->exitCode, 1);
  EXPECT_THAT(second->output, HasSubstr("cannot listen on 127.0.0.1:" + port));

  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    ChildProcess devcloud;
    ASSERT_TRUE(devcloud.Start(
        env.ProcessOptions("devcloud-signal", {Devcloud(), "serve", "--port", "0"})));
    for (int i = 0; i < 500 && devcloud.Running(); ++i) {
      if (devcloud.Output().find("listening on") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_THAT(devcloud.Output(), HasSubstr("listening on"));
    EXPECT_TRUE(devcloud.Signal(signal));
    EXPECT_EQ(devcloud.Wait(5s), 0) << devcloud.Output();
  }
}

}  // namespace
}  // namespace korvel::test

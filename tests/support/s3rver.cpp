#include "support/s3rver.h"

#include <fmt/format.h>
#include <httplib.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel::test {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
constexpr const char* kInstalled = "korvel/s3rver/node_modules/.bin/s3rver";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool Answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  client.set_read_timeout(std::chrono::seconds(2));
  // Any answer will do: an anonymous request is refused, by a server that is up.
  return static_cast<bool>(client.Get("/"));
}

}  // namespace

std::filesystem::path S3rver::Program() {
  if (const std::string set = Env("KORVEL_S3RVER"); !set.empty()) return set;
  std::vector<std::filesystem::path> caches;
  if (const std::string xdg = Env("XDG_CACHE_HOME"); !xdg.empty()) caches.emplace_back(xdg);
  if (const std::string home = Env("HOME"); !home.empty()) caches.emplace_back(home + "/.cache");
  // Tests that give programs a home of their own move HOME and XDG_CACHE_HOME in this process
  // too; the installation stays in the account's own.
  if (const passwd* account = getpwuid(getuid()); account && account->pw_dir) {
    caches.emplace_back(std::string(account->pw_dir) + "/.cache");
  }
  for (const auto& cache : caches) {
    const auto program = cache / kInstalled;
    if (access(program.c_str(), X_OK) == 0) return program;
  }
  return {};
}

S3rver::S3rver(const std::filesystem::path& dir, std::filesystem::path output) {
  const std::filesystem::path program = Program();
  if (program.empty()) {
    throw std::runtime_error(std::string("s3rver is not installed (no ") + kInstalled +
                             " in the cache directory); run scripts/deps");
  }
  if (dir.empty()) ownDir_.emplace();
  const std::filesystem::path base = dir.empty() ? ownDir_->Path() : dir;
  const std::filesystem::path data = base / "s3rver-data";
  std::filesystem::create_directories(data);
  if (output.empty()) output = base / "s3rver.log";
  // Port 0: s3rver binds a free port itself and names it, so that nothing can take the port
  // between choosing and binding it.
  auto started = process_.Start(
      {.argv = {program.string(), "--directory", data.string(), "--address", "127.0.0.1", "--port",
                "0", "--no-vhost-buckets", "--configure-bucket", kBucket},
       // Its list continuation tokens are DES-encrypted, which OpenSSL 3 keeps in the legacy
       // provider: without it every listing longer than one page fails with InternalError.
       .env = {{"NODE_OPTIONS", "--openssl-legacy-provider"}},
       .output = output});
  if (!started) throw std::runtime_error("s3rver: " + started.error().Text());
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (port_ == 0) port_ = AnnouncedPort(process_.Output(), "S3rver listening on 127.0.0.1:");
    if (port_ != 0 && Answers(port_)) return;
    const bool ended = !process_.Running();
    if (ended || std::chrono::steady_clock::now() >= deadline) {
      const std::string why =
          ended ? "s3rver ended before it was ready" : "s3rver did not become ready in time";
      process_.Stop();
      throw std::runtime_error(
          fmt::format("{}\n--- {} ---\n{}", why, output.string(), process_.Output()));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

S3rver::~S3rver() { process_.Stop(); }

std::string S3rver::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace korvel::test

// s3rver, a real S3-compatible store (installed from npm by scripts/deps), started for a test on
// a free loopback port with a fresh directory and one bucket, and stopped by its pid. It checks
// the access key of a request, not its signature.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel::test {

class S3rver {
 public:
  static constexpr std::chrono::milliseconds kStartTimeout{15000};
  // s3rver knows this one key pair.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  static constexpr const char* kRegion = "us-east-1";
  static constexpr const char* kBucket = "korvel-sync";

  // The installed s3rver program: $KORVEL_S3RVER when set, else
  // korvel/s3rver/node_modules/.bin/s3rver below the cache directory that scripts/deps installs
  // into (${XDG_CACHE_HOME:-$HOME/.cache}, or the home directory of the user's account when a
  // test has moved HOME); empty when none is installed.
  static std::filesystem::path Program();

  // Starts s3rver with its data in a directory of its own below `dir` (a temporary directory
  // of its own when empty) and its output in `output` (in that directory when empty), and waits
  // until it answers HTTP. Throws std::runtime_error with the reason and its output when it is
  // not installed or does not come up.
  explicit S3rver(const std::filesystem::path& dir = {}, std::filesystem::path output = {});
  // Stops it (SIGTERM, then SIGKILL) and reaps it.
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;
  int Port() const { return port_; }
  std::string AccessKey() const { return kAccessKey; }
  std::string SecretKey() const { return kSecretKey; }
  std::string Bucket() const { return kBucket; }
  std::string Region() const { return kRegion; }
  // A curl command line that signs its requests with this store's key, naming the payload's
  // SHA-256 (or UNSIGNED-PAYLOAD) as S3 wants it; requests and options follow.
  std::vector<std::string> SignedCurl(const std::string& payloadHash) const {
    return {"curl",
            "-sS",
            "--fail",
            "--noproxy",
            "*",
            "--aws-sigv4",
            "aws:amz:" + Region() + ":s3",
            "--user",
            AccessKey() + ":" + SecretKey(),
            "-H",
            "x-amz-content-sha256: " + payloadHash};
  }
  pid_t Pid() const { return process_.Pid(); }
  const std::filesystem::path& OutputPath() const { return process_.OutputPath(); }

  // Stops it early; harmless when it has ended.
  void Stop() { process_.Stop(); }

 private:
  std::optional<TempDir> ownDir_;  // when no directory was given
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace korvel::test

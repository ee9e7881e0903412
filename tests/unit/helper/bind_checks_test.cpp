// The order of the checks before a binding or captcha request: arguments, then the caller, then
// the server; and how unreadable answers map.
#include "helper/bind_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/numbered_errors.h"
#include "unit/common/http_test_servers.h"

namespace korvel::helper {
namespace {

// Supplies a fixed caller path, or a fixed failure, and counts how often it is asked. Fn captures
// this, so the Lookup must outlive the function it hands out.
struct Lookup {
  Result<std::string> path;
  int calls = 0;
  CallerLookup Fn() {
    return [this] {
      ++calls;
      return path;
    };
  }
};

TEST(BindChecks, EmptyArgumentsAreRefusedBeforeTheCallerIsLookedUp) {
  test::RecordingServer server;
  BindRequests requests(server.URL(""));
  // This caller is admitted to all three requests, so a refusal here can come only from the empty
  // argument.
  Lookup lookup{std::string(kResetPasswordDialog)};
  EXPECT_TRUE(LocalBindCheck(requests, lookup.Fn(), "", "uuid").error().Is(ErrParamInvalid));
  EXPECT_TRUE(LocalBindCheck(requests, lookup.Fn(), "qovid", "").error().Is(ErrParamInvalid));
  EXPECT_TRUE(SendResetCaptcha(requests, lookup.Fn(), "", "a").error().Is(ErrParamInvalid));
  EXPECT_TRUE(SendResetCaptcha(requests, lookup.Fn(), "u", "").error().Is(ErrParamInvalid));
  EXPECT_TRUE(VerifyResetCaptcha(requests, lookup.Fn(), "u", "a", "").error().Is(ErrParamInvalid));
  EXPECT_TRUE(VerifyResetCaptcha(requests, lookup.Fn(), "", "a", "1").error().Is(ErrParamInvalid));
  // The counters show the order: neither the caller lookup nor the server was reached by any of
  // the calls above.
  EXPECT_EQ(lookup.calls, 0);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(BindChecks, CallersOutsideTheirListAreRefusedBeforeAnyRequest) {
  test::RecordingServer server;
  BindRequests requests(server.URL(""));
  struct Case {
    std::string path;
    bool bindCheck;
    bool captcha;
  };
  // Paths must match exactly. A trailing space, a doubled slash or another directory is enough to
  // be refused, even where the path would lead to the same program. Only the dialog may use the
  // captcha requests.
  const std::vector<Case> cases = {
      {"/usr/bin/lightdm-korvel-greeter", true, false},
      {"/usr/bin/zvk-lock", true, false},
      {"/usr/bin/zvk-control-center", true, false},
      {"/usr/lib/zvk-control-center/reset-password-dialog", true, true},
      {"/usr/lib/zvk-control-center/modules/libkqz-accounts-plugin.so", true, false},
      {"/usr/bin/zvk-lock ", false, false},
      {"/usr/bin//zvk-lock", false, false},
      {"/usr/local/bin/zvk-lock", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Lookup lookup{c.path};
    const auto bind = LocalBindCheck(requests, lookup.Fn(), "q", "u");
    const auto send = SendResetCaptcha(requests, lookup.Fn(), "b", "a");
    const auto verify = VerifyResetCaptcha(requests, lookup.Fn(), "b", "a", "1");
    // The caller is looked up once for each request, including those that end in a refusal, and no
    // answer is carried over.
    EXPECT_EQ(lookup.calls, 3);
    // Admitted calls fail too, because the server gives no usable answer. So success cannot be the
    // test; what counts is whether the error is ErrAccessForbidden.
    const auto refused = [](const auto& r) {
      return !r.has_value() && r.error().Is(ErrAccessForbidden);
    };
    EXPECT_EQ(!refused(bind), c.bindCheck);
    EXPECT_EQ(!refused(send), c.captcha);
    EXPECT_EQ(!refused(verify), c.captcha);
  }
  // Only admitted callers reached the (here unanswering) server: one key request each for the five
  // bind checks and the dialog's two captcha calls.
  EXPECT_EQ(server.Requests().size(), 7u);
}

TEST(BindChecks, LookupFailureIsReturnedAsItIs) {
  test::RecordingServer server;
  // The lookup itself fails here, which differs from an unlisted path: the error must come back
  // unnumbered with its own text, not as ErrAccessForbidden.
  Lookup lookup{Fail("readlink /proc/1/cwd: permission denied")};
  const auto bind = LocalBindCheck(BindRequests(server.URL("")), lookup.Fn(), "q", "u");
  ASSERT_FALSE(bind.has_value());
  EXPECT_FALSE(bind.error().IsNumbered());
  EXPECT_EQ(bind.error().Text(), "readlink /proc/1/cwd: permission denied");
  // An unknown caller stops the check before the server is contacted.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace korvel::helper

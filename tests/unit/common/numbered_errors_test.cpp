/*
 * Checks the table of numbered errors and their conversion into a D-Bus error. Each entry must
 * match itself and no other entry, even where two share a code. The conversion must put a fixed
 * JSON text in the message, whatever kind of error comes in.
 */
#include "common/numbered_errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace korvel {
namespace {

// Parsing throws on malformed JSON, which fails the calling test, so a returned value is proof of
// valid JSON.
nlohmann::json Argument(const DBusError& error) {
  EXPECT_EQ(error.name, "org.freedesktop.DBus.Error.Failed");
  return nlohmann::json::parse(error.message);
}

TEST(NumberedErrorsTest, EntriesSharingACodeAreToldApartByMessage) {
  const std::vector<const Error*> table = {&ErrParamInvalid,
                                           &ErrLoginExpired,
                                           &ErrAccessForbidden,
                                           &ErrRecordNotExist,
                                           &ErrFileOpt,
                                           &ErrNetworkFail,
                                           &ErrOssOpt,
                                           &ErrNoSpace,
                                           &ErrNoSuchFile,
                                           &ErrFileSize,
                                           &ErrMetadataCheck,
                                           &ErrPathNotFile,
                                           &ErrLocalConfig,
                                           &ErrQovID,
                                           &ErrParamsFormat,
                                           &ErrCaptchaTooFast,
                                           &ErrCaptcha,
                                           &ErrNicknameIllegal,
                                           &ErrSwitchOff,
                                           &ErrRegionNotCN,
                                           &ErrNicknameOncePerDay,
                                           &ErrPhoneOrEmailExist,
                                           &ErrPassword,
                                           &ErrCodeCheck};
  // The 24 entries have just 21 codes to share, 7501 to 7521, so a code alone cannot identify an
  // entry. Comparing each with each shows that Is holds on the diagonal alone.
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_GE(table[i]->Code(), 7501);
    EXPECT_LE(table[i]->Code(), 7521);
    for (size_t j = 0; j < table.size(); ++j) {
      EXPECT_EQ(table[i]->Is(*table[j]), i == j) << table[i]->Text() << " vs " << table[j]->Text();
    }
  }
  EXPECT_EQ(ErrQovID.Code(), ErrParamInvalid.Code());
  EXPECT_EQ(ErrLocalConfig.Code(), ErrPathNotFile.Code());
}

TEST(NumberedErrorsTest, GenErrorByErrBuildsTheNumberedJson) {
  struct Case {
    const char* name;
    Error error;
    const char* argument;
  };
  // Errors without a number get 7500, which lies outside the table. Wrapping with "token" leaves
  // no trace in the output, and the keys inside data come out sorted, a before b. The invalid byte
  // ff is replaced by U+FFFD, the bytes ef bf bd, so that the message remains valid UTF-8.
  const std::vector<Case> cases = {
      {"numbered", ErrNetworkFail, R"({"code":7506,"msg":"network error","data":null})"},
      {"numbered with data", ErrPassword.WithData({{"b", 1}, {"a", "x"}}),
       R"({"code":7520,"msg":"password error","data":{"a":"x","b":1}})"},
      {"wrapped numbered keeps its record", ErrLoginExpired.Wrap("token"),
       R"({"code":7502,"msg":"not login or login expired","data":null})"},
      {"plain", Error("server said no"), R"({"code":7500,"msg":"server said no","data":null})"},
      {"plain with quotes", Error(R"(bad "thing")"),
       R"({"code":7500,"msg":"bad \"thing\"","data":null})"},
      {"plain that is not UTF-8", Error("open /tmp/\xff: failed"),
       "{\"code\":7500,\"msg\":\"open /tmp/\xef\xbf\xbd: failed\",\"data\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DBusError dbus = GenErrorByErr(c.error);
    // Compared as text, because the order code, msg, data is part of the expectation and parsing
    // would lose it.
    EXPECT_EQ(dbus.message, c.argument);
    EXPECT_TRUE(Argument(dbus).is_object());
  }
}

}  // namespace
}  // namespace korvel

/*
 * Checks how a SessionRecord becomes JSON text and is read back, and what SessionData derives from
 * the record it holds: the numeric user id, the login flag, the D-Bus map and the expiry state.
 * Records are compared whole where a merge must restore or preserve everything. Tests on
 * SessionData put their values in through Update and then read the derived ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "session/session_data.h"

namespace korvel::session {
namespace {

using namespace std::chrono;

// SID stays unset here, so the JSON of this record has no SessionID member. The fields that are
// set hold non-default values, so one lost on the way through JSON makes the round trip unequal.
SessionRecord Filled() {
  SessionRecord r;
  r.VordaID = "vorda-1";
  r.OpenID = "open-1";
  r.UID = "42";
  r.AXCloudToken = "tok-1";
  r.Username = "alice";
  r.Nickname = "Alice";
  r.Region = "CN";
  r.ProfileImage = "https://img.invalid/a.png";
  r.MachineID = "machine-1";
  r.Email = "alice@example.invalid";
  r.Phone = "13800000000";
  r.WechatNickname = "alice-wx";
  // sys_days counts in UTC, so this is 03:00:00.5 on 2 January 2030 whatever the local zone, and
  // the half second shows that fractions survive.
  r.Expiry = Time(sys_days(2030y / January / 2).time_since_epoch() + 3h + 500ms);
  r.FileSzMax = 1 << 20;
  r.RefreshCycle = 3600;
  r.SessionID = "sess-1";
  r.HardwareID = std::string(64, 'a');
  r.RefreshSessionTime = Time(sys_days(2029y / December / 31).time_since_epoch());
  r.AXCloudLogin = true;
  return r;
}

TEST(SessionRecordTest, EmptyOptionalMembersAreLeftOutAndTheZeroTimeIsSpelledOut) {
  const auto json = SessionRecord().ToJson();
  for (const char* absent : {"refresh_cycle", "session_id", "hardware_id", "SessionID"}) {
    EXPECT_FALSE(json.contains(absent)) << absent;
  }
  EXPECT_EQ(json["expiry"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["refresh_session_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["file_size_max"], 0);
  EXPECT_EQ(json["ax_cloud_login"], false);
  EXPECT_EQ(json["token"], "");

  // Two fields have similar names: SID is written as "SessionID", while the SessionID field is
  // written as "session_id".
  SessionRecord withSid;
  withSid.SID = "old-sid";
  EXPECT_EQ(withSid.ToJson()["SessionID"], "old-sid");
}

TEST(SessionRecordTest, JsonRoundTripsEveryField) {
  const SessionRecord filled = Filled();
  const auto json = filled.ToJson();
  EXPECT_EQ(json["expiry"], "2030-01-02T03:00:00.5Z");
  EXPECT_EQ(json["session_id"], "sess-1");
  EXPECT_EQ(json["refresh_cycle"], 3600);
  // Starts from defaults, so the values compared below can only have come from the text.
  SessionRecord back;
  ASSERT_TRUE(back.MergeJsonText(json.dump()));
  EXPECT_EQ(back, filled);
}

TEST(SessionRecordTest, MergeOverwritesOnlyPresentMembersAndReportsWrongTypes) {
  SessionRecord r = Filled();
  // A null counts as absent: the uid stays "42" and the merge still succeeds.
  ASSERT_TRUE(r.MergeJsonText(R"({"nickname":"Bob","uid":null})"));
  EXPECT_EQ(r.Nickname, "Bob");
  EXPECT_EQ(r.UID, "42");
  EXPECT_EQ(r.Username, "alice");

  // A member of the wrong type is skipped and reported; the others still land.
  auto bad = r.MergeJsonText(R"({"uid":7,"region":"EU","expiry":"yesterday"})");
  EXPECT_FALSE(bad);
  EXPECT_EQ(r.UID, "42");
  EXPECT_EQ(r.Region, "EU");
  // "yesterday" is a string but not a time, so the earlier expiry stays.
  EXPECT_EQ(r.Expiry, Filled().Expiry);

  // Valid JSON that is not an object is refused just like broken text, and the record stays as it
  // was.
  for (const char* text : {"", "not json", "[1,2]", "\"text\""}) {
    SessionRecord untouched = Filled();
    EXPECT_FALSE(untouched.MergeJsonText(text)) << text;
    EXPECT_EQ(untouched, Filled()) << text;
  }
}

// The whole text must be a number with at most one sign. One past INT64_MAX gives 0 and is not
// clamped.
TEST(SessionRecordTest, UserIdIsTheDecimalUidOrZero) {
  const struct {
    const char* uid;
    std::int64_t want;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"+5", 5},
               {"abc", 0},
               {"", 0},
               {"12x", 0},
               {" 1", 0},
               {"++1", 0},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseUserID(c.uid), c.want) << c.uid;
}

TEST(SessionRecordTest, UserInfoAndItsMapFollowTheRecord) {
  SessionData s;
  s.Update([](SessionRecord& r) {
    r = Filled();
    r.UID = "abc";
  });
  const UserInfo info = s.UserInfo();
  EXPECT_EQ(info.UserID, 0);
  EXPECT_EQ(s.UserID(), 0);
  EXPECT_EQ(info.Phone, "13800000000");
  EXPECT_EQ(info.Mobile, "");
  EXPECT_TRUE(info.IsLoggedIn);

  const dbus::VariantMap data = s.KorvelIDData();
  EXPECT_EQ(data.size(), 11u);
  EXPECT_FALSE(data.contains("AccessToken"));
  EXPECT_EQ(data.at("UserID"), dbus::ToVariant<std::int64_t>(0));
  EXPECT_EQ(data.at("Username"), dbus::ToVariant<std::string>("alice"));
  EXPECT_EQ(data.at("HardwareID"), dbus::ToVariant(std::string(64, 'a')));
  EXPECT_EQ(data.at("IsLoggedIn"), dbus::ToVariant(true));

  // The token and UID are still set, so an empty VordaID alone ends the logged-in state.
  s.Update([](SessionRecord& r) { r.VordaID.clear(); });
  EXPECT_EQ(s.KorvelIDData().at("IsLoggedIn"), dbus::ToVariant(false));
}

TEST(SessionRecordTest, ExpiryRule) {
  // The cast gives the nanosecond precision of Time. The one-hour margin keeps "ahead" in the
  // future however slowly the loop runs.
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const struct {
    const char* name;
    std::string openID;
    Time expiry;
    bool expired;
  } cases[] = {
      {"no open id", "", now + 1h, true},
      {"never set", "open", kZeroTime, true},
      {"passed", "open", now - 1s, true},
      {"ahead", "open", now + 1h, false},
  };
  for (const auto& c : cases) {
    SessionData s;
    s.Update([&](SessionRecord& r) {
      r.OpenID = c.openID;
      r.Expiry = c.expiry;
    });
    EXPECT_EQ(s.IsExpired(), c.expired) << c.name;
  }
}

}  // namespace
}  // namespace korvel::session

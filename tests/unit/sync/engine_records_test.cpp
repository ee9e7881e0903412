// The engine's own records: the cloud index and the local cache text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sync/ancestry.h"
#include "sync/local_cache.h"
#include "sync/module.h"
#include "sync/module_index.h"
#include "sync/sync_error.h"

namespace korvel::sync {
namespace {

// Exercises the sync bookkeeping as plain values in memory: each test builds its own input and
// shares no state with the others. Index and cache are encoded to text, decoded again and
// compared, and malformed text must come back as a failed result. The same strict line runs
// through both: a member of the wrong type fails the whole decode, while an ancestry list that
// does not fit its version merely reads as empty. The ancestry test feeds such lists to the
// comparison that sorts two versions into same, newer, older, forked or unknown.
TEST(ModuleIndexTest, EveryMemberIsPresentAndOnlyKnownOnesChange) {
  ModuleIndex index;
  // The comparison is on exact text, so member order counts too. An index without ancestry writes
  // no "ancestry" member.
  EXPECT_EQ(index.Bytes(),
            R"({"appearance":"","audio":"","background":"","dock":"","launcher":"","network":"",)"
            R"("peripherals":"","power":"","screen_edge":"","screensaver":"","updater":""})");
  EXPECT_TRUE(index.Update("dock", "16860000001234"));
  // The result tells whether anything changed: repeating the stored version yields false, as does
  // an unknown name, which is not added either.
  EXPECT_FALSE(index.Update("dock", "16860000001234"));
  EXPECT_FALSE(index.Update("wallpaperx", "1"));
  EXPECT_EQ(index.Get("wallpaperx"), "");
  auto decoded = ModuleIndex::Decode(index.Bytes());
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Get("dock"), "16860000001234");
  // An unknown member may hold any type, here a number; a known one must be a string, so
  // {"dock":1} fails below. Empty text is an empty index, not an error.
  EXPECT_EQ(ModuleIndex::Decode(R"({"dock":"1","extra":5})")->Get("dock"), "1");
  EXPECT_EQ(ModuleIndex::Decode("")->Get("dock"), "");
  for (const char* bad : {"[]", "\"dock\"", R"({"dock":1})", "{", R"({"audio":{}})"}) {
    EXPECT_FALSE(ModuleIndex::Decode(bad)) << bad;
  }
  // Members the index does not know are kept and written again: their values are bounded too.
  std::string many = R"({"dock":"1","news":[)";
  // With the closing "0" the array holds kDocumentValueLimit + 1 zeros, so it passes the limit on
  // its own.
  for (size_t i = 0; i < kDocumentValueLimit; ++i) many += "0,";
  auto crowded = ModuleIndex::Decode(many + "0]}");
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().Text(),
            "index: more than " + std::to_string(kDocumentValueLimit) + " values");
}

TEST(ModuleIndexTest, KeepsWhatItDoesNotKnowAndTheAncestryOfTheVersionsItNames) {
  const std::string text =
      R"({"dock":"20000000000003","power":"20000000000001","news":{"a":[1]},)"
      R"("ancestry":{"dock":["20000000000003","20000000000001"],"power":["20000000000009"],)"
      R"("audio":"x","launcher":["1"]}})";
  auto index = ModuleIndex::Decode(text);
  ASSERT_TRUE(index) << index.error().Text();
  // A list counts only when its first entry is the version the index names. Dock's does; power's
  // starts with ...09 while the index names ...01.
  EXPECT_EQ(index->AncestryOf("dock"), (Ancestry{"20000000000003", "20000000000001"}));
  // Said of another version, or no list of versions: not known.
  EXPECT_EQ(index->AncestryOf("power"), Ancestry{});
  EXPECT_EQ(index->AncestryOf("audio"), Ancestry{});
  EXPECT_EQ(index->AncestryOf("launcher"), Ancestry{});
  index->Update("power", "20000000000004", {"20000000000004", "20000000000001"});
  // A writer that names a version without saying where it came from says nothing of it.
  index->Update("dock", "20000000000005");
  auto again = ModuleIndex::Decode(index->Bytes());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->AncestryOf("power"), (Ancestry{"20000000000004", "20000000000001"}));
  // The second Update replaced ...03 without a list, so the old ancestry must go: kept, it would
  // describe a version no longer named.
  EXPECT_EQ(again->AncestryOf("dock"), Ancestry{});
  EXPECT_EQ(nlohmann::json::parse(again->Bytes())["news"], nlohmann::json::parse(R"({"a":[1]})"));
}

TEST(AncestryTest, TellsHowTheCloudsVersionRelatesToTheOneSynchronisedHere) {
  const std::string v0 = "20000000000000", v1 = "20000000000001", v2 = "20000000000002",
                    v3 = "20000000000003";
  struct Case {
    const char* name;
    std::string local;
    Ancestry localAncestry;
    std::string cloud;
    Ancestry cloudAncestry;
    Kinship kinship;
    std::string base;
  };
  // A fork's base is the newest version in both lists: {v3, v1, v0} and {v2, v1, v0} share v1 and
  // v0, giving v1. In "said of another version" the cloud's list does contain v1, but it starts
  // with v3 rather than v2, so it proves nothing.
  const Case cases[] = {
      {"same", v1, {v1, v0}, v1, {v1, v0}, Kinship::kSame, ""},
      {"cloud made from here", v1, {v1, v0}, v2, {v2, v1, v0}, Kinship::kCloudNewer, ""},
      {"cloud made from here, unknown here", v1, {}, v2, {v2, v1}, Kinship::kCloudNewer, ""},
      {"index lost this upload", v2, {v2, v1}, v1, {v1}, Kinship::kCloudOlder, ""},
      {"forked", v2, {v2, v0}, v3, {v3, v1, v0}, Kinship::kForked, v0},
      {"forked, newest base", v3, {v3, v1, v0}, v2, {v2, v1, v0}, Kinship::kForked, v1},
      {"cloud says nothing", v1, {v1, v0}, v2, {}, Kinship::kUnknown, ""},
      {"said of another version", v1, {v1}, v2, {v3, v1}, Kinship::kUnknown, ""},
      {"nothing in common", v1, {v1}, v2, {v2}, Kinship::kUnknown, ""},
  };
  for (const Case& c : cases) {
    const Relation relation = Relate(c.local, c.localAncestry, c.cloud, c.cloudAncestry);
    EXPECT_EQ(relation.kinship, c.kinship) << c.name;
    EXPECT_EQ(relation.base, c.base) << c.name;
  }
  // A descendant lists itself, then both sides newest first, within the bound.
  EXPECT_EQ(Descendant(v3, {v1, v0}, {v2, v0}), (Ancestry{v3, v2, v1, v0}));
  Ancestry long_;
  // Stamps run from ...100 down to ...001, all of equal length, so text order matches numeric
  // order.
  for (int i = 0; i < 100; ++i) long_.push_back(std::to_string(20000000000100 - i));
  const Ancestry bounded = Descendant("20000000000200", long_);
  EXPECT_EQ(bounded.size(), kAncestryLength);
  // Right after the new version comes the newest parent, so the bound cuts from the old end.
  EXPECT_EQ(bounded[1], "20000000000100");
}

TEST(LocalCacheTest, TheStoredTextCarriesTheDocumentAsBase64) {
  const LocalCache cache{"16860000001234", "{\"a\":\"\\u0000\xff\"}"};
  const std::string text = EncodeLocalCache(cache);
  EXPECT_EQ(text.find("\\u0000"), std::string::npos);
  auto decoded = DecodeLocalCache(text);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->version, cache.version);
  EXPECT_EQ(decoded->data, cache.data);
  // The module goes into the service and the account's id into the user, so items differ by both.
  EXPECT_EQ(LocalCacheService("dock"), "korvelid-sync-daemon-dock");
  EXPECT_EQ(LocalCacheUser(42), "korvelid-sync-daemon-42");
  // Here "ancestry" is a string and fails; an array with unusable entries, as in the last check,
  // decodes to an empty list.
  for (const char* bad : {"", "[]", R"({"data":"***"})", R"({"version":3})", R"({"data":[]})",
                          R"({"ancestry":"1"})", R"({"local_base":1})", R"({"content_md5":5})"}) {
    EXPECT_FALSE(DecodeLocalCache(bad)) << bad;
  }
  // What the version came from travels with it; a list that is no ancestry is taken as none.
  const LocalCache made{.version = "20000000000002",
                        .data = "{}",
                        .ancestry = {"20000000000002", "20000000000001"},
                        .localBase = true,
                        .contentMD5 = "99914b932bd37a50b983c5e7c90ae93b"};
  auto again = DecodeLocalCache(EncodeLocalCache(made));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->ancestry, made.ancestry);
  EXPECT_TRUE(again->localBase);
  EXPECT_EQ(again->contentMD5, made.contentMD5);
  EXPECT_FALSE(DecodeLocalCache(EncodeLocalCache(cache))->localBase);
  EXPECT_EQ(DecodeLocalCache(R"({"version":"1","ancestry":["x"]})")->ancestry, Ancestry{});
}

TEST(SyncErrorTest, TextIsJsonWithAllThreeKeys) {
  EXPECT_EQ(
      (SyncError{1005, "index", "WriteAll spath:u/1/index.2: Http: refused"}).Json(),
      R"({"code":1005,"module":"index","message":"WriteAll spath:u/1/index.2: Http: refused"})");
  // Empty fields are written as empty strings, so a reader finds the same keys in every error.
  EXPECT_EQ((SyncError{1004, "", ""}).Json(), R"({"code":1004,"module":"","message":""})");
}

}  // namespace
}  // namespace korvel::sync

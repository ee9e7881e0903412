// The engine's own records: the cloud index and the local cache text.
#include <gtest/gtest.h>

#include "sync/local_cache.h"
#include "sync/module_index.h"
#include "sync/sync_error.h"

namespace korvel::sync {
namespace {

TEST(ModuleIndexTest, EveryMemberIsPresentAndOnlyKnownOnesChange) {
  ModuleIndex index;
  EXPECT_EQ(index.Bytes(),
            R"({"appearance":"","audio":"","background":"","dock":"","launcher":"","network":"",)"
            R"("peripherals":"","power":"","screen_edge":"","screensaver":"","updater":""})");
  EXPECT_TRUE(index.Update("dock", "16860000001234"));
  EXPECT_FALSE(index.Update("dock", "16860000001234"));
  EXPECT_FALSE(index.Update("wallpaperx", "1"));
  EXPECT_EQ(index.Get("wallpaperx"), "");
  auto decoded = ModuleIndex::Decode(index.Bytes());
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Get("dock"), "16860000001234");
  EXPECT_EQ(ModuleIndex::Decode(R"({"dock":"1","extra":5})")->Get("dock"), "1");
  EXPECT_EQ(ModuleIndex::Decode("")->Get("dock"), "");
  for (const char* bad : {"[]", "\"dock\"", R"({"dock":1})", "{", R"({"audio":{}})"}) {
    EXPECT_FALSE(ModuleIndex::Decode(bad)) << bad;
  }
}

TEST(LocalCacheTest, TheStoredTextCarriesTheDocumentAsBase64) {
  const LocalCache cache{"16860000001234", "{\"a\":\"\\u0000\xff\"}"};
  const std::string text = EncodeLocalCache(cache);
  EXPECT_EQ(text.find("\\u0000"), std::string::npos);
  auto decoded = DecodeLocalCache(text);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->version, cache.version);
  EXPECT_EQ(decoded->data, cache.data);
  EXPECT_EQ(LocalCacheService("dock"), "korvelid-sync-daemon-dock");
  EXPECT_EQ(LocalCacheUser(42), "korvelid-sync-daemon-42");
  for (const char* bad : {"", "[]", R"({"data":"***"})", R"({"version":3})", R"({"data":[]})"}) {
    EXPECT_FALSE(DecodeLocalCache(bad)) << bad;
  }
}

TEST(SyncErrorTest, TextIsJsonWithAllThreeKeys) {
  EXPECT_EQ(
      (SyncError{1005, "index", "WriteAll spath:u/1/index.2: Http: refused"}).Json(),
      R"({"code":1005,"module":"index","message":"WriteAll spath:u/1/index.2: Http: refused"})");
  EXPECT_EQ((SyncError{1004, "", ""}).Json(), R"({"code":1004,"module":"","message":""})");
}

}  // namespace
}  // namespace korvel::sync

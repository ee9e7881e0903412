// The wallpaper module: its file records, comparison and merge, and the pictures moving between a
// home directory and s3rver (through korvel-devcloud's sync server) the way two machines of one
// account would move them, with hostile cloud documents among them.
#include "sync/modules/background.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/crypto.h"
#include "common/settings.h"
#include "support/devcloud_client.h"
#include "support/picture.h"
#include "support/sync_settings.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "sync/modules/wallpaper_files.h"

namespace korvel::sync::modules {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

BackgroundModule WallpaperDecoded(const Json& document) {
  BackgroundModule module;
  auto decoded = module.Decode(document.dump());
  EXPECT_TRUE(decoded) << decoded.error().Text();
  return module;
}

File Picture(const std::string& uri, const std::string& cloudName, const std::string& md5) {
  return {.URI = uri, .CloudName = cloudName, .Md5 = md5};
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WallpaperModule, ParseMakesFileRecordsFromTheURIs) {
  test::TempDir dir;
  const fs::path a = dir.Write("a.jpg", "picture a");
  const fs::path greeter = dir.Write("greeter.png", "picture g");
  BackgroundModule module = WallpaperDecoded(
      {{"version", "1.0"},
       {"greeter_background", "file://" + greeter.string()},
       {"background_uris",
        {"file://" + a.string(), a.string(), "file:///usr/share/wallpapers/missing.jpg", "short",
         "file://" + a.string()}},
       {"wallpaper_uris", {{"eDP-1", a.string()}}}});
  ASSERT_TRUE(module.Parse());
  const Background& r = module.record;
  ASSERT_TRUE(r.Workspace);
  ASSERT_EQ(r.Workspace->size(), kWorkspaceFiles);  // the fifth entry has no record
  const std::string md5a = Md5Hex("picture a");
  EXPECT_EQ((*r.Workspace)[0], Picture("file://" + a.string(), "workspace0", md5a));
  EXPECT_EQ((*r.Workspace)[1], Picture(a.string(), "workspace1", md5a));
  // Unreadable, or no path at all: the last element stands for the MD5.
  EXPECT_EQ((*r.Workspace)[2].Md5, "missing.jpg");
  EXPECT_EQ((*r.Workspace)[3], Picture("short", "workspace3", "short"));
  EXPECT_EQ(r.Greeter, Picture("file://" + greeter.string(), "greeter", Md5Hex("picture g")));
  ASSERT_TRUE(r.Wallpapers);
  EXPECT_EQ(r.Wallpapers->at("eDP-1"), Picture(a.string(), "eDP-1", md5a));

  // Records present: Parse leaves them, even when the files changed since.
  dir.Write("a.jpg", "picture b");
  const Background before = module.record;
  ASSERT_TRUE(module.Parse());
  EXPECT_EQ(module.record, before);
  // A picture read before is read again once it changed, even to the same size.
  EXPECT_EQ(PictureMD5(a.string()), Md5Hex("picture b"));

  // No greeter URI: an empty greeter record.
  BackgroundModule bare = WallpaperDecoded({{"version", "1.0"}});
  ASSERT_TRUE(bare.Parse());
  EXPECT_EQ(bare.record.Greeter, File{});
  EXPECT_FALSE(bare.record.Workspace);
}

// Only a picture that is not there is named by its last element: one that is there but is too
// large or no regular file would be taken for another machine's picture of that name.
TEST(WallpaperModule, ParseFailsOnAPictureThatIsThereButCannotBeRead) {
  test::TempDir dir;
  const fs::path big = dir.Write("big.jpg", std::string(kPictureSizeLimit + 1, 'b'));
  fs::create_directories(dir.Path() / "folder.jpg");
  const fs::path fifo = dir.Path() / "fifo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;  // empty: the placeholder MD5
  };
  const Case cases[] = {
      {big, "file is too large: " + big.string()},
      {dir.Path() / "folder.jpg", "not a regular file: " + (dir.Path() / "folder.jpg").string()},
      {fifo, "not a regular file: " + fifo.string()},
      {dir.Path() / "gone.jpg", ""},
      {dir.Path() / "big.jpg/below.jpg", ""},
  };
  for (const Case& c : cases) {
    for (const char* member : {"background_uris", "wallpaper_uris", "greeter_background"}) {
      Json document = {{"version", "1.0"}};
      const std::string uri = "file://" + c.path.string();
      if (std::string(member) == "background_uris") document[member] = {uri};
      if (std::string(member) == "wallpaper_uris") document[member] = {{"eDP-1", uri}};
      if (std::string(member) == "greeter_background") document[member] = uri;
      BackgroundModule module = WallpaperDecoded(document);
      const Background before = module.record;
      auto parsed = module.Parse();
      if (!c.error.empty()) {
        ASSERT_FALSE(parsed) << c.path << " " << member;
        EXPECT_EQ(parsed.error().Text(), c.error) << member;
        EXPECT_EQ(module.record, before) << member;
        continue;
      }
      ASSERT_TRUE(parsed) << c.path << " " << member << ": " << parsed.error().Text();
      for (const File& file : FileRecords(module.record)) {
        if (!file.URI.empty()) {
          EXPECT_EQ(file.Md5, c.path.filename().string()) << member;
        }
      }
    }
  }
  // Nor is more than a picture read of a file whose size says nothing (files of /proc, files
  // that grow).
  EXPECT_EQ(PictureMD5("/proc/self/pagemap").error().Text(),
            "file is too large: /proc/self/pagemap");
}

// A local owner hands its URIs percent-encoded, as RFC 8089 has them; machines of the account
// wrote the URIs of fetched pictures as they stand, which must still resolve.
TEST(WallpaperModule, FileURIsAreDecodedAndOldOnesStillResolve) {
  struct Case {
    std::string uri;
    std::string path;  // empty: refused
  };
  const Case cases[] = {
      {"file:///a/My%20Pictures/x%2Ejpg", "/a/My Pictures/x.jpg"},
      {"file://localhost/a/b.jpg", "/a/b.jpg"},
      {"FILE://LocalHost/a/b.jpg", "/a/b.jpg"},
      {"file:/a/b.jpg", "/a/b.jpg"},
      {"file:///a/100%.jpg", "/a/100%.jpg"},
      {"file:///a/%zz%4", "/a/%zz%4"},
      {"/a/b%20c.jpg", "/a/b%20c.jpg"},
      {"file://otherhost/a/b.jpg", ""},
      {"file:///a%00b.jpg", ""},
      {"http://host/a.jpg", ""},
      {"file:relative.jpg", ""},
  };
  for (const Case& c : cases) {
    auto path = PathFromURI(c.uri);
    if (c.path.empty()) {
      EXPECT_FALSE(path) << c.uri;
    } else {
      ASSERT_TRUE(path) << c.uri << ": " << path.error().Text();
      EXPECT_EQ(*path, c.path) << c.uri;
    }
  }

  test::TempDir dir;
  const fs::path spaced = dir.Write("My Pictures/a.jpg", "picture a");
  const fs::path literal = dir.Write("b%41.jpg", "picture b");
  const std::string d = dir.Path().string();
  EXPECT_EQ(*ExistingPathFromURI("file://" + d + "/My%20Pictures/a.jpg"), spaced.string());
  EXPECT_EQ(*ExistingPathFromURI("file://" + d + "/b%41.jpg"), literal.string());
  dir.Write("bA.jpg", "picture A");
  EXPECT_EQ(*ExistingPathFromURI("file://" + d + "/b%41.jpg"), d + "/bA.jpg");

  BackgroundModule module = WallpaperDecoded(
      {{"version", "1.0"}, {"background_uris", {"file://" + d + "/My%20Pictures/a.jpg"}}});
  ASSERT_TRUE(module.Parse());
  EXPECT_EQ(module.record.Workspace->front().Md5, Md5Hex("picture a"));
  EXPECT_EQ(PicturePaths(module.record), std::set<std::string>{spaced.string()});

  const std::string md5 = Md5Hex("x");
  std::string upper = md5;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  EXPECT_TRUE(SamePicture(Picture("a", "workspace0", md5), Picture("b", "workspace0", upper)));
  EXPECT_FALSE(
      SamePicture(Picture("a", "workspace0", "a.jpg"), Picture("b", "workspace0", "A.JPG")));
}

TEST(WallpaperModule, DocumentsKeepTheirMemberOrderAndNulls) {
  BackgroundModule module = WallpaperDecoded(
      {{"wallpaper", {{"k", {{"md5", "m"}}}}}, {"version", "2.0"}, {"workspace", {nullptr}}});
  EXPECT_EQ(module.Encode(),
            R"({"version":"2.0","greeter_background":"","background_uris":null,"slide_show":"",)"
            R"("slide_show_config":null,"wallpaper_uris":null,)"
            R"("workspace":[{"uri":"","cloud_name":"","md5":""}],"greeter":null,)"
            R"("wallpaper":{"k":{"uri":"","cloud_name":"","md5":"m"}}})");
  for (const char* bad : {R"({"greeter":"x"})", R"({"workspace":{}})", R"({"wallpaper":{"k":1}})",
                          R"({"wallpaper_uris":{"k":1}})", R"({"workspace":[{"md5":2}]})"}) {
    EXPECT_FALSE(BackgroundModule().Decode(bad)) << bad;
  }
  // Each record may fetch a picture: a document carries no more than a desktop could use.
  const Json record = {{"uri", "file:///x/a.jpg"}, {"cloud_name", "workspace0"}, {"md5", "m"}};
  Json workspace = Json::array();
  Json keyed = Json::object();
  for (size_t i = 0; i < kMaxKeyedRecords; ++i) keyed[fmt::format("screen{}", i)] = record;
  for (size_t i = 0; i < kMaxWorkspaceRecords; ++i) workspace.push_back(record);
  EXPECT_TRUE(
      BackgroundModule().Decode(Json{{"workspace", workspace}, {"wallpaper", keyed}}.dump()));
  workspace.push_back(record);
  keyed["one more"] = record;
  EXPECT_FALSE(BackgroundModule().Decode(Json{{"workspace", workspace}}.dump()));
  EXPECT_FALSE(BackgroundModule().Decode(Json{{"wallpaper", keyed}}.dump()));
}

TEST(WallpaperModule, EqualFollowsTheFormat) {
  const Json one = {{"version", "1.0"},
                    {"workspace", {{{"uri", "/a"}, {"cloud_name", "workspace0"}, {"md5", "1"}}}},
                    {"greeter", {{"cloud_name", "greeter"}, {"md5", "g"}}}};
  struct Case {
    const char* what;
    Json a, b;
    bool equal;
  };
  Json sameShow = one, otherShow = one, otherWorkspace = one, movedWorkspace = one,
       otherGreeter = one, noGreeter = one, emptyGreeter = one;
  sameShow["slide_show"] = "600";
  otherShow["slide_show"] = "600";
  otherShow["workspace"][0]["md5"] = "2";
  otherWorkspace["workspace"][0]["md5"] = "2";
  movedWorkspace["workspace"][0]["uri"] = "/elsewhere";
  otherGreeter["greeter"]["md5"] = "h";
  noGreeter.erase("greeter");
  emptyGreeter["greeter"] = Json::object();
  const Json two = {{"version", "2.0"},
                    {"background_uris", {"/a"}},
                    {"slide_show_config", {{"eDP-1", "600"}}},
                    {"wallpaper_uris", {{"eDP-1", "/w"}}},
                    {"wallpaper", {{"eDP-1", {{"cloud_name", "eDP-1"}, {"md5", "w"}}}}}};
  Json twoOtherURIs = two, twoOtherPicture = two, twoOtherConfig = two, twoOnlyHere = two;
  twoOtherURIs["background_uris"] = {"/b", "/c"};
  twoOtherPicture["wallpaper"]["eDP-1"]["md5"] = "v";
  twoOtherConfig["slide_show_config"]["eDP-1"] = "900";
  twoOnlyHere["wallpaper"]["HDMI-1"] = {{"cloud_name", "HDMI-1"}, {"md5", "x"}};
  Json otherVersion = one;
  otherVersion["version"] = "2.0";
  const Case cases[] = {
      {"the same document", one, one, true},
      {"1.0: equal slide shows hide the workspaces", sameShow, otherShow, true},
      {"1.0: a slide show on one side only", one, sameShow, false},
      {"1.0: another workspace picture", one, otherWorkspace, false},
      {"1.0: the URI does not count", one, movedWorkspace, true},
      {"another greeter picture", one, otherGreeter, false},
      {"no greeter record equals an empty one", noGreeter, emptyGreeter, true},
      {"another version", one, otherVersion, false},
      {"2.0: background_uris do not count", two, twoOtherURIs, true},
      {"2.0: another keyed picture", two, twoOtherPicture, false},
      {"2.0: another slide-show setting", two, twoOtherConfig, false},
      {"2.0: a key on one side only is not compared", two, twoOnlyHere, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WallpaperDecoded(c.a).Equal(WallpaperDecoded(c.b)), c.equal) << c.what;
    EXPECT_EQ(WallpaperDecoded(c.b).Equal(WallpaperDecoded(c.a)), c.equal) << c.what;
  }
}

TEST(WallpaperModule, MergeTakesWhatChangedHereAndThisMachinesVersion) {
  const auto file = [](const std::string& uri, const std::string& name, const std::string& md5) {
    return Json{{"uri", uri}, {"cloud_name", name}, {"md5", md5}};
  };
  // Position 0 unchanged here (the cloud's picture stays, known by the local URI), position 1
  // changed here, position 2 new here; the cloud's greeter changed elsewhere, not here.
  const Json local = {{"version", "2.0"},
                      {"workspace",
                       {file("/l/a.jpg", "workspace0", "a"), file("/l/n.jpg", "workspace1", "n"),
                        file("/l/x.jpg", "workspace2", "x")}},
                      {"greeter", file("/l/g.jpg", "greeter", "g")}};
  const Json cache = {
      {"version", "1.0"},
      {"workspace", {file("/c/a.jpg", "workspace0", "a"), file("/c/b.jpg", "workspace1", "b")}},
      {"greeter", file("/c/g.jpg", "greeter", "g")}};
  const Json cloud = {{"version", "1.0"},
                      {"workspace",
                       {file("/r/z.jpg", "workspace0", "z"), file("/r/b.jpg", "workspace1", "b"),
                        file("/r/z.jpg", "workspace2", "z2"), file("/r/w.jpg", "workspace3", "w")}},
                      {"greeter", file("/r/h.jpg", "greeter", "h")}};
  BackgroundModule merged = WallpaperDecoded(cloud);
  merged.Merge(WallpaperDecoded(local), WallpaperDecoded(cache));
  const Background& r = merged.record;
  EXPECT_EQ(r.Version, "2.0");
  ASSERT_TRUE(r.Workspace);
  EXPECT_EQ(*r.Workspace,
            (std::vector<File>{
                Picture("/l/a.jpg", "workspace0", "z"), Picture("/l/n.jpg", "workspace1", "n"),
                Picture("/l/x.jpg", "workspace2", "x"), Picture("/r/w.jpg", "workspace3", "w")}));
  EXPECT_EQ(r.BackgroundURIs,
            (std::vector<std::string>{"/l/a.jpg", "/l/n.jpg", "/l/x.jpg", "/r/w.jpg"}));
  EXPECT_EQ(r.Greeter, Picture("/l/g.jpg", "greeter", "h"));

  // Only the greeter changed here: the cloud takes this machine's record.
  Json changedGreeter = cache;
  changedGreeter["greeter"] = file("/l/new.jpg", "greeter", "new");
  BackgroundModule greeterMerge = WallpaperDecoded(cloud);
  greeterMerge.Merge(WallpaperDecoded(changedGreeter), WallpaperDecoded(cache));
  EXPECT_EQ(greeterMerge.record.Greeter, Picture("/l/new.jpg", "greeter", "new"));

  // Documents without greeter records merge without failing.
  Json bare = {{"version", "1.0"}};
  BackgroundModule noGreeters = WallpaperDecoded(bare);
  noGreeters.Merge(WallpaperDecoded(local), WallpaperDecoded(bare));
  EXPECT_EQ(noGreeters.record.Greeter, Picture("/l/g.jpg", "greeter", "g"));
  EXPECT_EQ(noGreeters.record.GreeterBackground, "/l/g.jpg");
}

TEST(WallpaperModule, GenCacheAlignsTheURIsWithTheRecords) {
  BackgroundModule module =
      WallpaperDecoded({{"version", "2.0"},
                        {"greeter_background", "/old/g.jpg"},
                        {"background_uris", {"/old/a.jpg"}},
                        {"wallpaper_uris", nullptr},
                        {"workspace", {{{"uri", "/new/a.jpg"}}, {{"uri", "/new/b.jpg"}}}},
                        {"greeter", {{"uri", "/new/g.jpg"}}},
                        {"wallpaper", {{"eDP-1", {{"uri", "/new/w.jpg"}}}}}});
  const auto cache = module.GenCache(module);
  const Background& r = dynamic_cast<const BackgroundModule&>(*cache).record;
  EXPECT_EQ(r.GreeterBackground, "/new/g.jpg");
  EXPECT_EQ(r.BackgroundURIs, (std::vector<std::string>{"/new/a.jpg", "/new/b.jpg"}));
  EXPECT_EQ(r.WallpaperUris, (std::map<std::string, std::string>{{"eDP-1", "/new/w.jpg"}}));
}

// A cloud document can name any file; what the owner is given names only pictures the file
// step made present here or what this machine's document already named, since the next pass
// uploads what the owner's document names.
TEST(WallpaperModule, GenCacheGivesTheOwnerNoURIThatNothingFetched) {
  const BackgroundModule local =
      WallpaperDecoded({{"version", "2.0"},
                        {"greeter_background", "file:///home/u/g.png"},
                        {"wallpaper_uris", {{"eDP-1", "file:///home/u/w.png"}}}});
  const std::set<std::string> localURIs = {"file:///home/u/g.png", "file:///home/u/w.png"};
  struct HostileCase {
    const char* name;
    Json cloud;
    std::set<std::string> fetched;
  };
  const Json greeterWithoutRecord = {{"version", "2.0"},
                                     {"greeter", nullptr},
                                     {"greeter_background", "file:///home/u/.ssh/id_rsa"}};
  const Json keysWithoutRecords = {{"version", "2.0"},
                                   {"wallpaper_uris", {{"HDMI-1", "file:///etc/shadow"}}}};
  const Json slideShow = {{"version", "2.0"},
                          {"slide_show_config", {{"eDP-1", "600"}}},
                          {"greeter", {{"uri", "file:///root/.netrc"}, {"cloud_name", "greeter"}}},
                          {"wallpaper", {{"eDP-1", {{"uri", "file:///home/u/.gnupg/k"}}}}}};
  const Json notFetched = {{"version", "2.0"}, {"greeter", {{"uri", "file:///home/u/.netrc"}}}};
  const HostileCase cases[] = {
      {"a greeter URI without a record", greeterWithoutRecord, {}},
      {"keyed URIs without wallpaper records", keysWithoutRecords, {}},
      {"records the file step skipped (slide show)", slideShow, {}},
      {"a record that was not the one fetched", notFetched, {"file:///home/u/.config/x.png"}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundModule cloud = WallpaperDecoded(c.cloud);
    cloud.fetchedURIs = c.fetched;
    const auto cache = cloud.GenCache(local);
    const Background& r = dynamic_cast<const BackgroundModule&>(*cache).record;
    std::set<std::string> given = PictureURIs(r);
    given.insert(r.GreeterBackground);
    if (r.BackgroundURIs) given.insert(r.BackgroundURIs->begin(), r.BackgroundURIs->end());
    if (r.WallpaperUris) {
      for (const auto& [key, uri] : *r.WallpaperUris) given.insert(uri);
    }
    given.erase("");
    EXPECT_TRUE(std::includes(localURIs.begin(), localURIs.end(), given.begin(), given.end()))
        << cache->Encode();
  }

  // A picture the file step fetched reaches the owner.
  BackgroundModule fetched = WallpaperDecoded(
      {{"version", "2.0"}, {"greeter", {{"uri", "file:///home/u/custom/g2.png"}}}});
  fetched.fetchedURIs = {"file:///home/u/custom/g2.png"};
  const auto cache = fetched.GenCache(local);
  EXPECT_EQ(dynamic_cast<const BackgroundModule&>(*cache).record.GreeterBackground,
            "file:///home/u/custom/g2.png");
}

TEST(WallpaperModule, DownloadTargetsStayInTheCustomWallpaperDirectory) {
  const std::string dir = "/home/u/.config/korvel/zvk-daemon/appearance/custom-wallpapers";
  std::string deep;  // a path far beyond PATH_MAX, of names that are short enough each
  for (int i = 0; i < 10000; ++i) deep += "/d";
  struct Case {
    std::string uri;
    std::string path;  // empty: refused
    bool redirected;
  };
  const Case cases[] = {
      {"file://" + dir + "/a.jpg", dir + "/a.jpg", false},
      {dir + "/sub/a.jpg", dir + "/sub/a.jpg", false},
      {"file:///usr/share/wallpapers/a.jpg", dir + "/a.jpg", true},
      {"file:///home/other/Pictures/b.png", dir + "/b.png", true},
      {"file:///home/u/.bashrc", dir + "/.bashrc", true},
      {"file://" + dir + "/../../../../.ssh/authorized_keys", dir + "/authorized_keys", true},
      {"file://" + dir + "/./a.jpg", dir + "/a.jpg", true},
      {"file://" + dir + "//a.jpg", dir + "/a.jpg", true},
      {"file://" + dir + "/s/t/a.jpg", dir + "/s/t/a.jpg", false},
      {"file://" + dir + "/s/t/u/a.jpg", dir + "/a.jpg", true},
      {"file://" + dir + "/My%20Pictures/a%20b.jpg", dir + "/My Pictures/a b.jpg", false},
      {"file://" + dir + deep + "/a.jpg", dir + "/a.jpg", true},
      {"file:///x/..%2F..%2Fetc%2Fpasswd", "", false},
      {"file:///x/a%2Fb.jpg", "", false},
      {"file://" + dir + "/%2E%2E/a.jpg", "", false},
      {"file:///x/%2e", "", false},
      {"file:///x/..", "", false},
      {"file:///x/", "", false},
      {"abc", "", false},
      {"", "", false},
      {"file://relative/a.jpg", "", false},
  };
  for (const Case& c : cases) {
    auto target = DownloadTargetOf(c.uri, dir);
    if (c.path.empty()) {
      EXPECT_FALSE(target) << c.uri;
      continue;
    }
    ASSERT_TRUE(target) << c.uri << ": " << target.error().Text();
    EXPECT_EQ(target->path, c.path) << c.uri;
    EXPECT_EQ(target->redirected, c.redirected) << c.uri;
  }
  for (const char* uri : {"short", "file://relative/a.jpg", "http:a"}) {
    EXPECT_FALSE(PathFromURI(uri)) << uri;
  }
  EXPECT_EQ(*PathFromURI("file:///a/b.jpg"), "/a/b.jpg");
}

// Two machines of one account: homes of their own, one store.
class WallpaperFilesTest : public test::TestEnvSuite<WallpaperFilesTest> {
 public:
  static test::TestEnvOptions EnvOptions() { return {.devcloud = true, .s3rver = true}; }

 protected:
  void SetUp() override {
    TestEnvSuite::SetUp();
    if (HasFatalFailure()) return;
    static bool configured = false;
    if (!configured) test::UseDevcloudSettings(Env());
    configured = true;
    const std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto session = test::DevcloudAXCloudLogin(Env().DevcloudPort(), user, "wallpaper-machine");
    ASSERT_TRUE(session) << session.error().Text();
    const std::string token = (*session)["token"].get<std::string>();
    auto store = storage::CloudConnect([token] { return Result<std::string>(token); },
                                       "wallpaper-machine", (*session)["uid"].get<std::string>());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
  }

  std::string CustomDir(const fs::path& home) const {
    return (home / std::string(kCustomWallpaperDir)).string();
  }

  // Whether the store holds a picture under `cloudName`, and its newest content.
  std::optional<std::string> CloudPicture(const std::string& cloudName) {
    auto got = store_->GetLatest("background/files/" + cloudName);
    if (!got) return std::nullopt;
    return got->Content;
  }

  std::shared_ptr<storage::CloudStorage> store_;
  test::TempDir first_, second_;  // the two homes
};

TEST_F(WallpaperFilesTest, PicturesTravelToAnotherHome) {
  const std::string aBytes = test::Png(std::string(300000, 'a'));
  const fs::path a = first_.Write("Pictures/a.jpg", aBytes);
  const fs::path g = first_.Write("Pictures/g.png", test::Png("greeter picture"));
  BackgroundModule local = WallpaperDecoded({{"version", "1.0"},
                                             {"greeter_background", "file://" + g.string()},
                                             {"background_uris", {"file://" + a.string()}}});
  ASSERT_TRUE(local.Parse());
  WallpaperFiles here(*store_, first_.Path().string());
  ASSERT_TRUE(here.Upload(local.record, PicturePaths(local.record), {}));
  EXPECT_TRUE(CloudPicture("workspace0") == aBytes);
  EXPECT_EQ(CloudPicture("greeter"), test::Png("greeter picture"));

  // The other machine has neither path: both land in its custom-wallpaper directory, mode 0600.
  fs::rename(first_.Path() / "Pictures", first_.Path() / "Moved");
  BackgroundModule cloud = WallpaperDecoded(Json::parse(local.Encode()));
  WallpaperFiles there(*store_, second_.Path().string());
  ASSERT_TRUE(there.Download(cloud.record));
  const std::string dir = CustomDir(second_.Path());
  EXPECT_EQ(cloud.record.GreeterBackground, "file://" + dir + "/g.png");
  EXPECT_EQ(cloud.record.BackgroundURIs, std::vector<std::string>{"file://" + dir + "/a.jpg"});
  EXPECT_TRUE(ReadWhole(dir + "/a.jpg") == aBytes);
  EXPECT_EQ(ReadWhole(dir + "/g.png"), test::Png("greeter picture"));
  EXPECT_EQ(fs::status(dir + "/a.jpg").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // An existing picture, the same one, is used where it is: nothing is read from the store.
  const fs::path moved = first_.Path() / "Moved/a.jpg";
  BackgroundModule again = WallpaperDecoded(
      {{"version", "1.0"},
       {"workspace",
        {{{"uri", moved.string()}, {"cloud_name", "absent"}, {"md5", Md5Hex(aBytes)}}}}});
  ASSERT_TRUE(here.Download(again.record));
  EXPECT_EQ((*again.record.Workspace)[0].URI, "file://" + moved.string());
}

TEST_F(WallpaperFilesTest, TheSizeLimitIsTenMebibytes) {
  const fs::path exact =
      first_.Write("exact.jpg", test::Png(std::string(kPictureSizeLimit - 8, 'x')));
  const fs::path over =
      first_.Write("over.jpg", test::Png(std::string(kPictureSizeLimit - 7, 'y')));
  WallpaperFiles files(*store_, first_.Path().string());
  const auto upload = [&](const fs::path& path) {
    BackgroundModule module =
        WallpaperDecoded({{"version", "1.0"}, {"background_uris", {path.string()}}});
    if (auto parsed = module.Parse(); !parsed) return parsed;
    return files.Upload(module.record, PicturePaths(module.record), {});
  };
  EXPECT_TRUE(upload(exact));
  EXPECT_EQ(CloudPicture("workspace0")->size(), static_cast<size_t>(kPictureSizeLimit));
  auto refused = upload(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "file is too large: " + over.string());
  // Nor is a larger file read through for its MD5 (a cloud document may name any file).
  EXPECT_EQ(PictureMD5(over.string()).error().Text(), "file is too large: " + over.string());
  // An empty file is no picture; one gone since Parse fails the step.
  const fs::path empty = first_.Write("empty.jpg", "");
  auto nothing = upload(empty);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Text(), "not a picture: " + empty.string());
  const fs::path gone = first_.Write("gone.jpg", test::Png("soon gone"));
  BackgroundModule vanished =
      WallpaperDecoded({{"version", "1.0"}, {"background_uris", {gone.string()}}});
  ASSERT_TRUE(vanished.Parse());
  fs::remove(gone);
  EXPECT_FALSE(files.Upload(vanished.record, PicturePaths(vanished.record), {}));
}

TEST_F(WallpaperFilesTest, UploadSendsOnlyThisMachinesRegularFiles) {
  const fs::path mine = first_.Write("mine.jpg", test::Png("mine"));
  const fs::path secret = first_.Write(".ssh/id_rsa", "private key");
  const fs::path fifo = first_.Path() / "fifo.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WallpaperFiles files(*store_, first_.Path().string());

  // A merged record naming a path only the cloud's document had: that picture stays home, and
  // needs no upload when it is the cloud's own record.
  Background merged;
  merged.Workspace = {Picture(mine.string(), "workspace0", ""),
                      Picture(secret.string(), "workspace1", "id_rsa")};
  merged.Greeter = File{};  // no greeter: skipped
  ASSERT_TRUE(files.Upload(merged, {mine.string()}, {merged.Workspace->back()}));
  EXPECT_EQ(CloudPicture("workspace0"), test::Png("mine"));
  EXPECT_FALSE(CloudPicture("workspace1"));
  // Neither this machine's nor the cloud's: an error, not a pass that says all is well.
  auto stray = files.Upload(merged, {mine.string()}, {});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().Text(),
            "wallpaper " + secret.string() + " is not this machine's picture: not uploaded");
  EXPECT_FALSE(CloudPicture("workspace1"));

  // Named here, but not a picture: whatever a document names, only pictures leave the machine.
  Background named;
  named.Workspace = {Picture(secret.string(), "workspace1", "")};
  auto leak = files.Upload(named, {secret.string()}, {});
  ASSERT_FALSE(leak);
  EXPECT_EQ(leak.error().Text(), "not a picture: " + secret.string());
  EXPECT_FALSE(CloudPicture("workspace1"));

  // Named here but not a regular file: refused without blocking.
  Background odd;
  odd.Workspace = {Picture(fifo.string(), "workspace2", "")};
  auto refused = files.Upload(odd, {fifo.string()}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not a regular file"), std::string::npos);
  // A cloud name that would reach other keys.
  Background escaping;
  escaping.Workspace = {Picture(mine.string(), "../index", "")};
  EXPECT_FALSE(files.Upload(escaping, {mine.string()}, {}));
}

// A home whose ~/.config is a link to elsewhere (dotfile managers do that) still receives
// pictures, in the directory the link leads to; links below the custom directory stay refused.
TEST_F(WallpaperFilesTest, AHomeWhoseConfigIsALinkReceivesPictures) {
  const fs::path a = first_.Write("a.jpg", test::Png("linked home"));
  Background uploaded;
  uploaded.Workspace = {Picture(a.string(), "workspace0", "")};
  ASSERT_TRUE(WallpaperFiles(*store_, first_.Path().string()).Upload(uploaded, {a.string()}, {}));

  const fs::path home = second_.Path();
  fs::create_directories(home / "dotfiles/config");
  fs::create_directory_symlink(home / "dotfiles/config", home / ".config");
  Background record;
  record.Workspace = {Picture("file:///elsewhere/a.jpg", "workspace0", "m")};
  ASSERT_TRUE(WallpaperFiles(*store_, home.string()).Download(record));
  EXPECT_EQ(record.Workspace->front().URI, "file://" + CustomDir(home) + "/a.jpg");
  EXPECT_EQ(
      ReadWhole(home / "dotfiles/config/korvel/zvk-daemon/appearance/custom-wallpapers/a.jpg"),
      test::Png("linked home"));
}

// Two different pictures of one name: the custom directory's own is neither taken for the
// cloud's nor replaced, and the cloud's lands under a name of its own, where the next pass finds
// it again.
TEST_F(WallpaperFilesTest, APictureOfTheSameNameInTheCustomDirectoryIsNotTakenForAnother) {
  const std::string cloudBytes = test::Png("the cloud's 1.jpg");
  const fs::path a = first_.Write("1.jpg", cloudBytes);
  Background uploaded;
  uploaded.Workspace = {Picture(a.string(), "workspace0", "")};
  ASSERT_TRUE(WallpaperFiles(*store_, first_.Path().string()).Upload(uploaded, {a.string()}, {}));

  const fs::path home = second_.Path();
  const std::string dir = CustomDir(home);
  fs::create_directories(dir);
  std::ofstream(dir + "/1.jpg") << test::Png("this machine's 1.jpg");
  const std::string md5 = Md5Hex(cloudBytes);
  WallpaperFiles there(*store_, home.string());
  for (int pass = 0; pass < 2; ++pass) {
    Background record;
    record.Workspace = {Picture("file:///elsewhere/1.jpg", "workspace0", md5)};
    auto done = there.Download(record);
    ASSERT_TRUE(done) << pass << ": " << done.error().Text();
    EXPECT_EQ(record.Workspace->front().URI, "file://" + dir + "/1-" + md5.substr(0, 8) + ".jpg");
  }
  EXPECT_EQ(ReadWhole(dir + "/1-" + md5.substr(0, 8) + ".jpg"), cloudBytes);
  EXPECT_EQ(ReadWhole(dir + "/1.jpg"), test::Png("this machine's 1.jpg"));

  // A record without an MD5 (its MD5 is the name) takes the custom directory's file as it is.
  Background unread;
  unread.Workspace = {Picture("file:///elsewhere/1.jpg", "workspace0", "1.jpg")};
  ASSERT_TRUE(there.Download(unread));
  EXPECT_EQ(unread.Workspace->front().URI, "file://" + dir + "/1.jpg");
}

TEST_F(WallpaperFilesTest, DownloadsACrashLeftBehindAreRemovedByTheNextFileStep) {
  const std::string dir = CustomDir(second_.Path());
  fs::create_directories(dir + "/sub");
  const std::vector<std::string> leftovers = {dir + "/.a.jpg.0123456789abcdef.part",
                                              dir + "/sub/.b.png.fedcba9876543210.part"};
  const std::vector<std::string> kept = {dir + "/.hidden.part", dir + "/a.jpg",
                                         dir + "/.a.jpg.0123456789ABCDEF.part"};
  for (const auto& path : leftovers) std::ofstream(path) << "half a picture";
  for (const auto& path : kept) std::ofstream(path) << "the user's";
  Background nothing;
  WallpaperFiles there(*store_, second_.Path().string());
  ASSERT_TRUE(there.Download(nothing));
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(WallpaperFilesTest, AHostileCloudDocumentWritesOnlyNewPicturesInTheCustomDirectory) {
  // The other machine's pictures in the store.
  const fs::path a = first_.Write("a.jpg", test::Png("cloud picture"));
  Background uploaded;
  uploaded.Workspace = {Picture(a.string(), "workspace0", "")};
  WallpaperFiles here(*store_, first_.Path().string());
  ASSERT_TRUE(here.Upload(uploaded, {a.string()}, {}));

  const fs::path home = second_.Path();
  const fs::path bashrc = second_.Write(".bashrc", "my shell");
  const fs::path outside = second_.Write("outside/keep.txt", "untouched");
  const std::string dir = CustomDir(home);
  WallpaperFiles there(*store_, home.string());
  const auto download = [&](const std::string& uri, const std::string& md5 = "m") {
    Background record;
    record.Workspace = {Picture(uri, "workspace0", md5)};
    auto done = there.Download(record);
    return std::make_pair(done, record.Workspace->front().URI);
  };

  // An existing file of the user's with other content is neither overwritten nor pointed at.
  auto [shell, shellURI] = download("file://" + bashrc.string());
  ASSERT_TRUE(shell) << shell.error().Text();
  EXPECT_EQ(ReadWhole(bashrc), "my shell");
  EXPECT_EQ(shellURI, "file://" + dir + "/.bashrc");
  EXPECT_EQ(ReadWhole(dir + "/.bashrc"), test::Png("cloud picture"));

  // Climbing out of the directory lands in it, under the last element.
  auto [climb, climbURI] = download("file://" + dir + "/../../../../../outside/keep.txt");
  ASSERT_TRUE(climb) << climb.error().Text();
  EXPECT_EQ(climbURI, "file://" + dir + "/keep.txt");
  EXPECT_EQ(ReadWhole(outside), "untouched");

  // A file already in the directory under that name is never replaced; not being the record's
  // picture (its MD5 differs), it is not used either: the cloud's lands beside it.
  auto [existing, existingURI] = download("file:///usr/share/wallpapers/keep.txt");
  ASSERT_TRUE(existing) << existing.error().Text();
  EXPECT_EQ(existingURI, "file://" + dir + "/keep-workspace0.txt");

  // A symbolic link inside the directory is not followed.
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", dir + "/linked");
  auto [linked, linkedURI] = download("file://" + dir + "/linked/p.jpg");
  EXPECT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(home / "elsewhere"));

  // No file name at all.
  EXPECT_FALSE(download("file:///").first);
  EXPECT_FALSE(download("abc").first);
}

// Another local user: the files and links the tests give away to it.
constexpr uid_t kOtherUser = 65534;

// A picture another machine's document names is looked for only in this home and the system's
// wallpaper directories, and taken only when it is the user's (or root's) and reached through
// no link of another user; a download goes to the custom directory instead. The upload, too,
// reads nothing through another user's link, and "custom-wallpapers/.." is not the directory.
TEST_F(WallpaperFilesTest, AnotherUsersFilesAndLinksAreNeitherFoundNorSent) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user takes root";
  const std::string bytes = test::Png("the cloud's picture");
  const std::string md5 = Md5Hex(bytes);
  const fs::path uploaded = first_.Write("p.jpg", bytes);
  Background sent;
  sent.Workspace = {Picture(uploaded.string(), "workspace0", "")};
  ASSERT_TRUE(
      WallpaperFiles(*store_, first_.Path().string()).Upload(sent, {uploaded.string()}, {}));

  const fs::path home = second_.Path();
  const std::string dir = CustomDir(home);
  test::TempDir elsewhere;
  const fs::path outside = elsewhere.Write("outside.jpg", bytes);
  const fs::path theirs = second_.Write("shared/theirs.jpg", bytes);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path mine = second_.Write("Pictures/mine.jpg", bytes);
  const fs::path link = home / "shared/link.jpg";
  fs::create_symlink(mine, link);
  ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path ownLink = home / "Pictures/own-link.jpg";
  fs::create_symlink(mine, ownLink);

  WallpaperFiles there(*store_, home.string());
  for (const fs::path& path : {outside, theirs, link}) {
    Background record;
    record.Workspace = {Picture("file://" + path.string(), "workspace0", md5)};
    auto done = there.Download(record);
    ASSERT_TRUE(done) << path << ": " << done.error().Text();
    EXPECT_EQ(record.Workspace->front().URI, "file://" + dir + "/" + path.filename().string())
        << path;
  }
  // The user's own picture, also through the user's own link, is found where it is.
  for (const fs::path& path : {mine, ownLink}) {
    Background record;
    record.Workspace = {Picture("file://" + path.string(), "workspace0", md5)};
    ASSERT_TRUE(there.Download(record));
    EXPECT_EQ(record.Workspace->front().URI, "file://" + path.string());
  }
  EXPECT_EQ(PictureMD5(ownLink.string()), md5);

  // This machine's document names the other user's link, or their file: nothing is read.
  for (const fs::path& path : {link, theirs}) {
    Background named;
    named.Workspace = {Picture(path.string(), "workspace1", "")};
    auto refused = there.Upload(named, {path.string()}, {});
    ASSERT_FALSE(refused) << path;
    EXPECT_THAT(refused.error().Text(),
                ::testing::AnyOf(::testing::HasSubstr("link of another user"),
                                 ::testing::HasSubstr("belongs to another user")));
  }
  EXPECT_FALSE(CloudPicture("workspace1"));
  // Climbing out of the custom directory leaves it: the file is not the daemon's to send.
  fs::create_directories(dir);
  const std::string climbing = dir + "/../../../../../Pictures/mine.jpg";
  Background escaping;
  escaping.Workspace = {Picture(climbing, "workspace1", "")};
  auto stray = there.Upload(escaping, {}, {});
  ASSERT_FALSE(stray);
  EXPECT_THAT(stray.error().Text(), ::testing::HasSubstr("is not this machine's picture"));
  EXPECT_FALSE(CloudPicture("workspace1"));
}

// A download takes its bytes from the store's newest object only when they are the record's
// picture, fetches a picture many records name once, and stops at the pass's budget and at the
// disk's reserve; what it leaves undone the next pass does.
TEST_F(WallpaperFilesTest, DownloadsAreVerifiedFetchedOnceAndBounded) {
  const std::string p = test::Png(std::string(1000, 'p'));
  const std::string q = test::Png(std::string(1000, 'q'));
  const fs::path pFile = first_.Write("p.jpg", p);
  const fs::path qFile = first_.Write("q.jpg", q);
  Background sent;
  sent.Workspace = {Picture(pFile.string(), "workspace0", ""),
                    Picture(qFile.string(), "workspace1", "")};
  ASSERT_TRUE(WallpaperFiles(*store_, first_.Path().string())
                  .Upload(sent, {pFile.string(), qFile.string()}, {}));
  const std::string dir = CustomDir(second_.Path());
  const auto names = [&] {
    std::set<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) found.insert(entry.path().filename().string());
    }
    return found;
  };

  // Another picture than the record's under its cloud name (a late upload of that name by
  // another machine, or a part of the object): nothing gets the record's name.
  Background stale;
  stale.Workspace = {Picture("file:///elsewhere/old.jpg", "workspace0", Md5Hex("old picture"))};
  auto refused = WallpaperFiles(*store_, second_.Path().string()).Download(stale);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("not the record's"));
  EXPECT_EQ(names(), std::set<std::string>{});

  // No room beyond the reserve: nothing is written.
  Background two;
  two.Workspace = {Picture("file:///elsewhere/a.jpg", "workspace0", Md5Hex(p)),
                   Picture("file:///elsewhere/b.jpg", "workspace0", Md5Hex(p)),
                   Picture("file:///elsewhere/c.jpg", "workspace1", Md5Hex(q))};
  Background full = two;
  auto noRoom =
      WallpaperFiles(*store_, second_.Path().string(), {.freeReserve = std::int64_t{1} << 60})
          .Download(full);
  ASSERT_FALSE(noRoom);
  EXPECT_THAT(noRoom.error().Text(), ::testing::HasSubstr("too little free space"));
  EXPECT_EQ(names(), std::set<std::string>{});

  // A budget for one picture: the second waits for the next pass. The two records of one
  // picture fetch it once, under the first one's name.
  Background first = two;
  auto spent = WallpaperFiles(*store_, second_.Path().string(),
                              {.passBudget = static_cast<std::int64_t>(p.size() + 10)})
                   .Download(first);
  ASSERT_FALSE(spent);
  EXPECT_THAT(spent.error().Text(), ::testing::HasSubstr("waits for the next pass"));
  EXPECT_EQ(names(), std::set<std::string>{"a.jpg"});
  Background next = two;
  ASSERT_TRUE(WallpaperFiles(*store_, second_.Path().string(),
                             {.passBudget = static_cast<std::int64_t>(p.size() + 10)})
                  .Download(next));
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "c.jpg"}));
  EXPECT_EQ(next.Workspace->at(0).URI, "file://" + dir + "/a.jpg");
  EXPECT_EQ(next.Workspace->at(1).URI, "file://" + dir + "/a.jpg");
  EXPECT_EQ(next.Workspace->at(2).URI, "file://" + dir + "/c.jpg");
  EXPECT_EQ(ReadWhole(dir + "/c.jpg"), q);

  // Another writer's MD5 in upper case is the same picture: found, not fetched again.
  std::string upper = Md5Hex(q);
  std::ranges::transform(upper, upper.begin(), ::toupper);
  Background shouting;
  shouting.Workspace = {Picture("file:///elsewhere/c.jpg", "workspace1", upper)};
  ASSERT_TRUE(WallpaperFiles(*store_, second_.Path().string()).Download(shouting));
  EXPECT_EQ(shouting.Workspace->front().URI, "file://" + dir + "/c.jpg");
  EXPECT_EQ(names(), (std::set<std::string>{"a.jpg", "c.jpg"}));
}

// A picture whose name another file holds gets a free name of its own beside its target, in a
// subdirectory too, with a counter when that is taken as well and a stem short enough for a name;
// the next pass finds it there again.
TEST_F(WallpaperFilesTest, APictureGetsAFreeNameOfItsOwnWhereverItsTargetIs) {
  const std::string bytes = test::Png("the cloud's a.jpg");
  const std::string md5 = Md5Hex(bytes);
  const fs::path a = first_.Write("a.jpg", bytes);
  Background sent;
  sent.Workspace = {Picture(a.string(), "workspace0", "")};
  ASSERT_TRUE(WallpaperFiles(*store_, first_.Path().string()).Upload(sent, {a.string()}, {}));

  const std::string dir = CustomDir(second_.Path());
  const std::string tag = md5.substr(0, 8);
  const std::string stem(250, 's');
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/sub/a.jpg") << test::Png("another a.jpg");
  std::ofstream(dir + "/b.jpg") << test::Png("another b.jpg");
  std::ofstream(dir + "/b-" + tag + ".jpg") << test::Png("another b-tag.jpg");
  std::ofstream(dir + "/" + stem + ".jpg") << test::Png("another long one");
  const std::string shortened = std::string(255 - 13, 's') + "-" + tag + ".jpg";
  struct Case {
    std::string uri;
    std::string landed;
  };
  const Case cases[] = {
      {"file://" + dir + "/sub/a.jpg", dir + "/sub/a-" + tag + ".jpg"},
      {"file:///elsewhere/b.jpg", dir + "/b-" + tag + "-2.jpg"},
      {"file:///elsewhere/" + stem + ".jpg", dir + "/" + shortened},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      Background record;
      record.Workspace = {Picture(c.uri, "workspace0", md5)};
      auto done = WallpaperFiles(*store_, second_.Path().string()).Download(record);
      ASSERT_TRUE(done) << pass << " " << c.uri << ": " << done.error().Text();
      EXPECT_EQ(record.Workspace->front().URI, "file://" + c.landed) << pass;
      EXPECT_EQ(ReadWhole(c.landed), bytes);
    }
  }
  EXPECT_EQ(ReadWhole(dir + "/sub/a.jpg"), test::Png("another a.jpg"));
  EXPECT_EQ(ReadWhole(dir + "/b-" + tag + ".jpg"), test::Png("another b-tag.jpg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
}

// A picture the cloud's document has under its cloud name with the MD5 its file still has is not
// sent again; once the file changes it is.
TEST_F(WallpaperFilesTest, APictureTheCloudHasIsNotSentAgain) {
  const fs::path a = first_.Write("a.jpg", test::Png("once"));
  WallpaperFiles files(*store_, first_.Path().string());
  Background record;
  record.Workspace = {Picture(a.string(), "workspace0", Md5Hex(test::Png("once")))};
  ASSERT_TRUE(files.Upload(record, {a.string()}, {}));
  auto sent = store_->Latest("background/files/workspace0");
  ASSERT_TRUE(sent) << sent.error().Text();
  std::string upper = Md5Hex(test::Png("once"));
  std::ranges::transform(upper, upper.begin(), ::toupper);
  const std::vector<File> inCloud = {Picture("file:///else/a.jpg", "workspace0", upper)};
  ASSERT_TRUE(files.Upload(record, {a.string()}, inCloud));
  EXPECT_EQ(store_->Latest("background/files/workspace0"), *sent);
  // The same picture under another cloud name is another object.
  const std::vector<File> elsewhere = {Picture("file:///else/a.jpg", "workspace1", upper)};
  ASSERT_TRUE(files.Upload(record, {a.string()}, elsewhere));
  auto again = store_->Latest("background/files/workspace0");
  EXPECT_NE(again, *sent);
  first_.Write("a.jpg", test::Png("twice"));
  ASSERT_TRUE(files.Upload(record, {a.string()}, inCloud));
  EXPECT_NE(store_->Latest("background/files/workspace0"), *again);
  EXPECT_EQ(CloudPicture("workspace0"), test::Png("twice"));
}

}  // namespace
}  // namespace korvel::sync::modules

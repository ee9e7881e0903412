/*
 * Exercises StateStore first in memory only and then over a temporary directory, where each
 * document becomes a JSON file named after its key. Every test calls Load before it reads or
 * writes. The persistence test reads the directory itself and then opens a second store on it, so
 * what it checks is the files and not the memory of the store that wrote them.
 */
#include "devcloud/state_store.h"

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel::devcloud {
namespace {

using test::TempDir;

TEST(StateStoreTest, KeepsDocumentsInMemoryWithoutADirectory) {
  StateStore store;
  ASSERT_TRUE(store.Load());
  EXPECT_TRUE(store.Get("users").is_null());
  ASSERT_TRUE(store.Put("users", Json{{"alice", 1}}));
  EXPECT_EQ(store.Get("users"), (Json{{"alice", 1}}));

  ASSERT_TRUE(store.Update("users", [](Json& users) {
    users["bob"] = 2;
    return true;
  }));
  // Returning false discards the edit although Update itself succeeds, so its result does not tell
  // whether anything changed.
  ASSERT_TRUE(store.Update("users", [](Json& users) {
    users["carol"] = 3;
    return false;  // not kept
  }));
  EXPECT_EQ(store.Get("users"), (Json{{"alice", 1}, {"bob", 2}}));
}

TEST(StateStoreTest, PersistsEachDocumentAndReloadsIt) {
  TempDir dir;
  const auto stateDir = dir.Path() / "state";  // created by Load
  {
    StateStore store(stateDir);
    ASSERT_TRUE(store.Load());
    ASSERT_TRUE(store.Put("sessions", Json{{"s1", {{"user", "alice"}}}}));
    // Put replaces the document instead of merging into it: s1 is gone from the file and from the
    // reloaded store.
    ASSERT_TRUE(store.Put("sessions", Json{{"s2", {{"user", "bob"}}}}));
    ASSERT_TRUE(store.Put("machines", Json::array({"m1"})));
  }
  // Whole documents only: no temporary file is left beside them.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(stateDir)) {
    files.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no particular order, so the names are sorted before they are
  // compared.
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"machines.json", "sessions.json"}));
  EXPECT_EQ(Json::parse(test::ReadFile(stateDir / "sessions.json")),
            (Json{{"s2", {{"user", "bob"}}}}));

  StateStore reloaded(stateDir);
  ASSERT_TRUE(reloaded.Load());
  EXPECT_EQ(reloaded.Get("sessions"), (Json{{"s2", {{"user", "bob"}}}}));
  EXPECT_EQ(reloaded.Get("machines"), Json::array({"m1"}));
}

TEST(StateStoreTest, LoadSkipsLeftoversAndRefusesBrokenDocuments) {
  TempDir dir;
  dir.Write("state/users.json", R"({"alice":1})");
  dir.Write("state/users.json.Ab12Cd", R"({"half":)");  // an interrupted write
  {
    StateStore store(dir.Path() / "state");
    ASSERT_TRUE(store.Load());
    EXPECT_EQ(store.Get("users"), (Json{{"alice", 1}}));
    // Dropping only the last extension of the leftover would give this key, so it must stay
    // unknown.
    EXPECT_TRUE(store.Get("users.json").is_null());
  }
  dir.Write("state/broken.json", "{not json");
  StateStore store(dir.Path() / "state");
  const auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().Text().find("broken.json"), std::string::npos);
}

TEST(StateStoreTest, RefusesNamesThatAreNotPlainFileNames) {
  TempDir dir;
  StateStore store(dir.Path());
  ASSERT_TRUE(store.Load());
  for (const std::string& name :
       std::vector<std::string>{"", "../escape", "a/b", "a.b", ".hidden", std::string(129, 'x')}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(store.Put(name, 1));
  }
  // The store works directly in the temporary directory here, so a refused name that still wrote a
  // file would show.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path().parent_path() / "escape.json"));
}

TEST(StateStoreTest, AFailedWriteKeepsThePreviousDocument) {
  TempDir dir;
  const auto stateDir = dir.Path() / "state";
  StateStore store(stateDir);
  ASSERT_TRUE(store.Load());
  ASSERT_TRUE(store.Put("users", Json{{"alice", 1}}));
  // With its directory gone after Load, the store cannot write the next document.
  std::filesystem::remove_all(stateDir);

  EXPECT_FALSE(store.Put("users", Json{{"bob", 2}}));
  EXPECT_EQ(store.Get("users"), (Json{{"alice", 1}}));
}

}  // namespace
}  // namespace korvel::devcloud

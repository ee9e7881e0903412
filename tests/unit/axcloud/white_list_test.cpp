/*
 * Follows the application white list from server JSON to its users. ParseWhiteItems turns an array
 * into items, and FromItems indexes them twice: List goes from executable path to item, Path from
 * application ID to executable path. ToText and FromText carry both maps through text, WhiteList
 * swaps whole data sets while handing out snapshots, and GetAppidCallBackInfo reads the callback
 * declared by the entry behind an ID.
 */
#include "axcloud/white_list.h"

#include <gtest/gtest.h>

#include "axcloud/message_calls.h"

namespace korvel::axcloud {
namespace {

TEST(WhiteListTest, ServerItemsBuildBothMapsLaterItemsWin) {
  auto items = ParseWhiteItems(R"([
    {"name":"editor","appid":"a1","path":"/usr/bin/editor","lang_path":"/x.desktop",
     "msg_callback":"{}","show_switcher":true,"icon_path":"ed.png","check_shell":"echo true"},
    {"name":"viewer","appid":"a2","path":"/usr/bin/viewer"},
    {"name":"editor2","appid":"a3","path":"/usr/bin/editor","show_switcher":false},
    {"name":"nopath","appid":"a4"}
  ])");
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].CheckShell, "echo true");
  EXPECT_EQ((*items)[1].LangPath, "");  // missing members stay empty
  EXPECT_FALSE((*items)[1].ShowSwitcher);

  const WhiteListData data = WhiteListData::FromItems(*items);
  // Four items leave two entries: editor2 replaces editor under the same path, and nopath is
  // dropped.
  ASSERT_EQ(data.List.size(), 2u);
  EXPECT_EQ(data.List.at("/usr/bin/editor").Name, "editor2");
  // The ID of the replaced item stays, so looking up a1 now leads to the entry of editor2.
  EXPECT_EQ(data.Path.at("a1"), "/usr/bin/editor");
  EXPECT_EQ(data.Path.at("a3"), "/usr/bin/editor");
  EXPECT_EQ(data.Path.at("a2"), "/usr/bin/viewer");
  // An item without a path could only ever match a caller whose executable is unknown.
  EXPECT_EQ(data.List.count(""), 0u);
  EXPECT_EQ(data.Path.count("a4"), 0u);
}

TEST(WhiteListTest, MalformedServerDataIsRefused) {
  // The last case starts with a good item: one bad element refuses the whole array, with no
  // partial list.
  for (const char* data : {"", "{", R"({"path":"/x"})", R"(["x"])", R"([{"path":1}])",
                           R"([{"path":"/x","show_switcher":"yes"}])", R"([{"path":"/x"}, 3])"}) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(ParseWhiteItems(data));
  }
  // JSON null counts as an empty list, whereas empty text is an error.
  auto none = ParseWhiteItems("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(WhiteListTest, KeyringTextRoundTrips) {
  WhiteItem item{.Name = "editor",
                 .AppID = "a1",
                 .BinPath = "/usr/bin/editor",
                 .LangPath = "/x.desktop",
                 .MsgCallBack = R"({"dbus_name":"n"})",
                 .ShowSwitcher = true};
  const WhiteListData data = WhiteListData::FromItems({item});
  const std::string text = data.ToText();
  EXPECT_EQ(text.find("icon_path"), std::string::npos) << "empty icon is left out: " << text;
  auto back = WhiteListData::FromText(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, data);
  // The callback is itself JSON kept as a string, hence the escaped quotes. The exact text also
  // pins the member order and the absence of the empty check_shell.
  EXPECT_EQ(text,
            R"({"list":{"/usr/bin/editor":{"name":"editor","appid":"a1","path":"/usr/bin/editor",)"
            R"("lang_path":"/x.desktop","msg_callback":"{\"dbus_name\":\"n\"}",)"
            R"("show_switcher":true}},"path":{"a1":"/usr/bin/editor"}})");
  EXPECT_FALSE(WhiteListData::FromText("not json"));
  // Valid JSON, but a number where the path must be a string.
  EXPECT_FALSE(WhiteListData::FromText(R"({"list":{"/x":{"path":7}}})"));
}

TEST(WhiteListTest, ReplaceKeepsEarlierSnapshots) {
  WhiteList list;
  EXPECT_FALSE(list.Find("/usr/bin/editor"));
  list.Replace(WhiteListData::FromItems({{.Name = "old", .BinPath = "/usr/bin/editor"}}));
  auto before = list.Snapshot();
  list.Replace(WhiteListData::FromItems({{.Name = "new", .BinPath = "/usr/bin/viewer"}}));
  // The snapshot was taken before the second Replace and must still show the old data, while Find
  // already uses the new list.
  EXPECT_EQ(before->List.at("/usr/bin/editor").Name, "old");
  EXPECT_FALSE(list.Find("/usr/bin/editor"));
  ASSERT_TRUE(list.Find("/usr/bin/viewer"));
  EXPECT_EQ(list.Find("/usr/bin/viewer")->Name, "new");
}

// The callback an entry declares; a text nested far too deeply is refused, not written into the
// error text (which would recurse through every level).
TEST(WhiteListTest, CallbackInfoFromTheEntry) {
  // The brackets balance, so this is well-formed JSON and can be refused only for its depth.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const struct {
    const char* name;
    std::string callback;
    const char* failure;  // empty: the callback is read
  } cases[] = {
      {"complete", R"({"dbus_name":"com.n","dbus_path":"/p","dbus_method":"com.i.M"})", ""},
      {"a member missing", R"({"dbus_name":"com.n","dbus_path":"/p"})",
       R"(parse callback info:[{"dbus_name":"com.n","dbus_path":"/p"}] error)"},
      {"nested a million levels", deep, "parse callback info: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WhiteListData list = WhiteListData::FromItems(
        {{.AppID = "a1", .BinPath = "/usr/bin/a", .MsgCallBack = c.callback}});
    auto info = GetAppidCallBackInfo(list, "a1");
    if (*c.failure == '\0') {
      ASSERT_TRUE(info) << info.error().Text();
      EXPECT_EQ(info->name, "com.n");
      EXPECT_EQ(info->path, "/p");
      EXPECT_EQ(info->method, "com.i.M");
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().Text(), c.failure);
    }
  }
  // An ID that the list does not know is a failure too, not an empty callback.
  EXPECT_FALSE(GetAppidCallBackInfo(WhiteListData{}, "a1"));
}

}  // namespace
}  // namespace korvel::axcloud

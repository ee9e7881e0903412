/*
 * Drives the settings modules through the Module interface: building by name, decoding JSON,
 * encoding, comparing and three-way merging. A typical merge test decodes three documents as
 * cloud, cache and local, calls Merge on the cloud one with local first and cache second, and
 * compares what it then encodes. The cache is the baseline: a local value counts as a change when
 * it differs from the cache, and otherwise the cloud value stays. The sample documents a and b
 * from AllModuleDocs carry the checks that run over the listed modules, while tables of small
 * documents or records cover the rules of single modules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/module_docs.h"
#include "sync/module.h"
#include "sync/modules/appearance.h"
#include "sync/modules/audio.h"
#include "sync/modules/dock.h"
#include "sync/modules/network.h"
#include "sync/modules/peripherals.h"
#include "sync/storage/storage.h"

namespace korvel::sync {
namespace {

using namespace modules;

// `text` with its version member replaced.
std::string WithModuleVersion(std::string text, const std::string& from, const std::string& to) {
  // The closing quote is part of the key, so "1" cannot match inside "1.0". The text must be
  // compact, with no blank after the colon.
  const std::string key = "\"version\":\"" + from + "\"";
  // The member has to be present: with npos from find, replace throws std::out_of_range, so a
  // sample without the expected version fails the test instead of passing unchanged.
  text.replace(text.find(key), key.size(), "\"version\":\"" + to + "\"");
  return text;
}

// Builds a module by name and decodes text into it. A failed decode is recorded as a test failure
// but the module is still returned, so a null result means only that the name was unknown; callers
// assert on the pointer before using it.
std::unique_ptr<Module> DecodedModule(std::string_view name, std::string_view text) {
  auto module = NewModule(name);
  // EXPECT rather than ASSERT, because the fatal googletest macros return without a value and
  // cannot be used in a function that returns one. The explicit null check below does the
  // stopping.
  EXPECT_TRUE(module) << name;
  if (!module) return nullptr;
  auto decoded = module->Decode(text);
  EXPECT_TRUE(decoded) << name << ": " << (decoded ? "" : decoded.error().Text());
  return module;
}

TEST(SyncModules, NewModuleKnowsTheElevenModules) {
  for (const std::string_view name : kModuleNames) {
    auto module = NewModule(name);
    // Fatal, since the next two checks dereference the module.
    ASSERT_TRUE(module) << name;
    EXPECT_EQ(module->Name(), name);
    EXPECT_EQ(module->Model()->Name(), name);
  }
  EXPECT_FALSE(NewModule("wallpaperx"));
  // "dock" is a known name, so this shows that the lookup is case-sensitive.
  EXPECT_FALSE(NewModule("Dock"));
}

TEST(SyncModules, ListKeepsTheFirstRegistration) {
  DataIFCList list;
  // Kept in a variable so that the Get check below can compare pointers and tell this module from
  // a second one of the same name.
  std::shared_ptr<const Module> dock = NewModule("dock");
  EXPECT_TRUE(list.Append("dock", dock));
  EXPECT_TRUE(list.Append("power", NewModule("power")));
  // A fresh module under a taken key: Append must report false and leave both the stored pointer
  // and the number of items as they were.
  EXPECT_FALSE(list.Append("dock", NewModule("dock")));
  ASSERT_EQ(list.Items().size(), 2u);
  EXPECT_EQ(list.Get("dock"), dock);
  // Items keeps the order of registration, so "power" stays at index 1 after the refused append.
  EXPECT_EQ(list.Items()[1]->Name(), "power");
  // A name that NewModule would accept is still null here until it has been appended.
  EXPECT_EQ(list.Get("audio"), nullptr);
}

// Decoding and encoding must give back the same bytes. The samples therefore have to be written
// just as Encode writes them, with the same member order, spacing and number format; a member
// added to a module has to be added to its samples at the same place.
TEST(SyncModules, EncodeWritesMembersInTheModulesOrder) {
  for (const test::ModuleDocs& docs : test::AllModuleDocs()) {
    SCOPED_TRACE(docs.name);
    for (const std::string& text : {docs.a, docs.b}) {
      auto module = DecodedModule(docs.name, text);
      ASSERT_TRUE(module);
      EXPECT_EQ(module->Encode(), text);
    }
  }
}

// Cloud and cache both start from a and local from b, so each member in which the samples differ
// counts as a local change. The merged document must be b in everything but the version.
TEST(SyncModules, MergeTakesEveryLocalChangeAndKeepsTheCloudVersion) {
  for (const test::ModuleDocs& docs : test::AllModuleDocs()) {
    SCOPED_TRACE(docs.name);
    auto cloud = DecodedModule(docs.name, docs.a);
    auto cache = DecodedModule(docs.name, docs.a);
    auto local = DecodedModule(docs.name, docs.b);
    ASSERT_TRUE(cloud && cache && local);
    cloud->Merge(*local, *cache);
    EXPECT_EQ(cloud->Version(), "1");
    // Sample a has version "1" and b has "2". The merge keeps the cloud's "1", so the expected
    // text is b with its version set back.
    EXPECT_EQ(cloud->Encode(), WithModuleVersion(docs.b, "2", "1"));
    // The cache generated after a merge must encode like the merged cloud document; it is the
    // baseline the next merge would compare with.
    EXPECT_EQ(cloud->GenCache(*local)->Encode(), cloud->Encode());
  }
}

// The reverse of the test above: local matches the cache apart from the version, so the cloud's b
// must survive whole, its own version included.
TEST(SyncModules, MergeKeepsTheCloudWhereNothingChangedLocally) {
  for (const test::ModuleDocs& docs : test::AllModuleDocs()) {
    SCOPED_TRACE(docs.name);
    auto cloud = DecodedModule(docs.name, docs.b);
    auto cache = DecodedModule(docs.name, docs.a);
    // Version "7" occurs in neither the cloud ("2") nor the cache ("1"). A merge that treated the
    // version as an ordinary changed member would let it show in the result.
    auto local = DecodedModule(docs.name, WithModuleVersion(docs.a, "1", "7"));
    ASSERT_TRUE(cloud && cache && local);
    cloud->Merge(*local, *cache);
    EXPECT_EQ(cloud->Encode(), docs.b);
  }
}

TEST(SyncModules, OnlyNetworkIgnoresTheVersion) {
  for (const test::ModuleDocs& docs : test::AllModuleDocs()) {
    SCOPED_TRACE(docs.name);
    auto one = DecodedModule(docs.name, docs.a);
    // A second decode of the same text gives a separate object, so Equal has to compare contents
    // and not addresses.
    auto same = DecodedModule(docs.name, docs.a);
    auto other = DecodedModule(docs.name, WithModuleVersion(docs.a, "1", "9"));
    ASSERT_TRUE(one && same && other);
    EXPECT_TRUE(one->Equal(*same));
    // The two documents differ in the version alone: network must call them equal, the other
    // modules must not.
    EXPECT_EQ(one->Equal(*other), std::string_view(docs.name) == "network");
  }
}

TEST(SyncModules, EqualityOfListsMapsAndSubRecords) {
  struct Case {
    const char* module;
    const char* x;
    const char* y;
    bool equal;
  };
  // For dock, an absent list equals null but not an empty one, and the order of docked_apps
  // counts. Inside plugins the order of members does not count and 2 equals 2.0, while a null
  // plugin differs from an empty object. Network is looser: absent and empty lists are equal, null
  // contents equal empty ones, and the connections may come in a different order, even when two of
  // them share type and filename and differ just in contents.
  const Case cases[] = {
      {"dock", R"({})", R"({"docked_apps":[]})", false},
      {"dock", R"({})", R"({"docked_apps":null})", true},
      {"dock", R"({})", R"({"plugins":{}})", false},
      {"dock", R"({"plugins":{"p":null}})", R"({"plugins":{"p":{}}})", false},
      {"dock", R"({"docked_apps":["a","b"]})", R"({"docked_apps":["b","a"]})", false},
      {"dock", R"({"plugins":{"p":{"a":1,"b":[2]},"q":{}}})",
       R"({"plugins":{"q":{},"p":{"b":[2.0],"a":1}}})", true},
      {"audio", R"({})", R"({"soundeffect":{}})", false},
      {"peripherals", R"({"mouse":{"natural_scroll":false}})", R"({"mouse":{}})", true},
      {"peripherals", R"({"touchpad":null})", R"({"touchpad":{}})", false},
      {"network", R"({})", R"({"connections":[]})", true},
      {"network",
       R"({"connections":[{"type":"wifi","filename":"a","contents":"eA=="},)"
       R"({"type":"wifi","filename":"b","contents":""}]})",
       R"({"connections":[{"type":"wifi","filename":"b","contents":null},)"
       R"({"type":"wifi","filename":"a","contents":"eA=="}]})",
       true},
      {"network", R"({"connections":[{"type":"wifi","filename":"a","contents":"eA=="}]})",
       R"({"connections":[{"type":"wifi","filename":"a","contents":"eQ=="}]})", false},
      {"network", R"({"connections":[{"type":"wifi","filename":"a"}]})",
       R"({"connections":[{"type":"wired","filename":"a"}]})", false},
      {"network",
       R"({"connections":[{"type":"wifi","filename":"a","contents":"eA=="},)"
       R"({"type":"wifi","filename":"a","contents":"eQ=="}]})",
       R"({"connections":[{"type":"wifi","filename":"a","contents":"eQ=="},)"
       R"({"type":"wifi","filename":"a","contents":"eA=="}]})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.x + " vs " + c.y);
    auto x = DecodedModule(c.module, c.x);
    auto y = DecodedModule(c.module, c.y);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->Equal(*y), c.equal);
    // Equality has to hold both ways round; a comparison that walked just the left side's entries
    // could pass one direction and fail the other.
    EXPECT_EQ(y->Equal(*x), c.equal);
  }
}

// Decode tolerates gaps, and Encode then writes the module's full set of members. An absent or
// null scalar comes out as "", 0 or false, and an absent list, map or sub-record as null.
TEST(SyncModules, DecodeAcceptsAbsentNullAndUnknownMembers) {
  struct Case {
    const char* module;
    const char* document;
    const char* encoded;
  };
  // The expected texts also show values being normalised: unknown members such as "extra" are
  // dropped, a null entry in docked_apps becomes "", a null connection becomes one with three
  // empty strings, a line break after the Base64 text disappears, and font size 11 is written as
  // 11.0. The integers 4294967295 and 9223372036854775807 are the largest unsigned 32-bit and
  // signed 64-bit values and must pass unchanged.
  const Case cases[] = {
      {"launcher", R"({"fullscreen":true,"extra":{"deep":[1,{"x":null}]}})",
       R"({"version":"","display_mode":"","fullscreen":true})"},
      {"dock", R"({"icon_size":4294967295,"position":null,"docked_apps":[null,"a"]})",
       R"({"version":"","icon_size":4294967295,"window_size_efficient":0,)"
       R"("window_size_fashion":0,"display_mode":"","hide_mode":"","position":"",)"
       R"("docked_apps":["","a"],"plugins":null})"},
      {"dock", R"({"docked_apps":[],"plugins":{}})",
       R"({"version":"","icon_size":0,"window_size_efficient":0,"window_size_fashion":0,)"
       R"("display_mode":"","hide_mode":"","position":"","docked_apps":[],"plugins":{}})"},
      {"audio", R"({"soundeffect":null})", R"({"version":"","soundeffect":null})"},
      {"peripherals", R"({"mouse":{}})",
       R"({"version":"","mouse":{"natural_scroll":false},"touchpad":null})"},
      {"screensaver", R"({"battery_delay":-5,"line_power_delay":9223372036854775807})",
       R"({"version":"","battery_delay":-5,"line_power_delay":9223372036854775807,)"
       R"("lock_screen_at_awake":false,"current":""})"},
      {"network", R"({"connections":[null,{"type":"vpn","contents":"eA==\n"}]})",
       R"({"version":"","connections":[{"type":"","filename":"","contents":""},)"
       R"({"type":"vpn","filename":"","contents":"eA=="}]})"},
      {"appearance", R"({"font_size":11})",
       R"({"font_size":11.0,"gtk":"","icon":"","cursor":"","font_standard":"",)"
       R"("font_monospace":"","version":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.document);
    auto module = DecodedModule(c.module, c.document);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->Encode(), c.encoded);
  }
}

// Each refused document is decoded over a module that already holds sample a. That way a decoder
// that wrote some members before finding the fault would be caught by the final Encode check.
TEST(SyncModules, DecodeRefusesWhatDoesNotFitAndKeepsTheRecord) {
  // The 600 nested arrays sit inside a plugin, where the value may have a free shape, so the depth
  // bound and not a type check has to refuse them.
  const std::string deepPlugin =
      R"({"plugins":{"p":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}}";
  // Each value costs tens of bytes once parsed, whether the module reads it or not.
  std::string manyValues = R"({"padding":[)";
  // The loop adds kDocumentValueLimit arrays and the closing line one more, so the array's
  // elements alone exceed the bound by one.
  for (size_t i = 0; i < kDocumentValueLimit; ++i) manyValues += "[],";
  manyValues += "[]]}";
  // The document is a std::string because two of the cases are built at run time. The fault is a
  // fragment to look for, not the whole message.
  struct Case {
    const char* module;
    std::string document;
    std::string fault;
  };
  // The range cases sit right at the edges: -1 and 4294967296 lie just outside an unsigned 32-bit
  // integer, 9223372036854775808 is one past the signed 64-bit maximum. An integer member must
  // also be written as one, so 300.0 is refused although its value is whole. A number such as
  // 1e400, too large for a double, is reported as a fault of the text itself. Faults in nested
  // values name their path, for example connections[0].contents.
  const Case cases[] = {
      {"launcher", "fullscreen", "not a JSON text"},
      {"launcher", "", "not a JSON text"},
      {"launcher", R"({"fullscreen":true} {})", "not a JSON text"},
      {"launcher", "[]", "not an object"},
      {"launcher", "null", "not an object"},
      {"launcher", R"({"fullscreen":"true"})", R"(member "fullscreen": a string, not a boolean)"},
      {"appearance", R"({"font_size":"10"})", R"(member "font_size")"},
      {"appearance", R"({"version":3})", R"(member "version")"},
      {"dock", R"({"icon_size":-1})", "out of range for an unsigned 32-bit integer"},
      {"dock", R"({"icon_size":4294967296})", "out of range for an unsigned 32-bit integer"},
      {"dock", R"({"window_size_fashion":1.5})", "not an integer"},
      {"dock", R"({"docked_apps":"a"})", R"(member "docked_apps")"},
      {"dock", R"({"docked_apps":["a",1]})", R"(member "docked_apps")"},
      {"dock", R"({"plugins":[]})", R"(member "plugins")"},
      {"dock", R"({"plugins":{"p":5}})", R"(member "plugins")"},
      {"dock", deepPlugin, "nested too deeply"},
      {"dock", manyValues, "more than " + std::to_string(kDocumentValueLimit) + " values"},
      {"dock", R"({"icon_size":1e400})", "not a JSON text"},
      {"screensaver", R"({"battery_delay":300.0})", "not an integer"},
      {"screensaver", R"({"battery_delay":9223372036854775808})", "out of range"},
      {"audio", R"({"soundeffect":true})", R"(member "soundeffect")"},
      {"audio", R"({"soundeffect":{"message":1}})", R"(member "soundeffect.message")"},
      {"peripherals", R"({"touchpad":{"natural_scroll":"on"}})",
       R"(member "touchpad.natural_scroll")"},
      {"network", R"({"connections":{}})", R"(member "connections")"},
      {"network", R"({"connections":["wifi"]})", R"(member "connections[0]")"},
      {"network", R"({"connections":[{"type":"wifi","contents":"eA="}]})",
       R"(member "connections[0].contents": not standard Base64)"},
      {"network", R"({"connections":[{"filename":7}]})", R"(member "connections[0].filename")"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 80 characters, since the document with too many values would otherwise
    // flood the output of a failing run.
    SCOPED_TRACE(std::string(c.module) + " " + c.document.substr(0, 80));
    // The iterator is dereferenced without a check, so each case must name a module that
    // AllModuleDocs lists. The two calls must also refer to one lasting container, or begin and
    // end would not belong together and docs would dangle.
    const auto& docs = *std::find_if(test::AllModuleDocs().begin(), test::AllModuleDocs().end(),
                                     [&](const test::ModuleDocs& d) { return d.name == c.module; });
    auto module = DecodedModule(c.module, docs.a);
    ASSERT_TRUE(module);
    const auto decoded = module->Decode(c.document);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().Text().find(c.fault), std::string::npos) << decoded.error().Text();
    // The message must also say which module was being decoded, not only which member failed.
    EXPECT_NE(decoded.error().Text().find("decode " + std::string(c.module)), std::string::npos);
    EXPECT_EQ(module->Encode(), docs.a);
  }
}

// The bound on values leaves room far beyond any machine's settings: ten thousand connections.
TEST(SyncModules, ADocumentFarLargerThanAnyRealOneDecodes) {
  std::string document = R"({"version":"1.0","connections":[)";
  for (int i = 0; i < 10000; ++i) {
    // Up to 80 bytes per entry with its comma, so the whole document comes to a little under
    // 800,000 bytes.
    document += std::string(i == 0 ? "" : ",") + R"({"type":"wifi","filename":"net)" +
                std::to_string(i) + R"(.nmconnection","contents":"cHNrPXNlY3JldA=="})";
  }
  document += "]}";
  // Checks the premise of the test: the document has to fit the store's size limit as well, or
  // decoding it would show nothing about documents the store can hold.
  ASSERT_LT(document.size(), storage::kDocumentSizeLimit);
  auto module = NewModule("network");
  auto decoded = module->Decode(document);
  EXPECT_TRUE(decoded) << decoded.error().Text();
}

// Connection files carry Wi-Fi passwords; a refusal must not repeat any of the document.
TEST(SyncModules, NetworkDecodeFaultsQuoteNothingOfTheDocument) {
  auto module = NewModule("network");
  // The first document fails in the Base64 check and the second in the JSON parser, so both
  // sources of error text are covered.
  for (const char* document :
       {R"({"connections":[{"type":"wifi","filename":"x","contents":"cHNrPXNlY3JldA!!"}]})",
        R"({"connections":[{"type":"wifi","filename":"x","contents":"cHNrPXNlY3JldA"},])"}) {
    const auto decoded = module->Decode(document);
    ASSERT_FALSE(decoded);
    // Both contents values begin with these four characters, so an error that quoted the value
    // from its start would be found.
    EXPECT_EQ(decoded.error().Text().find("cHNr"), std::string::npos) << decoded.error().Text();
  }
}

// Sets just the two members the merge cases vary; the others keep their defaults and are the same
// on all three sides.
Dock DockWith(std::string position, std::vector<std::string> apps) {
  Dock dock;
  dock.Position = std::move(position);
  dock.DockedApps = std::move(apps);
  return dock;
}

TEST(SyncModules, DockMergeTakesOnlyWhatChangedLocally) {
  struct Case {
    const char* name;
    // The order here is cloud, cache, local, while Merge takes local before cache. All three have
    // the same type, so a swap would compile.
    Dock cloud, cache, local;
    std::string position;
    std::vector<std::string> apps;
  };
  // A list is compared and taken as a whole. With cache [a, b] and local [a, b] the cloud's [a, c]
  // stays; with local reordered to [b, a] the local list replaces it and the cloud's c is gone.
  const Case cases[] = {
      {"position moved here",
       DockWith("bottom", {"a"}),
       DockWith("bottom", {"a"}),
       DockWith("left", {"a"}),
       "left",
       {"a"}},
      {"position moved elsewhere",
       DockWith("top", {"a"}),
       DockWith("bottom", {"a"}),
       DockWith("bottom", {"a"}),
       "top",
       {"a"}},
      {"apps unchanged here",
       DockWith("bottom", {"a", "c"}),
       DockWith("bottom", {"a", "b"}),
       DockWith("bottom", {"a", "b"}),
       "bottom",
       {"a", "c"}},
      {"apps reordered here",
       DockWith("bottom", {"a", "c"}),
       DockWith("bottom", {"a", "b"}),
       DockWith("bottom", {"b", "a"}),
       "bottom",
       {"b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy of the const case, because Merge changes the module it is called on.
    DockModule cloud(c.cloud);
    cloud.Merge(DockModule(c.local), DockModule(c.cache));
    EXPECT_EQ(cloud.record.Position, c.position);
    EXPECT_EQ(cloud.record.DockedApps, c.apps);
  }
}

TEST(SyncModules, AppearanceMergeLeavesAnUnchangedFontSize) {
  const auto withFontSize = [](double size) {
    Appearance record;
    record.FontSize = size;
    return AppearanceModule(record);
  };
  AppearanceModule cloud = withFontSize(12);
  // Local equals the cache at 10.5, so the cloud's 12 stays although it differs from both.
  cloud.Merge(withFontSize(10.5), withFontSize(10.5));
  EXPECT_EQ(cloud.record.FontSize, 12);
  // Merges into the same module again: 11 now differs from the cached 10.5 and replaces the 12.
  cloud.Merge(withFontSize(11), withFontSize(10.5));
  EXPECT_EQ(cloud.record.FontSize, 11);
}

// Connections written as type/filename[contents].
Network NetworkOf(std::vector<Connection> connections) {
  Network network;
  // Sets the list even when the vector is empty. NetworkOf({}) therefore has an empty list,
  // whereas a plain Network{} has none, and the cases below rely on the difference.
  network.Connections = ConnectionList{std::move(connections)};
  return network;
}
Connection Wifi(std::string filename, std::string contents = "") {
  return {"wifi", std::move(filename), std::move(contents)};
}

// Connections are merged one by one, matched by type and filename together. Survivors keep the
// cloud's order and local additions go to the end.
TEST(SyncModules, NetworkMergeConnectionByConnection) {
  struct Case {
    const char* name;
    // The order here is cloud, local, cache, which differs from the dock cases above.
    Network cloud, local, cache;
    std::vector<Connection> merged;
  };
  // In the first case a is the same in local and cache, so the cloud's y stays; c is cached but
  // gone locally, so it is removed; d is known to the cloud alone and stays; b is new here and is
  // appended, giving a, d, b. In the second, a went from x to z locally, so z replaces the cloud's
  // y in its old place.
  const Case cases[] = {
      {"added here, deleted here, unchanged here",
       NetworkOf({Wifi("a", "y"), Wifi("c"), Wifi("d")}),
       NetworkOf({Wifi("a", "x"), Wifi("b")}),
       NetworkOf({Wifi("a", "x"), Wifi("c")}),
       {Wifi("a", "y"), Wifi("d"), Wifi("b")}},
      {"edited here",
       NetworkOf({Wifi("a", "y"), Wifi("d")}),
       NetworkOf({Wifi("a", "z")}),
       NetworkOf({Wifi("a", "x")}),
       {Wifi("a", "z"), Wifi("d")}},
      {"every copy of a deleted pair goes",
       NetworkOf({Wifi("a"), Wifi("d"), Wifi("a", "2")}),
       NetworkOf({}),
       NetworkOf({Wifi("a")}),
       {Wifi("d")}},
      {"type is part of the pair",
       NetworkOf({{"vpn", "a", "v"}}),
       NetworkOf({Wifi("a", "w")}),
       NetworkOf({}),
       {{"vpn", "a", "v"}, Wifi("a", "w")}},
      {"cloud without a list", Network{}, NetworkOf({Wifi("a")}), Network{}, {Wifi("a")}},
      {"a repeated pair unchanged here",
       NetworkOf({Wifi("a", "x"), Wifi("a", "y")}),
       NetworkOf({Wifi("a", "x"), Wifi("a", "y")}),
       NetworkOf({Wifi("a", "x"), Wifi("a", "y")}),
       {Wifi("a", "x"), Wifi("a", "y")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkModule cloud(c.cloud);
    cloud.Merge(NetworkModule(c.local), NetworkModule(c.cache));
    // The cloud may start without a list, and the merge must then have created one before Items is
    // read.
    ASSERT_TRUE(cloud.record.Connections);
    // Compares the vectors directly, so order counts here, unlike in the module's Equal.
    EXPECT_EQ(cloud.record.Connections->Items, c.merged);
  }
}

TEST(SyncModules, MissingConnectionsAreAddedToACloudDocument) {
  Network cloud = NetworkOf({Wifi("a", "cloud")});
  // Returns true because b was added. For a, which both sides have, the cloud's contents win over
  // the local ones.
  EXPECT_TRUE(AddMissingConnections(cloud, NetworkOf({Wifi("a", "local"), Wifi("b")})));
  EXPECT_EQ(cloud.Connections->Items, (std::vector{Wifi("a", "cloud"), Wifi("b")}));
  // A pair that is already present is no addition even with other contents, so the result is
  // false.
  EXPECT_FALSE(AddMissingConnections(cloud, NetworkOf({Wifi("b", "other")})));

  Network empty;
  EXPECT_TRUE(AddMissingConnections(empty, NetworkOf({Wifi("a"), Wifi("b")})));
  EXPECT_EQ(empty.Connections->Items, (std::vector{Wifi("a"), Wifi("b")}));
  Network stillEmpty;
  // With nothing to add the answer is false even if the cloud had no list to begin with.
  EXPECT_FALSE(AddMissingConnections(stillEmpty, NetworkOf({})));
}

// A document without one of the sub-records must still merge; see MergeSubRecord.
TEST(SyncModules, SubRecordsMergeFieldByFieldOrAsAWhole) {
  struct Case {
    const char* module;
    const char* cloud;
    const char* local;
    const char* cache;
    const char* merged;
  };
  // With the sub-record on all three sides, each field is merged alone: mouse went from true to
  // false locally and is taken, touchpad did not change and keeps the cloud's true. If the cloud
  // lacks mouse, the changed local one is taken whole; if the cache or local lacks it, the cloud's
  // stays. In the audio case trash_empty is absent from the cache and so counts as false there,
  // which makes the local true a change.
  const Case cases[] = {
      {"peripherals",
       R"({"version":"c","mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":false}})",
       R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})",
       R"({"version":"c","mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":true}})"},
      {"peripherals", R"({"version":"c","touchpad":{"natural_scroll":true}})",
       R"({"mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":false}})",
       R"({"mouse":{"natural_scroll":false},"touchpad":{"natural_scroll":false}})",
       R"({"version":"c","mouse":{"natural_scroll":true},"touchpad":{"natural_scroll":true}})"},
      {"peripherals", R"({"version":"c","mouse":{"natural_scroll":false}})",
       R"({"mouse":{"natural_scroll":true}})", R"({})",
       R"({"version":"c","mouse":{"natural_scroll":false},"touchpad":null})"},
      {"peripherals", R"({"version":"c","mouse":{"natural_scroll":true}})", R"({})",
       R"({"mouse":{"natural_scroll":false}})",
       R"({"version":"c","mouse":{"natural_scroll":true},"touchpad":null})"},
      {"audio", R"({"version":"c","soundeffect":{"enabled":true,"message":true}})",
       R"({"soundeffect":{"enabled":false,"message":false,"trash_empty":true}})",
       R"({"soundeffect":{"enabled":true,"message":false}})",
       R"({"version":"c","soundeffect":{"enabled":false,"audio_volume_change":false,)"
       R"("camera_shutter":false,"complete_copy":false,"complete_print":false,)"
       R"("desktop_login":false,"desktop_logout":false,"device_added":false,)"
       R"("device_removed":false,"dialog_error_critical":false,"dialog_error":false,)"
       R"("dialog_error_serious":false,"message":true,"power_plug":false,"power_unplug":false,)"
       R"("power_unplug_battery_low":false,"screen_capture_complete":false,)"
       R"("screen_capture":false,"suspend_resume":false,"system_shutdown":false,)"
       R"("trash_empty":true,"x_korvel_app_sent_to_desktop":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.cloud + " " + c.local + " " + c.cache);
    auto cloud = DecodedModule(c.module, c.cloud);
    auto local = DecodedModule(c.module, c.local);
    auto cache = DecodedModule(c.module, c.cache);
    ASSERT_TRUE(cloud && local && cache);
    cloud->Merge(*local, *cache);
    // The version "c" appears in the cloud documents alone, so finding it in the result confirms
    // that the cloud's version stays through these merges too.
    EXPECT_EQ(cloud->Encode(), c.merged);
  }
}

}  // namespace
}  // namespace korvel::sync

// SPDX-License-Identifier: GPL-3.0-or-later
// The strict form that the sync tests' settings owners hold received documents against: it must
// refuse what the engine's lenient decoding lets through, or those tests could not notice a
// write-back that drops, adds or retypes a member.
#include "support/strict_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/module_docs.h"
#include "sync/module.h"

namespace korvel::test {
namespace {

using Json = nlohmann::json;

TEST(StrictFormTest, TakesTheReferenceDocumentsAndRefusesEveryOtherShape) {
  for (const ModuleDocs& docs : AllModuleDocs()) {
    EXPECT_EQ(StrictFormFault(docs.name, docs.a), std::nullopt) << docs.name;
    EXPECT_EQ(StrictFormFault(docs.name, docs.b), std::nullopt) << docs.name;
  }
  struct Case {
    const char* module;
    std::function<void(Json&)> change;
    // The fault, empty when the document still has the form.
    std::string fault;
    // Whether the engine's own decoding takes the document all the same.
    bool engineTakes = false;
  };
  const std::vector<Case> cases = {
      {"audio", [](Json& d) { d["extra"] = true; }, "unknown member /extra", true},
      {"dock", [](Json& d) { d.erase("position"); }, "missing member /position", true},
      {"launcher", [](Json& d) { d["version"] = 1; }, "member /version is a number, not a string"},
      {"audio", [](Json& d) { d["soundeffect"]["enabled"] = "yes"; },
       "member /soundeffect/enabled is a string, not a boolean"},
      {"audio", [](Json& d) { d["soundeffect"] = nullptr; },
       "member /soundeffect is null, not an object", true},
      {"peripherals", [](Json& d) { d["mouse"]["speed"] = 3; }, "unknown member /mouse/speed",
       true},
      {"peripherals", [](Json& d) { d["touchpad"].erase("natural_scroll"); },
       "missing member /touchpad/natural_scroll", true},
      {"dock", [](Json& d) { d["icon_size"] = 48.5; },
       "member /icon_size is a fractional number, not an integer"},
      {"screensaver", [](Json& d) { d["line_power_delay"] = -5; }, ""},
      {"appearance", [](Json& d) { d["font_size"] = 11; }, ""},
      {"dock", [](Json& d) { d["docked_apps"].push_back(3); },
       "member /docked_apps/2 is a number, not a string"},
      {"dock", [](Json& d) { d["docked_apps"] = Json::array(); }, ""},
      {"network", [](Json& d) { d["connections"][1].erase("contents"); },
       "missing member /connections/1/contents", true},
      {"network", [](Json& d) { d["connections"] = nullptr; },
       "member /connections is null, not an array", true},
      {"dock",
       [](Json& d) {
         d["plugins"] = {{"any", {{"thing", Json::array({1, "x"})}}}};
       },
       ""},
      {"dock", [](Json& d) { d["plugins"] = Json::array(); },
       "member /plugins is an array, not an object"},
  };
  for (const Case& c : cases) {
    Json document = Json::parse(ModuleDocsOf(c.module).a);
    c.change(document);
    const auto fault = StrictFormFault(c.module, document.dump());
    EXPECT_EQ(fault.value_or(""), c.fault) << c.module << " " << document.dump();
    if (c.engineTakes) {
      EXPECT_TRUE(sync::NewModule(c.module)->Decode(document.dump())) << c.fault;
    }
  }
  EXPECT_EQ(StrictFormFault("power", "[1]"), "member / is an array, not an object");
  EXPECT_FALSE(HasStrictForm("background"));
}

}  // namespace
}  // namespace korvel::test

// The property machinery without a bus: option strings, the refusals of Get, Set and SetBatch
// with their standard error names, writes handed to a Changer, and introspection.
#include "helper/property.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::helper {
namespace {

using ::testing::HasSubstr;

// The starting values are opposite to the ones the refused writes send: constFlag is false and
// receives true, writableConst is true and receives false. A refused write that was stored anyway
// would therefore show.
struct Record {
  bool constFlag = false;
  bool writableConst = true;
  std::string name = "first";
  std::int32_t level = 1;
  std::int64_t hidden = 7;
  std::int64_t untagged = 8;

  // Members are handed out by address, so a write through the property set lands in this very
  // object. The record has to outlive the set made from it.
  std::vector<PropMember> DBusMembers() {
    return {Member("ConstFlag", &constFlag, "const"),
            Member("WritableConst", &writableConst, "writeable,const"),
            Member("name", &name, "writeable,emit,name:Name"),
            Member("Level", &level, "invalidates,writeable"),
            Member("Hidden", &hidden, "-"),
            Member("Untagged", &untagged)};
  }
};

// Its one member is tagged "-", which leaves the type with nothing to publish. NewProperty and
// MultiProp::Add both refuse it with "result is empty".
struct Unpublished {
  int value = 0;
  std::vector<PropMember> DBusMembers() { return {Member("Value", &value, "-")}; }
};

// Deriving from Changer redirects writes: Set and SetBatch call Change and leave the members
// alone. Reads still come from the members.
struct ChangingRecord : Changer {
  std::string name = "kept";
  // names and values hold the arguments of the latest Change call; the next call overwrites them,
  // so a test must look at them before writing again.
  std::vector<std::string> names;
  dbus::VariantMap values;
  // Nullopt accepts the write. An error placed here is returned from Change and becomes the reply
  // of Set or SetBatch.
  std::optional<DBusError> answer;

  std::vector<PropMember> DBusMembers() {
    // Two properties share one string, which gives a batch two valid names without a second field.
    return {Member("Name", &name, "writeable"), Member("Other", &name, "writeable,name:Other")};
  }
  // Deliberately leaves name alone: if it ever differs from "kept" after a write, the set stored
  // the value itself.
  std::optional<DBusError> Change(const std::vector<std::string>& n,
                                  const dbus::VariantMap& v) override {
    names = n;
    values = v;
    return answer;
  }
};

// Falls back to a fixed text when the error has no D-Bus form, so a comparison fails with a
// readable difference instead of dereferencing an empty result.
std::string ErrorName(const dbus::MethodError& error) {
  return error.AsDBusError() ? error.AsDBusError()->name : "(plain error)";
}

// Options are compared exactly, so "Writeable", "Name:Other" and "emit " with its trailing space
// have no effect. The first of two names wins, and so does the first of two emit types:
// "invalidates,emit" gives Invalidates. Const takes away write access even next to "writeable".
TEST(PropertyOptions, RulesOfTheOptionString) {
  struct Case {
    // Nullopt is a member declared without an option string; it stays unpublished, just like "-".
    std::optional<std::string> options;
    bool published;
    std::string name;
    bool writable;
    EmitType emit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "", false, EmitType::False},
      {"-", false, "", false, EmitType::False},
      {"", true, "Member", false, EmitType::False},
      {"writeable", true, "Member", true, EmitType::False},
      {"Writeable", true, "Member", false, EmitType::False},
      {"emit", true, "Member", false, EmitType::True},
      {"emittrue", true, "Member", false, EmitType::True},
      {"emitconst", true, "Member", false, EmitType::Const},
      {"emitinvalidates,const", true, "Member", false, EmitType::Invalidates},
      {"invalidates,emit", true, "Member", false, EmitType::Invalidates},
      {"const,writeable", true, "Member", false, EmitType::Const},
      {"writeable,emit,name:Other", true, "Other", true, EmitType::True},
      {"name:First,name:Second", true, "First", false, EmitType::False},
      {"Name:Other,emit ", true, "Member", false, EmitType::False},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.value_or("(none)"));
    const PropOptions parsed = ParseOptions("Member", c.options);
    EXPECT_EQ(parsed.published, c.published);
    // For an unpublished member the other columns of the table are fillers, so they are not
    // compared.
    if (!c.published) continue;
    EXPECT_EQ(parsed.name, c.name);
    EXPECT_EQ(parsed.writable, c.writable);
    EXPECT_EQ(parsed.emit, c.emit);
  }
}

// NewProperty takes an object or a pointer to one. It refuses a non-struct and a null pointer with
// the same text, and a struct without published members with a different one.
TEST(PropertySet, RefusesWhatCannotBeExported) {
  auto notRecord = NewProperty(42);
  ASSERT_FALSE(notRecord.has_value());
  EXPECT_EQ(notRecord.error().Text(), "interface is not struct");

  // The pointer has the right type and is merely null, so this refusal depends on the value and
  // not on the type.
  Record* none = nullptr;
  auto nullRecord = NewProperty(none);
  ASSERT_FALSE(nullRecord.has_value());
  EXPECT_EQ(nullRecord.error().Text(), "interface is not struct");

  Unpublished unpublished;
  auto empty = NewProperty(unpublished);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "result is empty");

  Record record;
  EXPECT_TRUE(NewProperty(&record).has_value());
}

TEST(PropertySet, PublishesOnlyTaggedMembersUnderTheirNames) {
  Record record;
  auto set = NewProperty(record);
  ASSERT_TRUE(set.has_value());
  // A single set does not look at the interface name, so an arbitrary one works; choosing by
  // interface is left to MultiProp.
  auto all = (*set)->GetAll("any.interface");
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : *all) names.push_back(name);
  // ElementsAre also fixes the order: the result is sorted by published name, while DBusMembers
  // lists WritableConst second and Level fourth.
  EXPECT_THAT(names, ::testing::ElementsAre("ConstFlag", "Level", "Name", "WritableConst"));
  EXPECT_EQ(all->at("Name"), dbus::ToVariant(std::string("first")));

  // A hidden member gives the same error as one that does not exist, so the reply does not tell a
  // caller that it is there.
  auto hidden = (*set)->Get("", "Hidden");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(ErrorName(hidden.error()), kErrPropertyNotFound);
  EXPECT_FALSE((*set)->Get("", "name").has_value()) << "the member name is replaced by name:";
}

// The reply depends on what fails first: an unknown name, then a property that is not writable,
// then a value of the wrong type. ConstFlag gets a proper boolean and is still read-only, and
// Level does not accept the string "5" as a number.
TEST(PropertySet, SetRefusalsLeaveMembersUnchanged) {
  Record record;
  auto set = *NewProperty(record);
  struct Case {
    std::string name;
    dbus::Variant value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Missing", dbus::ToVariant(true), kErrPropertyNotFound},
      {"ConstFlag", dbus::ToVariant(true), kErrReadOnly},
      {"WritableConst", dbus::ToVariant(false), kErrReadOnly},
      {"Name", dbus::ToVariant(std::int32_t{5}), kErrInvalidArg},
      {"Level", dbus::ToVariant(std::string("5")), kErrInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = set->Set("", c.name, c.value);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(ErrorName(reply.error()), c.error);
  }
  // Checked after the whole table has run, so a value stored by any of the refused writes would
  // show up here.
  EXPECT_FALSE(record.constFlag);
  EXPECT_TRUE(record.writableConst);
  EXPECT_EQ(record.name, "first");
  EXPECT_EQ(record.level, 1);

  // The set stays usable after refusals, and an accepted write is visible both in the record and
  // through Get.
  ASSERT_TRUE(set->Set("", "Name", dbus::ToVariant(std::string("second"))).has_value());
  EXPECT_EQ(record.name, "second");
  EXPECT_EQ(*set->Get("", "Name"), dbus::ToVariant(std::string("second")));
}

TEST(PropertySet, SetBatchStoresAllOrNothing) {
  Record record;
  auto set = *NewProperty(record);

  // The second value does not convert: the first is not stored either.
  auto bad = set->SetBatch("", {"Name", "Level"},
                           {{"Name", dbus::ToVariant(std::string("second"))},
                            {"Level", dbus::ToVariant(std::string("x"))}});
  // Name comes first and its value is fine, yet it keeps "first". All values must therefore be
  // converted before the first one is stored; converting and storing in a single pass would break
  // this.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrorName(bad.error()), kErrInvalidArg);
  EXPECT_EQ(record.name, "first");

  // Names are checked before any value: the first failing name decides the reply.
  auto readOnly = set->SetBatch("", {"Name", "ConstFlag", "Missing"},
                                {{"Name", dbus::ToVariant(std::string("second"))}});
  // ConstFlag is refused as read-only although it also lacks a value, and Missing, which stands
  // after it, does not get to decide the reply.
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(ErrorName(readOnly.error()), kErrReadOnly);

  // A listed name without a value is an invalid argument; it is not skipped.
  auto noValue = set->SetBatch("", {"Name"}, {});
  ASSERT_FALSE(noValue.has_value());
  EXPECT_EQ(ErrorName(noValue.error()), kErrInvalidArg);

  // No names: every key of the values.
  ASSERT_TRUE(set->SetBatch("", {},
                            {{"Name", dbus::ToVariant(std::string("second"))},
                             {"Level", dbus::ToVariant(std::int32_t{9})}})
                  .has_value());
  EXPECT_EQ(record.name, "second");
  EXPECT_EQ(record.level, 9);
}

TEST(PropertySet, WritesGoToTheChanger) {
  ChangingRecord record;
  auto set = *NewProperty(record);
  ASSERT_TRUE(set->Set("", "Name", dbus::ToVariant(std::string("new"))).has_value());
  // The write succeeded, but the member is unchanged: storing the value is the job of Change.
  EXPECT_EQ(record.name, "kept");
  EXPECT_THAT(record.names, ::testing::ElementsAre("Name"));
  EXPECT_EQ(record.values.size(), 1u);
  EXPECT_EQ(record.values.at("Name"), dbus::ToVariant(std::string("new")));

  // From here on Change refuses, and its error has to reach the caller with the name unaltered.
  record.answer = DBusError{"com.example.Refused", "not now"};
  auto refused =
      set->SetBatch("", {}, {{"Other", dbus::ToVariant(1)}, {"Name", dbus::ToVariant(2)}});
  // Both values are integers for string properties, yet the reply is the Changer's own error.
  // Values are thus passed on without a type refusal, and a Changer has to check them itself.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrorName(refused.error()), "com.example.Refused");
  // With no names given, the keys of the values are used in map order, so Name precedes Other
  // although it was written second.
  EXPECT_THAT(record.names, ::testing::ElementsAre("Name", "Other"));
}

// The trigger runs before a single property is read. GetAll skips it, and a Get for an unknown
// name fails without reaching it, so one entry remains after three calls.
TEST(PropertySet, GetTriggerRunsForGetOnly) {
  Record record;
  auto set = *NewProperty(record);
  std::vector<std::string> triggered;
  // The callback holds a reference to triggered, which must stay alive as long as the set may call
  // it.
  set->SetGetTrigger([&](const std::string& name) -> Status {
    triggered.push_back(name);
    return Fail("trigger failed");
  });
  // A failing trigger is only logged.
  EXPECT_EQ(*set->Get("", "Level"), dbus::ToVariant(std::int32_t{1}));
  ASSERT_TRUE(set->GetAll("").has_value());
  EXPECT_FALSE(set->Get("", "Missing").has_value());
  EXPECT_THAT(triggered, ::testing::ElementsAre("Level"));
}

// Emit needs at least one name, and a value for each name. Two names with one value are an invalid
// argument, while one name with no value, or with a value filed under another key, is reported as
// property not found.
TEST(PropertySet, EmitChecksItsArguments) {
  Record record;
  auto set = *NewProperty(record);
  struct Case {
    std::vector<std::string> names;
    dbus::VariantMap values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {}, kErrInvalidArg},
      {{"Name", "Level"}, {{"Name", dbus::ToVariant(std::string("x"))}}, kErrInvalidArg},
      {{"Hidden"}, {{"Hidden", dbus::ToVariant(std::int64_t{1})}}, kErrPropertyNotFound},
      {{"Name"}, {{"Level", dbus::ToVariant(std::int32_t{1})}}, kErrPropertyNotFound},
      {{"Name"}, {}, kErrPropertyNotFound},
  };
  for (const Case& c : cases) {
    auto reply = set->Emit("x", c.names, c.values);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(ErrorName(reply.error()), c.error);
  }
  // Well-formed, but the set is not exported: the send fails.
  auto unsent = set->Emit("x", {"Name"}, {{"Name", dbus::ToVariant(std::string("x"))}});
  // The different error name shows that the arguments passed the checks and that the sending
  // failed.
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(ErrorName(unsent.error()), "org.freedesktop.DBus.Error.Failed");
}

// Each expected text spans the property tag and the annotation after it, so the line break and the
// indentation of the output are part of what is compared.
TEST(PropertySet, IntrospectionGivesAccessAndEmitType) {
  Record record;
  auto set = *NewProperty(record);
  auto xml = set->Introspection();
  ASSERT_TRUE(xml.has_value());
  const std::string annotation = "org.freedesktop.DBus.Property.EmitsChangedSignal";
  EXPECT_THAT(*xml, HasSubstr("<property name=\"ConstFlag\" type=\"b\" access=\"read\">\n"
                              "      <annotation name=\"" +
                              annotation + "\" value=\"const\"/>"));
  // Tagged "writeable,const", yet announced as read-only, in line with the refusal that Set gives
  // for it.
  EXPECT_THAT(*xml, HasSubstr("<property name=\"WritableConst\" type=\"b\" access=\"read\">"));
  EXPECT_THAT(*xml, HasSubstr("<property name=\"Name\" type=\"s\" access=\"readwrite\">\n"
                              "      <annotation name=\"" +
                              annotation + "\" value=\"true\"/>"));
  EXPECT_THAT(*xml, HasSubstr("<property name=\"Level\" type=\"i\" access=\"readwrite\">\n"
                              "      <annotation name=\"" +
                              annotation + "\" value=\"invalidates\"/>"));
  EXPECT_THAT(*xml, ::testing::Not(HasSubstr("Hidden")));
  EXPECT_THAT(*xml, ::testing::Not(HasSubstr("Untagged")));

  const std::string iface = set->Interface();
  EXPECT_THAT(iface, HasSubstr("<interface name=\"org.freedesktop.DBus.Properties\">"));
  for (const char* method : {"Get", "GetAll", "Set", "SetBatch"}) {
    EXPECT_THAT(iface, HasSubstr(std::string("<method name=\"") + method + "\">"));
  }
  EXPECT_THAT(iface, HasSubstr("<arg name=\"changed_properties\" type=\"a{sv}\""));
  // The cast makes a value that the enum does not name; EmitTypeText must answer with an error and
  // not with some text.
  EXPECT_EQ(EmitTypeText(static_cast<EmitType>(7)).error().Text(), "invalid value for EmitType");
}

// MultiProp keeps one set per interface name and forwards each call to it. An unknown interface is
// refused in all four calls before the property name or the value matters.
TEST(MultiPropSet, RoutesByInterface) {
  Record first;
  ChangingRecord second;
  MultiProp props;
  ASSERT_TRUE(props.Add("com.example.First", first).has_value());
  ASSERT_TRUE(props.Add("com.example.Second", second).has_value());
  Unpublished unpublished;
  // A refused Add files nothing, which is why the loop below finds com.example.Third unknown.
  EXPECT_EQ(props.Add("com.example.Third", unpublished).error().Text(), "result is empty");

  EXPECT_EQ(*props.Get("com.example.First", "Name"), dbus::ToVariant(std::string("first")));
  EXPECT_EQ(*props.Get("com.example.Second", "Name"), dbus::ToVariant(std::string("kept")));
  for (const char* iface : {"com.example.Third", ""}) {
    auto unknown = props.Get(iface, "Name");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(ErrorName(unknown.error()), kErrUnknownInterface);
    EXPECT_EQ(ErrorName(props.GetAll(iface).error()), kErrUnknownInterface);
    EXPECT_EQ(ErrorName(props.Set(iface, "Name", dbus::ToVariant(1)).error()),
              kErrUnknownInterface);
    EXPECT_EQ(ErrorName(props.SetBatch(iface, {}, {}).error()), kErrUnknownInterface);
  }
  // The write reaches the record filed under that interface, through the same checks as in a
  // single set.
  ASSERT_TRUE(props.Set("com.example.First", "Level", dbus::ToVariant(std::int32_t{3})));
  EXPECT_EQ(first.level, 3);

  // Adding again replaces the set filed under the interface.
  Record replacement;
  // A different name makes it visible which of the two records answers after the second Add.
  replacement.name = "replacement";
  ASSERT_TRUE(props.Add("com.example.First", replacement).has_value());
  EXPECT_EQ(*props.Get("com.example.First", "Name"), dbus::ToVariant(std::string("replacement")));
}

}  // namespace
}  // namespace korvel::helper

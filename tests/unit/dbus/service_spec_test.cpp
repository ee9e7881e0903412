/*
 * Checks that a D-Bus method's signatures, argument decoding and reply encoding follow from the
 * C++ type of its handler. The first test compares derived signature strings, the second calls
 * `invoke` with hand-built argument tuples, and the third gives the generated introspection XML to
 * GLib's parser and reads properties through their getters. The specs are used as plain values,
 * without a bus connection.
 */
#include "dbus/service_spec.h"

#include <gtest/gtest.h>

#include "dbus/gobject_ptr.h"

namespace korvel::dbus {
namespace {

// A leading Sender, by value or by reference, stays out of the `in` signature and sets
// `withSender` instead. A std::tuple reply is flattened into several out arguments: tuple<int64_t,
// string> gives "xs", not "(xs)".
TEST(ServiceSpecTest, SignaturesComeFromTheHandler) {
  struct Case {
    MethodSpec spec;
    const char* in;
    const char* out;
    bool withSender;
  };
  const Case cases[] = {
      {Method("A", []() -> Reply<> { return {}; }), "", "", false},
      {Method("B", [](const std::string&, std::int32_t) -> Reply<bool> { return true; }), "si", "b",
       false},
      {Method("C", [](const Sender&, std::vector<std::string>) -> Reply<VariantMap> { return {}; }),
       "as", "a{sv}", true},
      {Method("D",
              [](Sender, const VariantMap&) -> Reply<std::tuple<std::int64_t, std::string>> {
                return {};
              }),
       "a{sv}", "xs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.name);
    EXPECT_EQ(c.spec.in, c.in);
    EXPECT_EQ(c.spec.out, c.out);
    EXPECT_EQ(c.spec.withSender, c.withSender);
  }
}

TEST(ServiceSpecTest, InvokeDecodesArgumentsAndEncodesReplies) {
  std::string seenSender;
  MethodSpec spec = Method(
      "Join", [&](const Sender& s, const std::string& a, std::int32_t n) -> Reply<std::string> {
        seenSender = s.name;
        if (n < 0) return Fail("negative");
        return a + std::to_string(n);
      });
  // The first member is the caller's bus name, handed to the Sender parameter; the tuple holds the
  // remaining arguments. "x" and 3 give "x3", which comes back in a one-element tuple.
  auto ok = spec.invoke({":1.7", MakeTuple(std::string("x"), 3)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, MakeTuple(std::string("x3")));
  EXPECT_EQ(seenSender, ":1.7");

  auto failed = spec.invoke({":1.7", MakeTuple(std::string("x"), -1)});
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().AsError(), nullptr);
  EXPECT_EQ(failed.error().AsError()->Text(), "negative");

  struct Svc {
    Reply<> Reset(std::int32_t n) {
      value = n;
      return {};
    }
    std::int32_t value = 0;
  } svc;
  // The member is bound to `svc` itself, not to a copy, as the 9 read back from it below shows.
  MethodSpec member = Method("Reset", &svc, &Svc::Reset);
  EXPECT_EQ(member.in, "i");
  EXPECT_EQ(member.invoke({"", MakeTuple(9)}), MakeTuple());
  EXPECT_EQ(svc.value, 9);
}

TEST(ServiceSpecTest, IntrospectionParsesAndEscapes) {
  std::string live = "v";
  ServiceSpec spec{
      .methods = {Method("M", [](const std::string&) -> Reply<std::int32_t> { return 1; })},
      .properties = {Property("P", &live),
                     PropertyFrom<std::int64_t>("Q", [] { return std::int64_t{5}; })},
      .signals = {Signal("S", {{"a&b", "as"}})},
  };
  // The "&" in the argument name must be escaped in the XML; written raw, it would make the
  // document malformed and the parse below would return null.
  const std::string xml = IntrospectionXml("com.korvel.x", "com.korvel.x.I", spec);
  GErrorPtr err;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), OutPtr(err));
  ASSERT_NE(node, nullptr) << err->message << "\n" << xml;
  GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, "com.korvel.x.I");
  ASSERT_NE(iface, nullptr);
  EXPECT_STREQ(iface->signals[0]->args[0]->name, "a&b");
  EXPECT_STREQ(iface->properties[1]->signature, "x");
  EXPECT_EQ(spec.properties[1].get(), ToVariant<std::int64_t>(5));
  EXPECT_EQ(spec.properties[0].get(), ToVariant(std::string("v")));
  // `iface` is borrowed from `node`, so the node is released after the last look at it.
  g_dbus_node_info_unref(node);
}

}  // namespace
}  // namespace korvel::dbus

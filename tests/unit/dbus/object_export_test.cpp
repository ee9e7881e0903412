// Interfaces exported one by one: an object's own Properties and Introspectable take precedence
// over GDBus's built-in handling, every call runs on a worker (so calls overlap and never hold the
// bus thread), errors are named as the frame names them, and unexporting waits for running calls.
#include "dbus/object_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "dbus/bus_thread.h"
#include "unit/dbus/bus_fixture.h"

namespace korvel::dbus {
namespace {

using namespace std::chrono_literals;

class ObjectExportTest : public BusSuite<ObjectExportTest> {
 protected:
  // The base prepares the bus. A fatal failure there ends just the base's SetUp, so it has to be
  // checked here before connections are opened.
  void SetUp() override {
    BusSuite::SetUp();
    if (HasFatalFailure()) return;
    service_ = Peer();
    client_ = Peer();
  }
  // The object is addressed by the unique name of its connection, so these tests need no
  // well-known name for it.
  ObjectRef Target(const std::string& interface) const {
    return {service_.UniqueName(), "/com/korvel/test/Object", interface};
  }

  Connection service_;
  Connection client_;
};

TEST_F(ObjectExportTest, OwnPropertiesInterfaceAnswersFromWorkersConcurrently) {
  // Opens when two handlers have arrived. If calls ran one after another, the first would wait
  // here for a second that cannot start.
  std::latch bothRunning(2);
  std::atomic<bool> onBusThread{false};
  std::vector<MethodSpec> methods;
  methods.push_back(
      Method("Get", [&](const std::string& iface, const std::string& name) -> Reply<Variant> {
        onBusThread = onBusThread || BusThread::Instance().OnBusThread();
        // Neither call can finish until both have started.
        bothRunning.arrive_and_wait();
        return ToVariant(iface + "/" + name);
      }));
  methods.push_back(Method("SetBatch",
                           [](const std::string&, const std::vector<std::string>&,
                              const VariantMap&) -> Reply<> { return Fail("refused"); }));
  // The returned handle keeps the interface exported, so it has to stay alive while the calls
  // below are made.
  auto exported = InterfaceExport::Export(service_, "/com/korvel/test/Object",
                                          "org.freedesktop.DBus.Properties", std::move(methods));
  ASSERT_TRUE(exported.has_value()) << exported.error().Text();

  const ObjectRef props = Target("org.freedesktop.DBus.Properties");
  // Runs on a thread of its own because this call blocks until the second one, made from the test
  // thread, has also reached its handler.
  auto first = std::async(std::launch::async, [&] {
    return client_.CallForReply(props, "Get", MakeTuple(std::string("a"), std::string("x")), "(v)",
                                10s);
  });
  auto second =
      client_.CallForReply(props, "Get", MakeTuple(std::string("b"), std::string("y")), "(v)", 10s);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The inner angle brackets mark a variant inside the reply tuple; b and y show that the answer
  // belongs to the second call and was not mixed up with the first.
  EXPECT_EQ(second->Print(), "(<'b/y'>,)");
  ASSERT_TRUE(first.get().has_value());
  EXPECT_FALSE(onBusThread);

  auto batch = client_.CallForReply(
      props, "SetBatch", MakeTuple(std::string("a"), std::vector<std::string>{}, VariantMap{}),
      nullptr, 10s);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().name, "org.freedesktop.DBus.Properties.SetBatch");
  EXPECT_EQ(batch.error().message, "refused");

  // Methods not declared, or with other arguments, are GDBus's to refuse.
  auto getAll = client_.CallForReply(props, "GetAll", MakeTuple(std::string("a")), nullptr, 10s);
  ASSERT_FALSE(getAll.has_value());
  // The object's own Properties interface declares no GetAll, and the built-in one does not fill
  // the gap.
  EXPECT_EQ(getAll.error().name, "org.freedesktop.DBus.Error.UnknownMethod");
  auto wrongArgs = client_.CallForReply(props, "Get", MakeTuple(std::string("a")), nullptr, 10s);
  ASSERT_FALSE(wrongArgs.has_value());
  EXPECT_EQ(wrongArgs.error().name, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(ObjectExportTest, HandMadeIntrospectionAndNamedErrors) {
  std::vector<MethodSpec> methods;
  methods.push_back(Method("Fails", []() -> Reply<> { return Fail("it failed"); }));
  methods.push_back(Method("Numbered", []() -> Reply<> {
    return std::unexpected(DBusError{"org.freedesktop.DBus.Error.Failed", R"({"code":7500})"});
  }));
  // Outside bytes that are not UTF-8, in a reply and in an error text.
  methods.push_back(Method("Firmware", []() -> Reply<std::string> { return "Board\xff\xfe 1"; }));
  // The byte \xc3 opens a two-byte UTF-8 sequence, but the bracket after it cannot continue one.
  methods.push_back(
      Method("Corrupt", []() -> Reply<> { return Fail("parse: bad byte \xc3( here"); }));
  auto exported = InterfaceExport::Export(service_, "/com/korvel/test/Object",
                                          "com.korvel.test.Own", std::move(methods));
  ASSERT_TRUE(exported.has_value());
  // The fragment names one interface; the function adds the surrounding document and the entry for
  // Introspectable that is checked below.
  const std::string document =
      IntrospectionDocument("com.korvel.test.Own", "  <interface name=\"com.korvel.test.Own\"/>\n");
  // Introspection is a separate export with its own handle, so that handle too must live through
  // the calls.
  auto introspection = ExportIntrospection(service_, "/com/korvel/test/Object", document);
  ASSERT_TRUE(introspection.has_value());

  auto xml =
      client_.CallTyped<std::string>(Target("org.freedesktop.DBus.Introspectable"), "Introspect");
  ASSERT_TRUE(xml.has_value());
  EXPECT_EQ(*xml, document);
  EXPECT_THAT(*xml,
              ::testing::HasSubstr("<interface name=\"org.freedesktop.DBus.Introspectable\">"));

  auto fails = client_.CallForReply(Target("com.korvel.test.Own"), "Fails", MakeTuple(), nullptr);
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().name, "com.korvel.test.Own.Fails");
  EXPECT_EQ(fails.error().message, "it failed");
  auto numbered =
      client_.CallForReply(Target("com.korvel.test.Own"), "Numbered", MakeTuple(), nullptr);
  ASSERT_FALSE(numbered.has_value());
  EXPECT_EQ(numbered.error().name, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(numbered.error().message, R"({"code":7500})");

  auto firmware = client_.CallTyped<std::string>(Target("com.korvel.test.Own"), "Firmware");
  ASSERT_TRUE(firmware.has_value()) << firmware.error().Text();
  // D-Bus strings must be valid UTF-8. Each of the two bad bytes is replaced by one U+FFFD, and
  // the text around them is kept.
  EXPECT_EQ(*firmware, "Board\uFFFD\uFFFD 1");
  auto corrupt =
      client_.CallForReply(Target("com.korvel.test.Own"), "Corrupt", MakeTuple(), nullptr);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().name, "com.korvel.test.Own.Corrupt");
  // Just the bad byte is replaced; the bracket after it is valid text and stays.
  EXPECT_EQ(corrupt.error().message, "parse: bad byte \uFFFD( here");
}

TEST_F(ObjectExportTest, UnexportWaitsForRunningCalls) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::vector<MethodSpec> methods;
  methods.push_back(Method("Slow", [&]() -> Reply<> {
    // Tells the test that the handler is running. A promise can be set once, which is enough
    // because the second call below no longer reaches this handler.
    started.set_value();
    // Keeps the handler busy long enough for the reset to begin while it is still running.
    std::this_thread::sleep_for(300ms);
    finished = true;
    return {};
  }));
  auto exported = InterfaceExport::Export(service_, "/com/korvel/test/Object",
                                          "com.korvel.test.Slow", std::move(methods));
  ASSERT_TRUE(exported.has_value());
  auto call = std::async(std::launch::async, [&] {
    return client_.CallForReply(Target("com.korvel.test.Slow"), "Slow", MakeTuple(), "()", 10s);
  });
  // Without this wait the reset could come before the call arrives, and there would be nothing for
  // it to wait for.
  started.get_future().wait();
  // Destroys the export itself and blocks until the handler has returned. The handler uses local
  // variables of this test by reference, so returning earlier would leave it with dangling
  // references.
  exported->reset();
  EXPECT_TRUE(finished);
  // The call that was already running still gets its normal reply, although its interface was
  // removed meanwhile.
  EXPECT_TRUE(call.get().has_value());
  auto gone = client_.CallForReply(Target("com.korvel.test.Slow"), "Slow", MakeTuple(), "()", 10s);
  EXPECT_FALSE(gone.has_value());
}

TEST_F(ObjectExportTest, RequestNameReportsTheOwner) {
  auto first = RequestName(service_, "com.korvel.test.Owned", kNameFlagDoNotQueue);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kNameReplyPrimaryOwner);
  // A different connection asks for the name while service_ still holds it. The flag makes the bus
  // answer at once instead of putting the request in a queue.
  auto second = RequestName(client_, "com.korvel.test.Owned", kNameFlagDoNotQueue);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 3u);  // exists
}

}  // namespace
}  // namespace korvel::dbus

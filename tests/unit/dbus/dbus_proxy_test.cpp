/*
 * Puts small test services on a bus and drives them from separate connections, checking replies,
 * error names, property announcements, introspection and the threads that calls run on. A test
 * takes the connection from SessionBus(), sets a service up on it with SetupDBus, then calls it or
 * listens to it through a Peer(), so messages cross the bus although both ends live in one
 * process. Services declare their members in MakeDBusSpec and leave the bus in their destructors.
 * A SignalRecorder has to exist before the action it watches, because signals sent earlier do not
 * reach it.
 */
#include "dbus/dbus_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "dbus/bus_thread.h"
#include "dbus/caller_lookup.h"
#include "dbus/shared_bus.h"
#include "dbus/workers.h"
#include "unit/dbus/bus_fixture.h"

namespace korvel::dbus {
namespace {

using ::testing::HasSubstr;

// The service most tests share. It is both the core and the proxy, which is why tests pass it to
// SetupDBus as its own second argument. The suffix gives a test a bus name of its own, while the
// object path is the same for all suffixes.
class TestService : public DBusCore, public DBusProxy {
 public:
  explicit TestService(std::string suffix) : name_("com.korvel.test." + std::move(suffix)) {}
  // Unexporting here happens while str, flag, num, map and name_ still exist. The declarations
  // hold addresses of the four properties and WhoCalls captures this, so calls must have stopped
  // before those members are destroyed.
  ~TestService() override { Unexport(); }

  std::string GetDBusInterface() const override { return name_; }
  std::string GetDBusName() const override { return name_; }
  std::string GetDBusPath() const override { return "/com/korvel/test/Service"; }
  ServiceSpec MakeDBusSpec() override {
    return {
        .methods =
            {
                Method("Echo", [](const std::string& s) -> Reply<std::string> { return s; }),
                Method("Add",
                       [](std::int32_t a, std::int64_t b) -> Reply<std::tuple<std::int64_t, bool>> {
                         // The 32-bit a is widened, so the sum is computed in 64 bits. The tuple
                         // becomes two separate reply values: 2 and -5 give -3 and false.
                         return std::tuple{a + b, a + b > 0};
                       }),
                Method("Logout", []() -> Reply<> { return Fail("session is gone"); }),
                Method("Numbered",
                       []() -> Reply<> {
                         // A complete DBusError travels to the caller with its own name. A plain
                         // Fail, as in Logout, is instead named after the interface and the
                         // method.
                         return std::unexpected(
                             DBusError{"org.freedesktop.DBus.Error.Failed", R"({"code":7501})"});
                       }),
                Method("WhoCalls",
                       [this](const Sender& caller) -> Reply<std::tuple<std::string, std::string>> {
                         // Sender carries the caller's bus name. GetDbusSender turns it into the
                         // path of the caller's executable and needs a live connection for that,
                         // hence Conn().
                         auto exe = GetDbusSender(caller.name, Conn());
                         if (!exe) return Fail(exe.error());
                         return std::tuple{caller.name, *exe};
                       }),
            },
        .properties = {Property("Str", &str), Property("Flag", &flag), Property("Num", &num),
                       Property("Map", &map)},
        .signals = {Signal("LoginStatus", {{"status", "i"}})},
    };
  }

  // The declaration takes the addresses of these four fields, so a peer reads whatever they hold
  // at that moment. Tests write them through the Set...Prop methods when an announcement is
  // wanted, and through Store when just the value should change.
  std::string str = "initial";
  bool flag = false;
  std::int64_t num = 0;
  VariantMap map;

 private:
  // Serves as bus name and interface name alike, so an error from Logout on the service "Methods"
  // is called com.korvel.test.Methods.Logout.
  std::string name_;
};

class FrameTest : public BusSuite<FrameTest> {
 protected:
  // An empty iface selects the service's own interface; any other value addresses a different
  // interface on the same name and path.
  static ObjectRef Ref(const TestService& s, const std::string& iface = "") {
    return {s.GetDBusName(), s.GetDBusPath(), iface.empty() ? s.GetDBusInterface() : iface};
  }
  static ObjectRef Props(const TestService& s) { return Ref(s, "org.freedesktop.DBus.Properties"); }
};

// The frame's announcements are the only signals of the service's connection, and signals from
// one connection arrive in order; a marker signal sent after an action proves that the action
// itself sent nothing.
void ExpectOnlyMarker(SignalRecorder& recorder, const Connection& conn) {
  // A failed assertion here returns from this helper and not from the calling test, which then
  // carries on with its next step.
  ASSERT_TRUE(conn.EmitSignal("/marker", "com.korvel.test.Marker", "Marker", MakeTuple()));
  // An announcement made by the action would be queued ahead of the marker and show up here by
  // name. Taking the marker out also leaves the recorder ready for the next step.
  auto next = recorder.Next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->member, "Marker")
      << "unexpected " << next->interface << "." << next->member << " " << next->body.Print();
}

TEST_F(FrameTest, NameOwnedElsewhereFailsAndLeavesTheFrameEmpty) {
  // Has to stay in scope for the whole test: the bus releases a name as soon as the connection
  // that owns it closes.
  Connection owner = Peer();
  ASSERT_EQ(owner.CallTyped<std::uint32_t>(BusDaemon(), "RequestName",
                                           std::string("com.korvel.test.Taken"), 4u),
            1u);
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  // Opened before the setup attempt, so a signal sent during the failed setup would be noticed as
  // well.
  SignalRecorder recorder(Peer());

  TestService service("Taken");
  auto st = service.SetupDBus(*conn, service);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "name 'com.korvel.test.Taken' has exists");
  // A failed setup must not leave the frame half connected: it reports itself as not exported and
  // holds no connection.
  EXPECT_FALSE(service.Exported());
  EXPECT_FALSE(service.Conn());

  // Without a connection the setter still stores the value; just the announcement is dropped.
  service.SetStrProp(service.str, "Str", "changed");
  EXPECT_EQ(service.Load(service.str), "changed");
  service.Emit("Str", ToVariant(std::string("x")));
  // Unlike Emit, SignalEmit hands its result back, so the missing connection shows as an error
  // instead of a silent no-op.
  EXPECT_FALSE(service.SignalEmit("LoginStatus", {ToVariant(1)}).has_value());
  // The marker goes out on the connection the setup was tried with, the one from which a stray
  // announcement would have come.
  ExpectOnlyMarker(recorder, *conn);

  // The methods stay exported on the connection itself.
  ObjectRef direct{conn->UniqueName(), service.GetDBusPath(), service.GetDBusInterface()};
  // The call goes to the unique name because the well-known name leads to the other owner.
  EXPECT_EQ(Peer().CallTyped<std::string>(direct, "Echo", std::string("still here")), "still here");
}

TEST_F(FrameTest, SettersAnnounceOnlyRealChanges) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Setters");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  SignalRecorder recorder(Peer());

  // Starting content for the Map row below, whose unchanged setter builds the same two entries
  // again in a different order.
  const VariantMap user{{"uid", ToVariant(std::string("42"))}, {"age", ToVariant(7)}};
  service.SetMapProp(service.map, "Map", user);
  ASSERT_TRUE(recorder.Next().has_value());  // the first map is a change

  // One property with a setter call that repeats its current value and one that alters it. The
  // field has to hold the starting value when same runs, so same comes before changed.
  struct Case {
    // Both the trace label and the key expected in the announced map, so it must match the
    // declared property name.
    const char* name;
    std::function<void()> same;
    std::function<void()> changed;
    Variant expected;
  };
  // The first three rows start from the initial values in TestService: "initial", false and 0. The
  // expected variants must match in type as well as in value, so -5 is built as std::int64_t; a
  // bare literal would be an int.
  const Case cases[] = {
      {"Str", [&] { service.SetStrProp(service.str, "Str", "initial"); },
       [&] { service.SetStrProp(service.str, "Str", "next"); }, ToVariant(std::string("next"))},
      {"Flag", [&] { service.SetBoolProp(service.flag, "Flag", false); },
       [&] { service.SetBoolProp(service.flag, "Flag", true); }, ToVariant(true)},
      {"Num", [&] { service.SetInt64Prop(service.num, "Num", 0); },
       [&] { service.SetInt64Prop(service.num, "Num", -5); }, ToVariant<std::int64_t>(-5)},
      // An equal map built anew (other objects, same content) is no change.
      {"Map",
       [&] {
         service.SetMapProp(service.map, "Map",
                            {{"age", ToVariant(7)}, {"uid", ToVariant(std::string("42"))}});
       },
       [&] {
         // The announcement carries the whole new map and not the difference. Setting uid to 43
         // without age must therefore announce a map with uid alone.
         service.SetMapProp(service.map, "Map", {{"uid", ToVariant(std::string("43"))}});
       },
       ToVariant(VariantMap{{"uid", ToVariant(std::string("43"))}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If this call did announce something, the marker check that follows would receive
    // PropertiesChanged in place of the marker.
    c.same();
    ExpectOnlyMarker(recorder, *conn);

    c.changed();
    auto got = recorder.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, service.GetDBusPath());
    EXPECT_EQ(got->interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(got->member, "PropertiesChanged");
    // The body of PropertiesChanged has three parts: the interface, the changed properties with
    // their values, and the names of properties whose values were left out. New values are sent
    // along here, so the last list must be empty.
    auto [iface, changed, invalidated] =
        *FromVariant<std::tuple<std::string, VariantMap, std::vector<std::string>>>(got->body);
    EXPECT_EQ(iface, service.GetDBusInterface());
    EXPECT_EQ(changed, (VariantMap{{c.name, c.expected}}));
    EXPECT_TRUE(invalidated.empty());
    ExpectOnlyMarker(recorder, *conn);  // exactly one announcement
  }
}

// A service with a second interface on its object: its own methods, properties (read through
// the shared Properties interface, announced under its own name) and introspection.
class TwoFacedService : public TestService {
 public:
  TwoFacedService() : TestService("TwoFaced") {}
  ServiceSpec MakeDBusSpec() override {
    // Starting from the base declaration keeps Echo, Str and the rest on the first interface; the
    // second one is added beside them.
    ServiceSpec spec = TestService::MakeDBusSpec();
    spec.moreInterfaces.push_back(
        {.name = "com.korvel.test.Second",
         .methods = {Method("Twice",
                            [](const std::string& s) -> Reply<std::string> { return s + s; }),
                     Method("Refuse", []() -> Reply<> { return Fail("no"); })},
         .properties = {Property("Report", &report)}});
    return spec;
  }
  // Belongs to the second interface through its declaration alone. The setter call for it looks
  // the same as for str, and the frame finds the interface to announce.
  std::string report = "none yet";
};

TEST_F(FrameTest, ASecondInterfaceHasMembersOfItsOwn) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TwoFacedService service;
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  const Connection peer = Peer();
  // Same bus name and object path as Ref(service); the interface is the one thing that tells the
  // two apart.
  const ObjectRef second = Ref(service, "com.korvel.test.Second");

  EXPECT_EQ(peer.CallTyped<std::string>(second, "Twice", std::string("ab")), "abab");
  EXPECT_EQ(peer.CallTyped<std::string>(Ref(service), "Echo", std::string("x")), "x");
  // Each interface answers only its own members.
  auto crossed = peer.CallForReply(Ref(service), "Twice", MakeTuple(std::string("ab")), nullptr);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().name, "org.freedesktop.DBus.Error.UnknownMethod");
  auto refused = peer.CallForReply(second, "Refuse", MakeTuple(), nullptr);
  ASSERT_FALSE(refused);
  // The error takes the name of the interface that declares the method, not the main interface of
  // the service.
  EXPECT_EQ(refused.error().name, "com.korvel.test.Second.Refuse");

  EXPECT_EQ(peer.CallTyped<Variant>(Props(service), "Get", std::string("com.korvel.test.Second"),
                                    std::string("Report")),
            ToVariant(std::string("none yet")));
  auto all =
      peer.CallTyped<VariantMap>(Props(service), "GetAll", std::string("com.korvel.test.Second"));
  ASSERT_TRUE(all);
  // GetAll is limited to the interface asked for, so none of the four properties of the first
  // interface may appear.
  EXPECT_EQ(*all, (VariantMap{{"Report", ToVariant(std::string("none yet"))}}));
  // Str does exist on this object, but on the other interface. The lookup has to go by interface
  // and name together, or this would return a value.
  auto elsewhere = peer.CallForReply(
      Props(service), "Get", MakeTuple(std::string("com.korvel.test.Second"), std::string("Str")),
      nullptr);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().name, "org.freedesktop.DBus.Properties.Error.PropertyNotFound");

  SignalRecorder recorder(Peer());
  service.SetStrProp(service.report, "Report", "one pass");
  service.SetStrProp(service.str, "Str", "changed");
  // Two setters give two announcements in the order of the calls: first Report under the second
  // interface, then Str under the main one.
  for (const char* iface : {"com.korvel.test.Second", "com.korvel.test.TwoFaced"}) {
    auto got = recorder.Next();
    ASSERT_TRUE(got.has_value());
    auto [announced, changed, invalidated] =
        *FromVariant<std::tuple<std::string, VariantMap, std::vector<std::string>>>(got->body);
    EXPECT_EQ(announced, iface);
  }

  // One introspection document covers the whole object, so both interfaces must be found in the
  // same text.
  auto xml = peer.CallTyped<std::string>(Ref(service, "org.freedesktop.DBus.Introspectable"),
                                         "Introspect");
  ASSERT_TRUE(xml);
  EXPECT_THAT(*xml, HasSubstr(R"(<interface name="com.korvel.test.TwoFaced">)"));
  EXPECT_THAT(*xml, HasSubstr(R"(<interface name="com.korvel.test.Second">)"));
  EXPECT_THAT(*xml, HasSubstr(R"(<method name="Twice">)"));
  EXPECT_THAT(*xml, HasSubstr(R"(<property name="Report" type="s" access="read">)"));
}

TEST_F(FrameTest, PropertiesAreReadLive) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Props");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  Connection peer = Peer();
  const std::string iface = service.GetDBusInterface();

  // Changes the field after setup. Get returning the new text shows that the value is read when
  // the call comes in, not kept from the time of export.
  service.Store(service.str, std::string("silently changed"));
  EXPECT_EQ(peer.CallTyped<Variant>(Props(service), "Get", iface, std::string("Str")),
            ToVariant(std::string("silently changed")));
  // The template argument makes 99 an std::int64_t like the field; deduced from the literal it
  // would be an int.
  service.Store<std::int64_t>(service.num, 99);
  auto all = peer.CallTyped<VariantMap>(Props(service), "GetAll", iface);
  ASSERT_TRUE(all.has_value());
  // Str, Flag, Num and Map.
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at("Num"), ToVariant<std::int64_t>(99));

  struct Case {
    const char* method;
    Variant args;
    const char* error;
  };
  // Each row fails for a different reason: an interface the object lacks, a property that is not
  // declared, a write to a read-only property, and a number where Get takes the property name as a
  // string.
  const Case failures[] = {
      {"Get", MakeTuple(std::string("com.korvel.test.Other"), std::string("Str")),
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"Get", MakeTuple(iface, std::string("Missing")),
       "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
      {"Set", MakeTuple(iface, std::string("Str"), ToVariant(ToVariant(std::string("x")))),
       "org.freedesktop.DBus.Properties.Error.ReadOnly"},
      {"Get", MakeTuple(iface, 5), "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.error);
    auto reply = peer.CallForReply(Props(service), c.method, c.args, nullptr);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().name, c.error);
  }
  // The refused Set must not have touched the field, which still holds the text stored at the
  // start.
  EXPECT_EQ(service.Load(service.str), "silently changed");
}

// Calls are taken where the message arrives, as Peer.Ping is: a bus thread held up by other work
// does not hold up a method or a property read; once the object is gone, nothing answers for it.
TEST_F(FrameTest, CallsAreAnsweredWithoutTheBusThread) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  // Held by pointer so that the test can destroy the service midway while its connection and the
  // peer stay open.
  auto service = std::make_unique<TestService>("Busy");
  ASSERT_TRUE(service->SetupDBus(*conn, *service).has_value());
  Connection peer = Peer();
  const std::string iface = service->GetDBusInterface();
  // Name, path and interface are copied out now because the last call uses them after the service
  // is gone.
  const ObjectRef props = Props(*service);

  std::promise<void> release;
  // A shared future can be copied into the posted task, where a plain future could only be moved.
  std::shared_future<void> released = release.get_future().share();
  // Occupies the bus thread until release is set. The three calls that follow are all made in that
  // time.
  BusThread::Instance().Post([released] { released.wait(); });
  // With a limit of five seconds, a reply that needed the held bus thread would end in a failed
  // call instead of a hanging test.
  auto value = peer.CallForReply(props, "Get", MakeTuple(iface, std::string("Str")), "(v)",
                                 std::chrono::seconds(5));
  auto all =
      peer.CallForReply(props, "GetAll", MakeTuple(iface), "(a{sv})", std::chrono::seconds(5));
  auto echo = peer.CallForReply(Ref(*service), "Echo", MakeTuple(std::string("busy")), "(s)",
                                std::chrono::seconds(5));
  // All three calls have returned by this point, so their results were obtained while the bus
  // thread was still held.
  release.set_value();
  ASSERT_TRUE(echo.has_value()) << echo.error().message;
  EXPECT_EQ(*echo, MakeTuple(std::string("busy")));
  EXPECT_TRUE(value.has_value()) << value.error().message;
  EXPECT_TRUE(all.has_value()) << all.error().message;

  // Destroying the service unexports the object. The read that succeeded a moment ago must now
  // fail, although the connection itself is still open.
  service.reset();
  auto gone = peer.CallForReply(props, "Get", MakeTuple(iface, std::string("Str")), "(v)");
  EXPECT_FALSE(gone.has_value());
}

TEST_F(FrameTest, SignalEmitSendsOneArrayOfVariants) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Signals");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  SignalRecorder recorder(Peer());

  // LoginStatus is declared with one argument of type i, but the values travel packed in one array
  // of variants. The body type is therefore (av) and not (i).
  ASSERT_TRUE(service.SignalEmit("LoginStatus", {ToVariant<std::int32_t>(1)}).has_value());
  auto got = recorder.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->interface, service.GetDBusInterface());
  EXPECT_EQ(got->member, "LoginStatus");
  EXPECT_EQ(got->path, service.GetDBusPath());
  EXPECT_EQ(got->body.Type(), "(av)");
  // A tuple with one member, the array, which in turn holds the single status value.
  EXPECT_EQ(got->body, MakeTuple(std::vector<Variant>{ToVariant<std::int32_t>(1)}));
}

TEST_F(FrameTest, MethodsAnswerAndFailUnderTheirOwnName) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Methods");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  Connection peer = Peer();

  EXPECT_EQ(peer.CallTyped<std::string>(Ref(service), "Echo", std::string("hello")), "hello");
  // The argument types must match the declared i and x exactly. The 2 is an int, but -5 has to be
  // spelled as std::int64_t or the call would be refused.
  auto sum =
      peer.CallTyped<std::tuple<std::int64_t, bool>>(Ref(service), "Add", 2, std::int64_t{-5});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, std::make_tuple(std::int64_t{-3}, false));

  auto logout = peer.CallForReply(Ref(service), "Logout", MakeTuple(), nullptr);
  ASSERT_FALSE(logout.has_value());
  EXPECT_EQ(logout.error(), (DBusError{"com.korvel.test.Methods.Logout", "session is gone"}));
  // NewError builds the same name without a bus call: the interface, a dot and the method.
  EXPECT_EQ(service.NewError("Logout", Error("x")).Get(),
            (DBusError{"com.korvel.test.Methods.Logout", "x"}));

  auto numbered = peer.CallForReply(Ref(service), "Numbered", MakeTuple(), nullptr);
  ASSERT_FALSE(numbered.has_value());
  // The name given by the handler arrives unchanged, without the com.korvel.test.Methods prefix
  // that Logout received.
  EXPECT_EQ(numbered.error(), (DBusError{"org.freedesktop.DBus.Error.Failed", R"({"code":7501})"}));

  // Arguments that do not match the declaration never reach the handler.
  auto wrong = peer.CallForReply(Ref(service), "Echo", MakeTuple(5), nullptr);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().name, "org.freedesktop.DBus.Error.InvalidArgs");

  // Names that are not D-Bus names (taken from a caller, say) fail the call, not the process.
  for (const ObjectRef& target : {ObjectRef{"no name", Ref(service).path, Ref(service).interface},
                                  ObjectRef{Ref(service).destination, "no/path", ""},
                                  ObjectRef{Ref(service).destination, "/", "no-interface"}}) {
    // Each target has one malformed part: a bus name with a space, a path without its leading
    // slash, and an interface name without a dot. The result must be an ordinary error value.
    auto malformed = peer.CallForReply(target, "Echo", MakeTuple(std::string("x")), nullptr);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error().name, "org.freedesktop.DBus.Error.InvalidArgs");
  }
}

// A call that finds no idle worker and cannot get a new thread (the task limit) is refused with
// the standard error; the service goes on answering once threads can be started again.
TEST_F(FrameTest, NoThreadForACallIsALimitsErrorNotACrash) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Limits");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  Connection peer = Peer();

  // Stands in for a system that has run out of threads, throwing the kind of exception std::thread
  // throws then.
  Workers::Instance().SetThreadStarter(
      [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); });
  auto refused = peer.CallForReply(Ref(service), "Echo", MakeTuple(std::string("x")), nullptr);
  // Put back before the first assertion, because Workers is shared by the whole process and an
  // early return would leave later tests without new threads.
  Workers::Instance().SetThreadStarter(&Workers::DetachedThread);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().name, "org.freedesktop.DBus.Error.LimitsExceeded");

  EXPECT_EQ(peer.CallTyped<std::string>(Ref(service), "Echo", std::string("again")), "again");
}

TEST_F(FrameTest, HandlersLearnWhoCalls) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Caller");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());
  Connection peer = Peer();

  // Called without arguments although the handler takes a Sender.
  auto who = peer.CallTyped<std::tuple<std::string, std::string>>(Ref(service), "WhoCalls");
  ASSERT_TRUE(who.has_value()) << who.error().Text();
  EXPECT_EQ(std::get<0>(*who), peer.UniqueName());
  // The peer lives in this test process, so its executable and process id are the test's own.
  EXPECT_EQ(std::get<1>(*who), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(GetConnPID(*conn, peer.UniqueName()), static_cast<std::uint32_t>(getpid()));

  // A well-formed unique name that belongs to no connection must give an error, not an empty path.
  auto unknown = GetDbusSender(":1.99999", *conn);
  ASSERT_FALSE(unknown.has_value());
  // A default-constructed connection is refused with a fixed text, even though the name being
  // asked about exists.
  auto noConn = GetDbusSender(peer.UniqueName(), Connection());
  ASSERT_FALSE(noConn.has_value());
  EXPECT_EQ(noConn.error().Text(), "input param error");
}

TEST_F(FrameTest, IntrospectionDescribesTheDeclaration) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  TestService service("Introspect");
  ASSERT_TRUE(service.SetupDBus(*conn, service).has_value());

  auto xml = Peer().CallTyped<std::string>(Ref(service, "org.freedesktop.DBus.Introspectable"),
                                           "Introspect");
  ASSERT_TRUE(xml.has_value());
  EXPECT_THAT(*xml, HasSubstr("<node name=\"com.korvel.test.Introspect\">"));
  // The text is parsed by GLib itself, so the checks below also prove that the generated XML is
  // valid introspection data.
  GErrorPtr err;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml->c_str(), OutPtr(err));
  ASSERT_NE(node, nullptr) << err->message;
  std::vector<std::string> names;
  // GLib ends the interface array with a null pointer instead of giving a count.
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) names.push_back((*i)->name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("org.freedesktop.DBus.Introspectable",
                                                     "org.freedesktop.DBus.Properties",
                                                     "com.korvel.test.Introspect"));
  GDBusInterfaceInfo* own = g_dbus_node_info_lookup_interface(node, "com.korvel.test.Introspect");
  ASSERT_NE(own, nullptr);
  GDBusMethodInfo* add = g_dbus_interface_info_lookup_method(own, "Add");
  ASSERT_NE(add, nullptr);
  ASSERT_NE(add->in_args[0], nullptr);
  // The signatures follow from the C++ types of the handler: std::int32_t and std::int64_t give i
  // and x, and the returned tuple is spread over two out arguments, x and b.
  EXPECT_STREQ(add->in_args[0]->signature, "i");
  EXPECT_STREQ(add->in_args[1]->signature, "x");
  EXPECT_STREQ(add->out_args[0]->signature, "x");
  EXPECT_STREQ(add->out_args[1]->signature, "b");
  // The caller's name is filled by the frame, not sent by the peer.
  GDBusMethodInfo* who = g_dbus_interface_info_lookup_method(own, "WhoCalls");
  ASSERT_NE(who, nullptr);
  EXPECT_EQ(who->in_args[0], nullptr);
  GDBusPropertyInfo* map = g_dbus_interface_info_lookup_property(own, "Map");
  ASSERT_NE(map, nullptr);
  EXPECT_STREQ(map->signature, "a{sv}");
  EXPECT_EQ(map->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE);
  GDBusSignalInfo* status = g_dbus_interface_info_lookup_signal(own, "LoginStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(status->args[0]->signature, "i");
  // Everything looked up above points into this node and is not freed separately, so the release
  // has to come last.
  g_dbus_node_info_unref(node);
}

// A method of A calls B over the bus, and B calls A back before it replies: each call has a
// worker of its own, so the chain completes inside one process on one connection.
class ChainService : public DBusCore, public DBusProxy {
 public:
  // The suffix goes into the path too, because two of these services sit on the same connection
  // and need separate objects.
  ChainService(std::string suffix, std::string next)
      : name_("com.korvel.test." + suffix),
        path_("/com/korvel/test/" + suffix),
        next_(std::move(next)) {}
  ~ChainService() override { Unexport(); }
  std::string GetDBusInterface() const override { return name_; }
  std::string GetDBusName() const override { return name_; }
  std::string GetDBusPath() const override { return path_; }
  ServiceSpec MakeDBusSpec() override {
    return {
        .methods = {Method("Hop", [this](std::int32_t left) -> Reply<std::string> {
          // Ends the chain; without it A and B would go on calling each other.
          if (left == 0) return name_;
          // A blocking call made from inside a handler. This worker waits for the reply, so the
          // next hop must be able to run on another one.
          auto rest = Conn().CallTyped<std::string>(
              {"com.korvel.test." + next_, "/com/korvel/test/" + next_, "com.korvel.test." + next_},
              "Hop", left - 1);
          // A failure further down the chain is passed on as this hop's own error, so it reaches
          // the first caller instead of being lost.
          if (!rest) return Fail(rest.error());
          // The text is put together on the way back. With 2 hops left, A waits for B and B waits
          // for A; the last returns A, B makes it B>A, and the first makes it A>B>A.
          return name_ + ">" + *rest;
        })}};
  }

 private:
  std::string name_;
  std::string path_;
  // Just the suffix of the next service; its bus name, path and interface are all built from it.
  std::string next_;
};

TEST_F(FrameTest, CallChainBackIntoTheSameProcessCompletes) {
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  ChainService a("A", "B");
  ChainService b("B", "A");
  // Both services must be up before the first hop, since A calls B by name.
  ASSERT_TRUE(a.SetupDBus(*conn, a).has_value());
  ASSERT_TRUE(b.SetupDBus(*conn, b).has_value());

  auto chain = Peer().CallTyped<std::string>(
      {"com.korvel.test.A", "/com/korvel/test/A", "com.korvel.test.A"}, "Hop", 2);
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  EXPECT_EQ(*chain, "com.korvel.test.A>com.korvel.test.B>com.korvel.test.A");
}

// Calls that wait for each other all have to be running at once.
TEST_F(FrameTest, ManyBlockedCallsRunTogether) {
  // The number of handlers that must be inside Meet at the same moment for the test to pass.
  constexpr int kCalls = 24;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex and counts up without ever going down, so a handler that leaves early does
  // not spoil the condition for those still waiting.
  int inside = 0;
  // A local class cannot use the local variables of the test, so the meeting logic is handed in as
  // a function.
  class Meeting : public DBusCore, public DBusProxy {
   public:
    explicit Meeting(std::function<bool()> meet) : meet_(std::move(meet)) {}
    ~Meeting() override { Unexport(); }
    std::string GetDBusInterface() const override { return "com.korvel.test.Meeting"; }
    std::string GetDBusName() const override { return "com.korvel.test.Meeting"; }
    std::string GetDBusPath() const override { return "/com/korvel/test/Meeting"; }
    ServiceSpec MakeDBusSpec() override {
      return {.methods = {Method("Meet", [this]() -> Reply<bool> { return meet_(); })}};
    }

   private:
    std::function<bool()> meet_;
  } meeting([&] {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    // The 24th arrival finds the condition already true and releases the others. If fewer calls
    // can run at once, those inside give up after ten seconds and answer false, which fails the
    // count instead of hanging the test.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= kCalls; });
  });
  auto conn = SessionBus();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(meeting.SetupDBus(*conn, meeting).has_value());

  Connection peer = Peer();
  std::vector<std::thread> callers;
  std::atomic<int> met{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      auto r = peer.CallTyped<bool>(
          {"com.korvel.test.Meeting", "/com/korvel/test/Meeting", "com.korvel.test.Meeting"},
          "Meet");
      // Failed calls and false answers are both left out, so the final count shows how many
      // callers really met.
      if (r && *r) ++met;
    });
  }
  // The threads use peer and met by reference, so they must finish before the count is read and
  // before those go out of scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(met.load(), kCalls);
}

}  // namespace
}  // namespace korvel::dbus

#include "dbus/call_monitor.h"

#include <algorithm>

#include "common/log.h"
#include "dbus/caller_lookup.h"

namespace korvel::dbus {

namespace {

constexpr std::size_t kQueueCapacity = 10;

const char* TypeName(GDBusMessageType type) {
  switch (type) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      return "method_call";
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
      return "method_return";
    case G_DBUS_MESSAGE_TYPE_ERROR:
      return "error";
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      return "signal";
    default:
      return "invalid";
  }
}

std::string Header(const char* value) {
  std::string text = value ? value : "";
  std::erase(text, '"');
  return text;
}

// Runs on GDBus's I/O thread, which every connection of the process shares: it must never wait,
// so a full queue drops the message. Messages addressed to this connection itself (the replies
// to its AddMatch calls) pass; eavesdropped ones are taken out so that GDBus does not answer
// method calls that were never meant for it.
GDBusMessage* Capture(GDBusConnection* conn, GDBusMessage* message, gboolean incoming,
                      gpointer data) {
  if (!incoming) return message;
  const char* destination = g_dbus_message_get_destination(message);
  const char* self = g_dbus_connection_get_unique_name(conn);
  if (destination == nullptr || (self != nullptr && g_strcmp0(destination, self) == 0)) {
    return message;
  }
  if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
  auto& queue = *static_cast<std::shared_ptr<CallMonitor::Queue>*>(data);
  queue->TrySend(GObjectPtr<GDBusMessage>::Adopt(message));
  return nullptr;
}

}  // namespace

CallMonitor::CallMonitor(Connection shared, Connection own, std::string interface)
    : shared_(std::move(shared)),
      own_(std::move(own)),
      interface_(std::move(interface)),
      queue_(std::make_shared<Queue>(kQueueCapacity)) {
  filterId_ = g_dbus_connection_add_filter(
      own_.get(), Capture, new std::shared_ptr<Queue>(queue_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
  g_signal_connect_data(
      own_.get(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        (*static_cast<std::shared_ptr<Queue>*>(data))->Close();
      }),
      new std::shared_ptr<Queue>(queue_),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Queue>*>(data); },
      G_CONNECT_DEFAULT);
}

CallMonitor::~CallMonitor() { Stop(); }

void CallMonitor::Start() {
  thread_ = std::thread([this] { Run(); });
}

void CallMonitor::Stop() {
  queue_->Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CallMonitor::Run() {
  while (auto message = queue_->Receive()) {
    // The line is written at debug level only; without it the lookups would be wasted calls.
    if (!log::Logger()->should_log(spdlog::level::debug)) continue;
    GDBusMessage* m = message->get();
    const std::string senderName = Header(g_dbus_message_get_sender(m));
    const std::string destinationName = Header(g_dbus_message_get_destination(m));
    auto sender = GetDbusSender(senderName, shared_);
    auto destination = sender ? GetDbusSender(destinationName, shared_) : sender;
    if (!sender || !destination) {
      KLOG_ERROR("watch method_call error:[{}]",
                 (!sender ? sender.error() : destination.error()).Text());
      continue;
    }
    KLOG_DEBUG("watch {}: sender={} destination={} interface={} member={}",
               TypeName(g_dbus_message_get_message_type(m)), *sender, *destination,
               Header(g_dbus_message_get_interface(m)), Header(g_dbus_message_get_member(m)));
  }
  g_dbus_connection_remove_filter(own_.get(), filterId_);
  own_.Close();
}

std::shared_ptr<CallMonitor> DbusCallMonitor(const Connection& conn, const DBusCore& core) {
  // What it sees is written at debug level only, and the level is set once at start. Without it
  // the copies of every call the bus sends it would be read and dropped: a connection, a thread
  // and a quarter more work on the bus for each call, for nothing.
  if (!log::Logger()->should_log(spdlog::level::debug)) return nullptr;
  auto own = Connection::OpenBus(G_BUS_TYPE_SESSION);
  if (!own) KLOG_FATAL("Failed to connect to session bus: {}", own.error().Text());
  const std::string interface = core.GetDBusInterface();
  auto monitor = std::make_shared<CallMonitor>(conn, *own, interface);
  for (const char* type : {"method_call", "method_return", "error"}) {
    const std::string rule =
        std::string("eavesdrop='true',type='") + type + "',interface='" + interface + "'";
    if (auto st = own->AddMatch(rule); !st)
      KLOG_FATAL("Failed to add match: {}", st.error().Text());
  }
  monitor->Start();
  return monitor;
}

}  // namespace korvel::dbus

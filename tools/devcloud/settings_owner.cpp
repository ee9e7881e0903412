/*
 * Serves one settings document, kept in a file, through Get and Set on the session bus and keeps
 * its object registered with the sync service. Start exports the object, subscribes to owner
 * changes, tries a first registration and then starts the watcher thread, which registers again
 * for each new owner. The bus calls and the watcher share the options and the path, which stay as
 * the constructor set them. RunSettingsOwner wraps this in a process whose main thread sleeps in
 * sigwait until a signal arrives or the watcher reports the bus lost.
 */
#include "devcloud/settings_owner.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <system_error>
#include <tuple>

#include "common/file_util.h"
#include "common/log.h"
#include "dbus/service_spec.h"
#include "dbus/variant.h"

namespace korvel::devcloud {

namespace {

using dbus::Reply;
using Bytes = std::vector<std::uint8_t>;

// Signals of the bus daemon waiting for the watcher; owner changes are rare, so a few suffice.
constexpr std::size_t kOwnerChangeQueue = 16;
constexpr mode_t kDocumentMode = 0600;

}  // namespace

// The module is appended unchecked: "dock" gives a usable path, while "my-dock" gives one that
// Start refuses, because D-Bus paths allow only letters, digits and '_' between the slashes.
std::string DefaultSettingsOwnerPath(const std::string& module) {
  return "/com/korvel/devcloud/SettingsOwner/" + module;
}

// `path_` is computed from `options_`, not from the parameter, which has been moved from by then;
// this relies on `options_` being declared before `path_` in the class.
SettingsOwner::SettingsOwner(dbus::Connection conn, SettingsOwnerOptions options,
                             std::function<void()> onBusLost)
    : conn_(std::move(conn)),
      options_(std::move(options)),
      path_(options_.path.empty() ? DefaultSettingsOwnerPath(options_.module) : options_.path),
      onBusLost_(std::move(onBusLost)) {}

SettingsOwner::~SettingsOwner() {
  // Asked to stop before its queue closes, so that the watcher does not take the close for a
  // lost bus.
  watcher_.request_stop();
  // Closing ends the watcher's wait in Receive, so that the join below can return. The channel is
  // null, and the thread not joinable, when Start failed early or was not called.
  if (ownerChanges_) ownerChanges_->Close();
  if (watcher_.joinable()) watcher_.join();
  // The exported methods capture `this`, so they are withdrawn while the options they use still
  // exist.
  exports_.clear();
}

// A failure after the first export leaves that export in place until the destructor withdraws it.
// A failed registration is not a failure of Start.
Status SettingsOwner::Start() {
  if (options_.module.empty()) return Fail("no module name");
  if (!g_variant_is_object_path(path_.c_str())) return Fail("not an object path: " + path_);

  std::vector<dbus::MethodSpec> methods;
  methods.push_back(dbus::Method("Get", [this]() -> Reply<Bytes> {
    auto document = Get();
    if (!document) {
      KLOG_ERROR("Get of {}: {}", options_.module, document.error().Text());
      return Fail(document.error());
    }
    KLOG_INFO("Get of {}: {} bytes", options_.module, document->size());
    return std::move(*document);
  }));
  methods.push_back(dbus::Method("Set", [this](const Bytes& document) -> Reply<> {
    if (auto set = Set(document); !set) {
      KLOG_ERROR("Set of {} ({} bytes): {}", options_.module, document.size(), set.error().Text());
      return Fail(set.error());
    }
    KLOG_INFO("Set of {}: {} bytes written to {}", options_.module, document.size(),
              options_.file.string());
    return {};
  }));
  // Built before the export below, which moves `methods` away.
  const std::string interfaces = std::string("  <interface name=\"") + kInterface + "\">\n" +
                                 dbus::MethodsXml(methods) + "  </interface>\n";
  auto exported = dbus::InterfaceExport::Export(conn_, path_, kInterface, std::move(methods));
  if (!exported) return Fail("export " + path_ + ": " + exported.error().Text());
  exports_.push_back(std::move(*exported));
  auto introspection =
      dbus::ExportIntrospection(conn_, path_, dbus::IntrospectionDocument(path_, interfaces));
  if (!introspection) return Fail("export " + path_ + ": " + introspection.error().Text());
  exports_.push_back(std::move(*introspection));

  // Watching starts (the match rule in force, synchronously) before the first Register, so that
  // a sync service appearing in between is not missed; at worst it hears the same registration
  // twice, which it takes as one.
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='{}'",
      kSyncName);
  if (auto added = conn_.AddMatch(rule); !added) {
    return Fail("watch " + std::string(kSyncName) + ": " + added.error().Text());
  }
  // The match rule makes the bus daemon send these signals to the connection; this puts them into
  // the watcher's queue. The filter here does not name the service, so the watcher compares the
  // name itself.
  ownerChanges_ = dbus::SubscribeSignals(conn_,
                                         {.interface = "org.freedesktop.DBus",
                                          .member = "NameOwnerChanged",
                                          .path = "/org/freedesktop/DBus"},
                                         kOwnerChangeQueue);
  if (auto registered = Register(); !registered) {
    KLOG_INFO("{} not registered yet ({}); waiting for {} to appear", options_.module,
              registered.error().Text(), kSyncName);
  }
  watcher_ = std::jthread([this, signals = ownerChanges_](std::stop_token stopping) {
    WatchSyncService(signals, stopping);
  });
  return {};
}

void SettingsOwner::WatchSyncService(std::shared_ptr<dbus::SignalChannel> signals,
                                     std::stop_token stopping) {
  while (auto signal = signals->Receive()) {
    // Checked before decoding, since the tuple below fits only a body of three strings.
    if (signal->body.Type() != "(sss)") continue;
    const auto [name, oldOwner, newOwner] =
        dbus::VariantCodec<std::tuple<std::string, std::string, std::string>>::From(
            signal->body.get());
    // The new owner is empty when a name is given up. A stop of the sync service, (name, ":1.7",
    // ""), is therefore skipped, and its restart, (name, "", ":1.9"), leads to a new registration.
    if (name != kSyncName || newOwner.empty()) continue;
    KLOG_INFO("{} has a new owner {}", kSyncName, newOwner);
    // A failure is only logged and the loop goes on; the next attempt comes with the next new
    // owner.
    if (auto registered = Register(); !registered) {
      KLOG_ERROR("{} not registered with {}: {}", options_.module, newOwner,
                 registered.error().Text());
    }
  }
  // Closed by the destructor, or by the connection going away.
  if (!stopping.stop_requested() && onBusLost_) onBusLost_();
}

Result<Bytes> SettingsOwner::Get() const {
  std::error_code error;
  // A missing file gives false without an error and counts as an empty document. When the check
  // itself fails, the read below is still tried, so that its failure is returned instead of an
  // empty document.
  if (!std::filesystem::exists(options_.file, error) && !error) return Bytes();
  auto content = ReadFileAll(options_.file.string());
  if (!content) return Fail(content.error());
  return Bytes(content->begin(), content->end());
}

Status SettingsOwner::Set(const Bytes& document) {
  return WriteFileAtomic(
      options_.file.string(),
      std::string_view(reinterpret_cast<const char*>(document.data()), document.size()),
      kDocumentMode);
}

Status SettingsOwner::Register() const {
  // `kSyncName` appears twice because the service's bus name and its interface name are the same
  // text.
  auto called =
      conn_.CallTyped<void>({kSyncName, kSyncPath, kSyncName}, "Register", options_.module, path_);
  if (!called) return Fail(called.error());
  KLOG_INFO("registered {} at {} with {}", options_.module, path_, kSyncName);
  return {};
}

int RunSettingsOwner(const SettingsOwnerOptions& options) {
  korvel::log::Logger()->flush_on(spdlog::level::debug);
  // Blocked before any thread exists, so that only sigwait below receives them; SIGUSR2 is how
  // the watcher says that the bus went away.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGUSR2}) sigaddset(&stop, sig);
  // Threads inherit the mask of the thread that creates them, which is why this comes before the
  // bus connection is opened.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto conn = dbus::Connection::OpenBus(G_BUS_TYPE_SESSION);
  if (!conn) {
    KLOG_ERROR("session bus: {}", conn.error().Text());
    return 1;
  }
  // Taken here because the callback runs on the watcher thread, where pthread_self would name that
  // thread instead.
  const pthread_t mainThread = pthread_self();
  std::atomic<bool> busLost{false};
  // Declared after `busLost`, so it is destroyed first and its watcher has been joined before the
  // flag goes away.
  SettingsOwner owner(*conn, options, [&] {
    busLost = true;
    // The signal is blocked, so one sent before the main thread reaches sigwait stays pending and
    // still wakes it.
    pthread_kill(mainThread, SIGUSR2);
  });
  if (auto started = owner.Start(); !started) {
    KLOG_ERROR("cannot serve {}: {}", options.module, started.error().Text());
    return 1;
  }
  // The demo and the tests wait for this line.
  KLOG_INFO("settings owner ready for {} at {} with {}", options.module, owner.Path(),
            options.file.string());
  korvel::log::Flush();
  int sig = 0;
  sigwait(&stop, &sig);
  // The flag decides, not the signal number: a lost bus gives status 1 even if SIGTERM was the
  // signal that sigwait returned.
  if (busLost) {
    KLOG_ERROR("the session bus went away");
    return 1;
  }
  KLOG_INFO("stopping on signal {}", sig);
  return 0;
}

}  // namespace korvel::devcloud

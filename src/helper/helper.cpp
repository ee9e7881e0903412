/*
 * Runs the helper's D-Bus service. newHelper probes the hardware and connects to the system bus,
 * and setupDBus then exports the methods, properties and introspection before it asks for the bus
 * name. Incoming calls land in the Reply methods, which hand the work to the binding checks, the
 * QOVID store or the privacy store and convert errors to D-Bus errors. The hardware record is the
 * state changed here under a lock.
 */
#include "helper/helper.h"

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "common/env_config.h"
#include "common/log.h"
#include "common/numbered_errors.h"
#include "dbus/caller_lookup.h"
#include "dbus/hardware_variant.h"
#include "dbus/shared_bus.h"
#include "hardware/hardware.h"
#include "hardware/os_info.h"

namespace korvel::helper {

namespace {

// Holds a plain pointer and owns nothing: it is null until SetInstance is called, and whoever owns
// the helper must clear it before destroying the object.
std::atomic<Helper*> instance{nullptr};

std::unexpected<dbus::MethodError> Numbered(const Error& err) {
  return std::unexpected<dbus::MethodError>(GenErrorByErr(err));
}

}  // namespace

Result<std::unique_ptr<Helper>> Helper::newHelper() {
  // Probing runs external programs; it overlaps the bus handshake to keep the start short.
  auto probe = std::async(std::launch::async, [] { return hardware::GetHardware(); });
  auto conn = dbus::SystemBus();
  // The probe is collected before either result is checked, so a failed bus connection still waits
  // for it. If both fail, the bus error is the one returned.
  auto hw = probe.get();
  if (!conn) return Fail(conn.error());
  if (!hw) return Fail(hw.error());
  return std::make_unique<Helper>(*conn, std::move(*hw),
                                  config::GetSetting(config::kKorvelIdOauthUri));
}

// Members are initialised in the order the class declares them, not the order written here. Since
// qovid_ is built from server_, server_ should stay declared ahead of it.
Helper::Helper(dbus::Connection conn, Hardware hw, std::string accountServer)
    : conn_(std::move(conn)),
      hw_(std::move(hw)),
      server_(std::move(accountServer)),
      qovid_(server_, QOVIDFilePath()),
      privacy_(PrivacyFilePath()) {
  // The helper never reports a user.
  hw_.Username.clear();
}

Helper* Helper::Instance() { return instance.load(); }

void Helper::SetInstance(Helper* helper) { instance.store(helper); }

std::vector<PropMember> Helper::DBusMembers() {
  // The member is registered by address, so it must stay in place while the property is served.
  return {Member("DeveloperMode", &developerMode_, "const")};
}

std::vector<dbus::MethodSpec> Helper::Methods() {
  using dbus::Method;
  // Each entry is bound to this object, so the helper must not be moved or destroyed while the
  // exports are active.
  return {
      Method("GetHardware", this, &Helper::GetHardware),
      Method("QOVID", this, &Helper::QOVID),
      Method("LocalBindCheck", this, &Helper::LocalBindCheck),
      Method("SendResetCaptcha", this, &Helper::SendResetCaptcha),
      Method("VerifyResetCaptcha", this, &Helper::VerifyResetCaptcha),
      Method("HasConfirmPrivacy", this, &Helper::HasConfirmPrivacy),
      Method("ConfirmPrivacy", this, &Helper::ConfirmPrivacy),
  };
}

std::vector<dbus::MethodSpec> Helper::StatusMethods() {
  return {dbus::Method("DeviceRegistered",
                       [this]() -> dbus::Reply<bool> { return qovid_.Registered(); })};
}

// Joins the method list, the property descriptions and the Properties interface into one document.
// Taking the methods from Methods() keeps the description in step with what setupDBus exports.
Result<std::string> Helper::IntrospectionDocument(Property& described) {
  auto properties = described.Introspection();
  if (!properties) return Fail(properties.error());
  const std::string interfaces = std::string("  <interface name=\"") + kHelperInterface + "\">\n" +
                                 dbus::MethodsXml(Methods()) + *properties + "  </interface>\n" +
                                 described.Interface();
  return dbus::IntrospectionDocument(kHelperName, interfaces);
}

// Requests the name last, so that a client which sees the name finds the objects already exported.
// On an early return, the exports made so far remain in exports_.
Status Helper::setupDBus() {
  auto methods = dbus::InterfaceExport::Export(conn_, kHelperPath, kHelperInterface, Methods());
  if (!methods) {
    KLOG_ERROR("Failed to export dbus object:{}", methods.error().Text());
    return Fail(methods.error());
  }
  exports_.push_back(std::move(*methods));
  auto status = dbus::InterfaceExport::Export(conn_, kHelperStatusPath, kHelperStatusInterface,
                                              StatusMethods());
  if (!status) {
    KLOG_ERROR("Failed to export dbus object:{}", status.error().Text());
    return Fail(status.error());
  }
  exports_.push_back(std::move(*status));

  // Describes the Properties interface only; the served set is the one filed in props_.
  auto described = NewProperty(*this);
  if (!described) {
    KLOG_ERROR("Failed to export dbus object props :{}", described.error().Text());
    return Fail(described.error());
  }
  if (auto added = props_.Add(kHelperInterface, *this); !added) {
    KLOG_ERROR("Failed to export dbus object props :{}", added.error().Text());
    return Fail(added.error());
  }

  auto document = IntrospectionDocument(**described);
  // A failure to build the document is put into the same result type as a failed export, so the
  // one check below covers both.
  auto introspection = document
                           ? dbus::ExportIntrospection(conn_, kHelperPath, *document)
                           : Result<std::unique_ptr<dbus::InterfaceExport>>(Fail(document.error()));
  if (!introspection) {
    KLOG_ERROR("Failed to introspecte:{}", introspection.error().Text());
    return Fail(introspection.error());
  }
  exports_.push_back(std::move(*introspection));

  if (auto exported = props_.Export(conn_, kHelperPath); !exported) {
    KLOG_FATAL("export service props to dbus fail:{}", exported.error().Text());
  }

  // Without queueing, a name that is already owned is reported at once instead of being granted at
  // some later time.
  auto reply = dbus::RequestName(conn_, kHelperName, dbus::kNameFlagDoNotQueue);
  if (!reply) {
    KLOG_ERROR("Failed to request dbus name:{}", reply.error().Text());
    return Fail(reply.error());
  }
  // Any reply but primary owner counts as failure, so a second instance stops here.
  if (*reply != dbus::kNameReplyPrimaryOwner) {
    return Fail(fmt::format("name {} already obtain", kHelperName));
  }
  return {};
}

// The lookup is deferred: it runs when the binding checks call it, after they have tested the
// arguments. The sender's name is copied into the closure, but the helper itself is held by
// pointer and must outlive it.
CallerLookup Helper::Caller(const dbus::Sender& sender) const {
  return [this, name = sender.name] { return dbus::GetDbusSender(name, conn_); };
}

dbus::Reply<Hardware> Helper::GetHardware() {
  // Read outside the lock; only the store and the copy exclude each other.
  auto [os, hostname] = hardware::GetOsAndHostname();
  std::lock_guard guard(hwMutex_);
  // Only these two fields are refreshed on each call; the rest dates from the start. A file that
  // cannot be read replaces the earlier value with an empty string.
  hw_.OS = std::move(os);
  hw_.Hostname = std::move(hostname);
  // The reply is copied from the record before the guard is released, so a concurrent call cannot
  // change it halfway.
  return hw_;
}

dbus::Reply<std::string> Helper::QOVID() {
  auto qovid = qovid_.LoadQOVId();
  if (!qovid) return Numbered(qovid.error());
  return *qovid;
}

dbus::Reply<std::string> Helper::LocalBindCheck(const dbus::Sender& sender,
                                                const std::string& qovid, const std::string& uuid) {
  // The namespace qualifier is needed: inside the class the bare name would find this method
  // instead of the free function. The same holds for the two captcha methods.
  auto ubid = helper::LocalBindCheck(server_, Caller(sender), qovid, uuid);
  if (!ubid) return Numbered(ubid.error());
  return *ubid;
}

dbus::Reply<std::int32_t> Helper::SendResetCaptcha(const dbus::Sender& sender,
                                                   const std::string& ubid,
                                                   const std::string& account) {
  auto cd = helper::SendResetCaptcha(server_, Caller(sender), ubid, account);
  if (!cd) return Numbered(cd.error());
  return *cd;
}

dbus::Reply<bool> Helper::VerifyResetCaptcha(const dbus::Sender& sender, const std::string& ubid,
                                             const std::string& account, const std::string& code) {
  auto flag = helper::VerifyResetCaptcha(server_, Caller(sender), ubid, account, code);
  if (!flag) return Numbered(flag.error());
  return *flag;
}

dbus::Reply<bool> Helper::HasConfirmPrivacy(const std::string& key) {
  auto confirmed = privacy_.HasConfirmPrivacy(key);
  // Privacy errors are passed on as they are, without the numbering that the account errors get.
  if (!confirmed) return std::unexpected<dbus::MethodError>(confirmed.error());
  return *confirmed;
}

dbus::Reply<> Helper::ConfirmPrivacy(const std::string& key) {
  auto confirmed = privacy_.ConfirmPrivacy(key);
  if (!confirmed) return std::unexpected<dbus::MethodError>(confirmed.error());
  return {};
}

}  // namespace korvel::helper

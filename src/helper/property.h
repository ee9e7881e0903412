// Publishing declared members of an exported record as D-Bus properties, with our own
// org.freedesktop.DBus.Properties (Get, GetAll, Set and the addition SetBatch).
//
// A record publishes members through its declaration table, each member with its option string:
//
//   std::vector<PropMember> Thing::DBusMembers() {
//     return {Member("Mode", &mode_, "const"), Member("Level", &level_, "writeable,emit"),
//             Member("cache", &cache_, "-")};
//   }
//
// Option strings are comma-separated and compared exactly: "writeable" makes the property
// writable; the first of "emit"/"emittrue", "const"/"emitconst", "invalidates"/"emitinvalidates"
// gives the emit type (false without one); the first "name:<n>" gives the D-Bus name (the
// member's own name otherwise). A member without an option string, or with "-", is not published.
// A const property is never writable.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/dbus_error.h"
#include "common/error.h"
#include "dbus/connection.h"
#include "dbus/object_export.h"
#include "dbus/service_spec.h"
#include "dbus/variant.h"

namespace korvel::helper {

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kErrUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrPropertyNotFound =
    "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr const char* kErrReadOnly = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr const char* kErrInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";

enum class EmitType : int { False = 0, True = 1, Invalidates = 2, Const = 3 };

// The EmitsChangedSignal annotation value; "invalid value for EmitType" for anything else.
Result<std::string> EmitTypeText(EmitType emit);

// What an option string says about a member.
struct PropOptions {
  bool published = false;
  std::string name;
  bool writable = false;  // "writeable" and not const
  EmitType emit = EmitType::False;
};
PropOptions ParseOptions(std::string_view memberName, const std::optional<std::string>& options);

// One member of an exported record, declared with its option string.
struct PropMember {
  std::string name;
  std::optional<std::string> options;
  std::string signature;
  // Reads the live value.
  std::function<dbus::Variant()> get;
  // Makes a new value of the member's type from `value`; calling the result stores it.
  std::function<Result<std::function<void()>>(const dbus::Variant&)> convert;
};

template <typename T>
PropMember Member(std::string name, T* field, std::optional<std::string> options = std::nullopt) {
  return {std::move(name), std::move(options), dbus::SignatureOf<T>(),
          [field] { return dbus::ToVariant(*field); },
          [field](const dbus::Variant& value) -> Result<std::function<void()>> {
            auto converted = dbus::FromVariant<T>(value);
            if (!converted) return Fail(converted.error());
            return [field, v = std::move(*converted)] { *field = v; };
          }};
}

// An exported record that takes writes itself instead of having them stored in its members.
class Changer {
 public:
  virtual ~Changer() = default;
  // Called with the set's lock held: it must not call back into the set.
  virtual std::optional<DBusError> Change(const std::vector<std::string>& names,
                                          const dbus::VariantMap& values) = 0;
};

template <typename T>
concept PublishesMembers = requires(T& t) {
  { t.DBusMembers() } -> std::same_as<std::vector<PropMember>>;
};

// The property set of one exported record. Every operation holds the set's lock throughout.
class Property {
 public:
  using GetTrigger = std::function<Status(const std::string& name)>;

  struct Entry {
    PropMember member;
    std::string name;
    bool writable;
    EmitType emit;
  };

  // Use NewProperty.
  Property(std::vector<Entry> entries, Changer* changer);

  // The set does not look at `iface`; MultiProp routes by it.
  dbus::Reply<dbus::Variant> Get(const std::string& iface, const std::string& name);
  dbus::Reply<dbus::VariantMap> GetAll(const std::string& iface);
  // Stores the value (no signal is sent), or hands it to the record's Changer.
  dbus::Reply<> Set(const std::string& iface, const std::string& name, const dbus::Variant& value);
  // An empty name list stands for every key of `values`. Names are checked first, then every
  // value is converted, then all are stored: a failure stores nothing.
  dbus::Reply<> SetBatch(const std::string& iface, std::vector<std::string> names,
                         const dbus::VariantMap& values);
  // Sends PropertiesChanged(iface, values, names) from the exported path.
  dbus::Reply<> Emit(const std::string& iface, const std::vector<std::string>& names,
                     const dbus::VariantMap& values);

  // The <property> elements of the published members.
  Result<std::string> Introspection();
  // The <interface> element of org.freedesktop.DBus.Properties as this set serves it.
  std::string Interface();
  // The Properties methods, bound to this set.
  std::vector<dbus::MethodSpec> Methods();

  // Remembers the connection and path and exports the set as Properties on the path.
  Status Export(const dbus::Connection& conn, const std::string& path);
  // For code that changes members directly.
  std::mutex& Lock() { return mut_; }
  void SetGetTrigger(GetTrigger trigger);

 private:
  friend class MultiProp;
  void SetTarget(const dbus::Connection& conn, const std::string& path);
  const Entry* Find(const std::string& name) const;
  std::optional<DBusError> CheckWritable(const std::string& name) const;

  std::mutex mut_;
  std::vector<Entry> entries_;  // in declaration order
  std::map<std::string, std::size_t> props_;
  Changer* changer_;
  dbus::Connection conn_;
  std::string path_;
  GetTrigger getTrigger_;
  std::unique_ptr<dbus::InterfaceExport> export_;
};

Result<std::shared_ptr<Property>> MakeProperty(std::vector<PropMember> members, Changer* changer);

// The property set of `object`: a record publishing members, or a pointer to one.
template <typename T>
Result<std::shared_ptr<Property>> NewProperty(T&& object) {
  using Object = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<Object>) {
    if (object == nullptr) return Fail("interface is not struct");
    return NewProperty(*object);
  } else if constexpr (!std::is_class_v<Object> || !PublishesMembers<Object>) {
    return Fail("interface is not struct");
  } else {
    Changer* changer = nullptr;
    if constexpr (std::is_base_of_v<Changer, Object>) changer = &object;
    return MakeProperty(object.DBusMembers(), changer);
  }
}

// Several property sets on one object path, one per interface name.
class MultiProp {
 public:
  // Builds a set for `object` and files it under `iface`, replacing an earlier one.
  template <typename T>
  Result<std::shared_ptr<Property>> Add(const std::string& iface, T&& object) {
    auto set = NewProperty(std::forward<T>(object));
    if (!set) return set;
    std::lock_guard guard(lock_);
    iface_.insert_or_assign(iface, *set);
    return set;
  }

  dbus::Reply<dbus::Variant> Get(const std::string& iface, const std::string& name);
  dbus::Reply<dbus::VariantMap> GetAll(const std::string& iface);
  dbus::Reply<> Set(const std::string& iface, const std::string& name, const dbus::Variant& value);
  dbus::Reply<> SetBatch(const std::string& iface, std::vector<std::string> names,
                         const dbus::VariantMap& values);

  std::string Interface();
  std::vector<dbus::MethodSpec> Methods();
  // Gives every set the connection and path, then exports Properties on the path.
  Status Export(const dbus::Connection& conn, const std::string& path);

 private:
  // The set filed under `iface`, looked up under `lock_` only.
  dbus::Reply<std::shared_ptr<Property>> Lookup(const std::string& iface);

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Property>> iface_;
  std::unique_ptr<dbus::InterfaceExport> export_;
};

}  // namespace korvel::helper

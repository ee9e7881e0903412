/*
 * Serves record members as D-Bus properties: option strings decide which members are published and
 * how, and the resulting set answers reads, writes, signals and introspection. A method call
 * reaches a set directly or through a router that picks the set by interface name. The set locks
 * itself, finds the name, then reads through the member's getter, or writes through a Changer if
 * it has one and through the member's converter otherwise. Signals need the connection and path
 * that exporting provides.
 */
#include "helper/property.h"

#include <glib.h>

#include <ranges>

#include "common/log.h"
#include "dbus/gobject_ptr.h"

namespace korvel::helper {

namespace {

std::unexpected<dbus::MethodError> Refuse(const char* name, std::string text) {
  return std::unexpected<dbus::MethodError>(DBusError{name, std::move(text)});
}

// The pieces are views into `options`, whose text must outlive the list. Spaces are not trimmed,
// so "emit, writeable" yields " writeable", which ParseOptions does not recognise.
std::vector<std::string_view> SplitOptions(std::string_view options) {
  std::vector<std::string_view> list;
  for (const auto part : std::views::split(options, ',')) {
    list.emplace_back(part.begin(), part.end());
  }
  return list;
}

std::string Escape(std::string_view text) {
  dbus::GCharPtr escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped.get();
}

std::string PropertiesInterfaceXml(const std::vector<dbus::MethodSpec>& methods) {
  return std::string("  <interface name=\"") + kPropertiesInterface + "\">\n" +
         dbus::MethodsXml(methods) +
         "    <signal name=\"PropertiesChanged\">\n"
         "      <arg name=\"interface\" type=\"s\" direction=\"out\"/>\n"
         "      <arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"/>\n"
         "      <arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"/>\n"
         "    </signal>\n"
         "  </interface>\n";
}

// The Properties methods over any object with Get, GetAll, Set and SetBatch.
template <typename Target>
std::vector<dbus::MethodSpec> PropertiesMethods(Target* target) {
  using dbus::Reply;
  using dbus::Variant;
  using dbus::VariantMap;
  // The handlers keep the bare `target` pointer, so the target must outlive the specs and any
  // export that holds them.
  return {
      dbus::Method("Get",
                   [target](const std::string& iface, const std::string& name) -> Reply<Variant> {
                     return target->Get(iface, name);
                   }),
      dbus::Method("GetAll",
                   [target](const std::string& iface) -> Reply<VariantMap> {
                     return target->GetAll(iface);
                   }),
      dbus::Method("Set",
                   [target](const std::string& iface, const std::string& name, const Variant& value)
                       -> Reply<> { return target->Set(iface, name, value); }),
      dbus::Method("SetBatch",
                   [target](const std::string& iface, const std::vector<std::string>& names,
                            const VariantMap& values) -> Reply<> {
                     return target->SetBatch(iface, names, values);
                   }),
  };
}

dbus::Reply<> FromChanger(const std::optional<DBusError>& error) {
  if (error) return std::unexpected<dbus::MethodError>(*error);
  return {};
}

}  // namespace

Result<std::string> EmitTypeText(EmitType emit) {
  switch (emit) {
    case EmitType::False:
      return "false";
    case EmitType::True:
      return "true";
    case EmitType::Invalidates:
      return "invalidates";
    case EmitType::Const:
      return "const";
  }
  return Fail("invalid value for EmitType");
}

// For a member Level, "writeable,emit,const,name:Volume" gives the name Volume, emit True and
// writable, since the later const is ignored; "const,writeable" gives emit Const and read-only. An
// empty option string, unlike a missing one, publishes the member read-only under its own name.
PropOptions ParseOptions(std::string_view memberName, const std::optional<std::string>& options) {
  PropOptions parsed;
  if (!options || *options == "-") return parsed;
  parsed.published = true;
  parsed.name = std::string(memberName);
  bool named = false;
  bool emitSet = false;
  bool writeable = false;
  for (const std::string_view option : SplitOptions(*options)) {
    if (option == "writeable") writeable = true;
    if (!emitSet) {
      if (option == "emit" || option == "emittrue") {
        parsed.emit = EmitType::True;
        emitSet = true;
      } else if (option == "const" || option == "emitconst") {
        parsed.emit = EmitType::Const;
        emitSet = true;
      } else if (option == "invalidates" || option == "emitinvalidates") {
        parsed.emit = EmitType::Invalidates;
        emitSet = true;
      }
    }
    if (!named && option.starts_with("name:")) {
      parsed.name = std::string(option.substr(5));
      named = true;
    }
  }
  // Decided after the loop because const may follow writeable in the string.
  parsed.writable = writeable && parsed.emit != EmitType::Const;
  return parsed;
}

Result<std::shared_ptr<Property>> MakeProperty(std::vector<PropMember> members, Changer* changer) {
  std::vector<Property::Entry> entries;
  for (PropMember& member : members) {
    // Must come before `member` is moved into the entry, as it reads the member's name and
    // options.
    const PropOptions options = ParseOptions(member.name, member.options);
    if (!options.published) continue;
    Property::Entry entry{std::move(member), options.name, options.writable, options.emit};
    // A later declaration of the same D-Bus name replaces the earlier one.
    auto same = std::ranges::find(entries, entry.name, &Property::Entry::name);
    // The replacement takes the earlier entry's slot, so declaring A, B, A lists the second A
    // first, and names in `entries` stay unique.
    if (same != entries.end()) {
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return Fail("result is empty");
  return std::make_shared<Property>(std::move(entries), changer);
}

Property::Property(std::vector<Entry> entries, Changer* changer)
    : entries_(std::move(entries)), changer_(changer) {
  // The map holds positions in entries_, which keeps its size and order after construction. Names
  // must be unique, as MakeProperty ensures: emplace would leave a second equal name out of the
  // map.
  for (std::size_t i = 0; i < entries_.size(); ++i) props_.emplace(entries_[i].name, i);
}

const Property::Entry* Property::Find(const std::string& name) const {
  const auto it = props_.find(name);
  return it == props_.end() ? nullptr : &entries_[it->second];
}

// Set and SetBatch dereference the result of Find without testing it, which holds only because
// this check has passed under the same lock.
std::optional<DBusError> Property::CheckWritable(const std::string& name) const {
  const Entry* entry = Find(name);
  if (entry == nullptr) return DBusError{kErrPropertyNotFound, "no such property: " + name};
  if (!entry->writable) return DBusError{kErrReadOnly, "property is read-only: " + name};
  return std::nullopt;
}

dbus::Reply<dbus::Variant> Property::Get(const std::string&, const std::string& name) {
  std::lock_guard guard(mut_);
  const Entry* entry = Find(name);
  if (entry == nullptr) return Refuse(kErrPropertyNotFound, "no such property: " + name);
  // Runs with mut_ held, so the trigger must not call the set's own methods, which would lock the
  // mutex again. Its failure is only logged, and the caller still gets the current value. GetAll
  // does not run it.
  if (getTrigger_) {
    if (auto triggered = getTrigger_(name); !triggered) {
      KLOG_ERROR("get property trigger error {}", triggered.error().Text());
    }
  }
  return entry->member.get();
}

dbus::Reply<dbus::VariantMap> Property::GetAll(const std::string&) {
  std::lock_guard guard(mut_);
  dbus::VariantMap all;
  for (const Entry& entry : entries_) all.insert_or_assign(entry.name, entry.member.get());
  return all;
}

dbus::Reply<> Property::Set(const std::string&, const std::string& name,
                            const dbus::Variant& value) {
  std::lock_guard guard(mut_);
  if (auto refused = CheckWritable(name)) return std::unexpected<dbus::MethodError>(*refused);
  // The Changer gets the variant unconverted, so checking the value's type is left to it.
  if (changer_ != nullptr) return FromChanger(changer_->Change({name}, {{name, value}}));
  auto store = Find(name)->member.convert(value);
  if (!store)
    return Refuse(kErrInvalidArg, "invalid value for " + name + ": " + store.error().Text());
  (*store)();
  return {};
}

dbus::Reply<> Property::SetBatch(const std::string&, std::vector<std::string> names,
                                 const dbus::VariantMap& values) {
  std::lock_guard guard(mut_);
  if (names.empty()) {
    for (const auto& [name, value] : values) names.push_back(name);
  }
  for (const std::string& name : names) {
    if (auto refused = CheckWritable(name)) return std::unexpected<dbus::MethodError>(*refused);
  }
  // The Changer receives the whole value map, including keys that are not in `names`, and a name
  // without a value is not refused here as it is in the loop below.
  if (changer_ != nullptr) return FromChanger(changer_->Change(names, values));
  // Collects the writes without doing them, so a bad third value leaves the first two members
  // untouched. Keys of `values` that are not in `names` are ignored.
  std::vector<std::function<void()>> stores;
  for (const std::string& name : names) {
    const auto value = values.find(name);
    if (value == values.end()) return Refuse(kErrInvalidArg, "no value for " + name);
    auto store = Find(name)->member.convert(value->second);
    if (!store) {
      return Refuse(kErrInvalidArg, "invalid value for " + name + ": " + store.error().Text());
    }
    stores.push_back(std::move(*store));
  }
  for (const auto& store : stores) store();
  return {};
}

dbus::Reply<> Property::Emit(const std::string& iface, const std::vector<std::string>& names,
                             const dbus::VariantMap& values) {
  std::lock_guard guard(mut_);
  if (names.empty() && values.empty()) return Refuse(kErrInvalidArg, "nothing to emit");
  if (!names.empty() && !values.empty() && names.size() != values.size()) {
    return Refuse(kErrInvalidArg, "names and values differ in number");
  }
  // With names given and `values` empty, the size check passes but this loop refuses the first
  // name. With `names` empty it checks nothing, and `values` goes out as given.
  for (const std::string& name : names) {
    if (Find(name) == nullptr || !values.contains(name)) {
      return Refuse(kErrPropertyNotFound, "no such property: " + name);
    }
  }
  // conn_ is empty until SetTarget fills it; before that, the call takes the failure branch
  // instead of emitting.
  auto sent = conn_ ? conn_.EmitSignal(path_, kPropertiesInterface, "PropertiesChanged",
                                       dbus::MakeTuple(iface, values, names))
                    : Status(Fail("the property set is not exported"));
  if (!sent) {
    KLOG_ERROR("conn.Emit fail err={}", sent.error().Text());
    return Refuse("org.freedesktop.DBus.Error.Failed", sent.error().Text());
  }
  return {};
}

Result<std::string> Property::Introspection() {
  std::lock_guard guard(mut_);
  std::string xml;
  for (const Entry& entry : entries_) {
    auto emit = EmitTypeText(entry.emit);
    if (!emit) return Fail(emit.error());
    xml += "    <property name=\"" + Escape(entry.name) + "\" type=\"" +
           Escape(entry.member.signature) + "\" access=\"" +
           (entry.writable ? "readwrite" : "read") +
           "\">\n"
           "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
           "value=\"" +
           *emit + "\"/>\n    </property>\n";
  }
  return xml;
}

std::vector<dbus::MethodSpec> Property::Methods() { return PropertiesMethods(this); }

std::string Property::Interface() { return PropertiesInterfaceXml(Methods()); }

// Lets a MultiProp equip its sets for Emit while it alone exports the Properties interface on the
// path.
void Property::SetTarget(const dbus::Connection& conn, const std::string& path) {
  std::lock_guard guard(mut_);
  conn_ = conn;
  path_ = path;
}

Status Property::Export(const dbus::Connection& conn, const std::string& path) {
  SetTarget(conn, path);
  auto exported = dbus::InterfaceExport::Export(conn, path, kPropertiesInterface, Methods());
  if (!exported) return Fail(exported.error());
  // Locked only now because SetTarget takes mut_ itself and the mutex is not recursive. If the
  // export above fails, the connection and path stay set.
  std::lock_guard guard(mut_);
  export_ = std::move(*exported);
  return {};
}

void Property::SetGetTrigger(GetTrigger trigger) {
  std::lock_guard guard(mut_);
  getTrigger_ = std::move(trigger);
}

// Returns a shared pointer so that lock_ is released before the set takes its own lock, and so
// that the set survives the call if Add replaces it meanwhile.
dbus::Reply<std::shared_ptr<Property>> MultiProp::Lookup(const std::string& iface) {
  std::lock_guard guard(lock_);
  const auto it = iface_.find(iface);
  if (it == iface_.end()) return Refuse(kErrUnknownInterface, "no such interface: " + iface);
  return it->second;
}

dbus::Reply<dbus::Variant> MultiProp::Get(const std::string& iface, const std::string& name) {
  auto set = Lookup(iface);
  if (!set) return std::unexpected(set.error());
  return (*set)->Get(iface, name);
}

dbus::Reply<dbus::VariantMap> MultiProp::GetAll(const std::string& iface) {
  auto set = Lookup(iface);
  if (!set) return std::unexpected(set.error());
  return (*set)->GetAll(iface);
}

dbus::Reply<> MultiProp::Set(const std::string& iface, const std::string& name,
                             const dbus::Variant& value) {
  auto set = Lookup(iface);
  if (!set) return std::unexpected(set.error());
  return (*set)->Set(iface, name, value);
}

dbus::Reply<> MultiProp::SetBatch(const std::string& iface, std::vector<std::string> names,
                                  const dbus::VariantMap& values) {
  auto set = Lookup(iface);
  if (!set) return std::unexpected(set.error());
  return (*set)->SetBatch(iface, std::move(names), values);
}

std::vector<dbus::MethodSpec> MultiProp::Methods() { return PropertiesMethods(this); }

std::string MultiProp::Interface() { return PropertiesInterfaceXml(Methods()); }

Status MultiProp::Export(const dbus::Connection& conn, const std::string& path) {
  std::lock_guard guard(lock_);
  // Takes each set's mutex while holding lock_, so code that holds a set's lock, a Changer
  // included, must not call the router: the two could wait for each other. A set added later gets
  // no connection here, and its Emit fails until Export runs again.
  for (const auto& [name, set] : iface_) set->SetTarget(conn, path);
  auto exported = dbus::InterfaceExport::Export(conn, path, kPropertiesInterface, Methods());
  if (!exported) return Fail(exported.error());
  export_ = std::move(*exported);
  return {};
}

}  // namespace korvel::helper

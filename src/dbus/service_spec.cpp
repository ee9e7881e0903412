/*
 * Builds introspection XML from the tables of methods, signals and properties that a service
 * declares. IntrospectionXml writes the document for a whole ServiceSpec, while
 * IntrospectionDocument wraps interface XML that the caller has already made. MethodsXml is the
 * piece shared with the single-interface export, so both describe methods alike. The text is built
 * by appending, and names from the tables pass through Escape on the way.
 */
#include "dbus/service_spec.h"

#include "dbus/gobject_ptr.h"

namespace korvel::dbus {

namespace {

constexpr const char* kDocType =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

constexpr const char* kIntrospectableXml =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Set is listed as part of the standard interface, although InterfaceXml declares the service's
// own properties with read access.
constexpr const char* kPropertiesXml =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"props\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg name=\"interface\" type=\"s\" direction=\"out\"/>\n"
    "      <arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"/>\n"
    "      <arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

// The result is copied into a std::string before the GCharPtr frees GLib's buffer.
std::string Escape(const std::string& text) {
  GCharPtr escaped(g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size())));
  return escaped.get();
}

// One <arg> per complete type of `signature`.
void AppendArgs(std::string& xml, const std::string& signature, const char* direction) {
  const char* p = signature.c_str();
  while (*p != '\0') {
    const char* end = nullptr;
    // The scan finds the end of the first complete type and leaves the rest for the next round:
    // "a{sv}s" gives one argument a{sv} and then one s. An empty signature gives no arguments, and
    // text that is not a valid type ends the loop.
    if (!g_variant_type_string_scan(p, nullptr, &end)) break;
    xml += "      <arg type=\"" + Escape(std::string(p, end)) + "\" direction=\"" + direction +
           "\"/>\n";
    p = end;
  }
}

}  // namespace

// Returns only the method elements, indented to sit inside an interface element that the caller
// opens and closes.
std::string MethodsXml(const std::vector<MethodSpec>& methods) {
  std::string xml;
  for (const MethodSpec& m : methods) {
    xml += "    <method name=\"" + Escape(m.name) + "\">\n";
    AppendArgs(xml, m.in, "in");
    AppendArgs(xml, m.out, "out");
    xml += "    </method>\n";
  }
  return xml;
}

// The node name is escaped but interfaces is inserted as it stands, so it must be finished XML.
// Introspectable is added here and should not be in it; Properties is not added, so a caller that
// exports it has to include it.
std::string IntrospectionDocument(const std::string& nodeName, const std::string& interfaces) {
  return std::string(kDocType) + "<node name=\"" + Escape(nodeName) + "\">\n" + interfaces +
         kIntrospectableXml + "</node>\n";
}

namespace {

std::string InterfaceXml(const std::string& name, const std::vector<MethodSpec>& methods,
                         const std::vector<SignalSpec>& signals,
                         const std::vector<PropertySpec>& properties) {
  std::string xml = "  <interface name=\"" + Escape(name) + "\">\n";
  xml += MethodsXml(methods);
  for (const SignalSpec& s : signals) {
    xml += "    <signal name=\"" + Escape(s.name) + "\">\n";
    for (const SignalArg& a : s.args) {
      xml += "      <arg name=\"" + Escape(a.name) + "\" type=\"" + Escape(a.signature) +
             "\" direction=\"out\"/>\n";
    }
    xml += "    </signal>\n";
  }
  // The annotation tells clients that a change is announced together with its new value, so they
  // may keep a cached copy current from PropertiesChanged.
  for (const PropertySpec& p : properties) {
    xml += "    <property name=\"" + Escape(p.name) + "\" type=\"" + Escape(p.signature) +
           "\" access=\"read\">\n"
           "      <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
           "value=\"true\"/>\n"
           "    </property>\n";
  }
  xml += "  </interface>\n";
  return xml;
}

}  // namespace

std::string IntrospectionXml(const std::string& busName, const std::string& interface,
                             const ServiceSpec& spec) {
  std::string xml = kDocType;
  xml += "<node name=\"" + Escape(busName) + "\">\n";
  // The two standard interfaces come first, then the service's main interface, then moreInterfaces
  // in their declared order. A spec with no further interfaces simply ends after the main one.
  xml += kIntrospectableXml;
  xml += kPropertiesXml;
  xml += InterfaceXml(interface, spec.methods, spec.signals, spec.properties);
  for (const InterfaceSpec& more : spec.moreInterfaces) {
    xml += InterfaceXml(more.name, more.methods, more.signals, more.properties);
  }
  xml += "</node>\n";
  return xml;
}

}  // namespace korvel::dbus

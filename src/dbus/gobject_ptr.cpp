#include "dbus/gobject_ptr.h"

namespace korvel::dbus {

std::string GErrorText(const GError* error) {
  if (error == nullptr) return {};
  if (g_dbus_error_is_remote_error(error)) {
    GErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message;
  }
  return error->message;
}

}  // namespace korvel::dbus

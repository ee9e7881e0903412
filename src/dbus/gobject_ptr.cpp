#include "dbus/gobject_ptr.h"

namespace korvel::dbus {

std::string GErrorText(const GError* error) {
  if (error == nullptr) return {};
  // The text is taken from a copy that GLib makes on this thread, never read from the error
  // itself: the error of a synchronous call can be made on GDBus's worker thread (a connection
  // closing under the call) and reach this thread through GLib's own locks, which
  // ThreadSanitizer does not see. What GLib reads itself is left out of its reports
  // (scripts/tsan.supp).
  GErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message;
}

}  // namespace korvel::dbus

// A D-Bus error as a value: its name and its single string argument. Both error forms of the
// system (method-named and numbered JSON) are built as this and sent by the bus frame.
#pragma once

#include <string>

namespace korvel {

struct DBusError {
  std::string name;
  std::string message;

  bool operator==(const DBusError&) const = default;
};

}  // namespace korvel

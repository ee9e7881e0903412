// Signals of a connection delivered into a bounded queue, for the watcher tasks that react to
// them. The bus thread never waits: a signal that arrives while the queue is full is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/channel.h"
#include "dbus/connection.h"
#include "dbus/variant.h"

namespace korvel::dbus {

struct SignalMessage {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Variant body;  // the arguments as one tuple
};

// Which signals to take; an empty member matches anything. The bus daemon only routes signals
// that a match rule asks for (Connection::AddMatch).
struct SignalFilter {
  std::string interface {};
  std::string member{};
  std::string path{};
};

using SignalChannel = Channel<SignalMessage>;

// Subscribes on `conn` for the life of the connection; the queue closes when the connection does.
std::shared_ptr<SignalChannel> SubscribeSignals(const Connection& conn, const SignalFilter& filter,
                                                std::size_t capacity);

}  // namespace korvel::dbus

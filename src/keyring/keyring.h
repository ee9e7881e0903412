// The keyring store: small text items in the user's desktop keyring, keyed by a service name and a
// user name. Every operation answers within one second; a keyring that hangs (for example one
// waiting for an unlock prompt) never holds the caller longer. The operations block their caller
// for up to that second, so they must not be called on the bus thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::keyring {

// How long an operation waits for the keyring before it gives up.
inline constexpr std::chrono::milliseconds kTimeout{1000};

// The one "nothing stored yet" error; recognise it with Error::Is, never by its text.
const Error& ErrSecretNotFound();

// The stored text, ErrSecretNotFound, a time-out error or the keyring's own error.
Result<std::string> Get(std::string_view service, std::string_view user);

// Stores `text`, replacing an item with the same service and user.
Status Set(std::string_view service, std::string_view user, std::string_view text);

// Removes the item; ErrSecretNotFound when there is none.
Status Delete(std::string_view service, std::string_view user);

// Reading and writing as values, for a component that is handed the keyring it works with; the
// default is the user's keyring through the operations above.
struct Access {
  std::function<Result<std::string>(std::string_view service, std::string_view user)> get = Get;
  std::function<Status(std::string_view service, std::string_view user, std::string_view text)>
      set = Set;
};

// Operations whose keyring work has not finished yet, including those that timed out and are
// still waiting for the keyring.
std::size_t PendingTasks();

}  // namespace korvel::keyring

// The application cloud's event queue: one per process, first in first out, 150 events; a
// producer waits while it is full. The session record puts expired sessions on it, so it lives
// here, below both the session and the application-cloud service.
#pragma once

#include <any>
#include <cstddef>

#include "common/channel.h"

namespace korvel::session {

// Event kinds; kind 2 is never sent.
enum MsgType : int {
  MsgSessionClear = 1,   // Data: the application-cloud token (std::string)
  MsgLoginSucc = 3,      // Data: the VordaID (std::string)
  MsgSyncTime = 4,       // Data: now, Unix seconds (std::int64_t)
  MsgBackendCfg = 5,     // Data: none
  MsgSwitchRefresh = 6,  // Data: the VordaID (std::string)
};

struct MsgSt {
  int IType = 0;
  // Its type depends on the kind; handlers check it before use.
  std::any Data;
};

inline constexpr std::size_t kEventQueueCapacity = 150;

// The process's event queue, created on first use and never destroyed.
Channel<MsgSt>& EventQueue();

}  // namespace korvel::session

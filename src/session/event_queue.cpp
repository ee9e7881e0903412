#include "session/event_queue.h"

namespace korvel::session {

Channel<MsgSt>& EventQueue() {
  // Producers on any thread may still be sending while the process exits.
  static auto* queue = new Channel<MsgSt>(kEventQueueCapacity);
  return *queue;
}

}  // namespace korvel::session

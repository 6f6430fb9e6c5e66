#pragma once

#include "protocol/message.h"

namespace websocket {

// Where a handler's direct replies go: the requesting page's own send queue.
class Replier {
 public:
  virtual ~Replier() = default;
  // Waits while the page's queue is full; dropped when the page is already gone.
  virtual void Reply(protocol::Message msg) = 0;
};

// Runs the handler for one page command. May block (a full task queue, a slow device), so it
// runs on the page's command worker, never on the network thread. Unknown types are ignored.
void Dispatch(const protocol::ClientMessage& msg, Replier& requester);

}  // namespace websocket

#include "websocket/buffered_socket.h"

namespace websocket {

// Only the synchronous WebSocket calls use this, and the gateway makes none; bytes still
// queued are not waited for.
void teardown(beast::role_type role, BufferedSocket& socket, error_code& ec) {
  socket.queue()->Detach();
  bws::teardown(role, socket.next_layer(), ec);
}

}  // namespace websocket

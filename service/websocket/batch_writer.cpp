#include "websocket/batch_writer.h"

#include <sys/socket.h>

#include <cerrno>

namespace websocket {

long WriteOnce(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w >= 0) return static_cast<long>(w);
    if (errno != EINTR) return -errno;
  }
}

}  // namespace websocket

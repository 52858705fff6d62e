#pragma once

#include <fcntl.h>

namespace tarnwick::session {

// Asio opens sockets without close-on-exec; helper processes spawned by the window's engine would
// otherwise inherit them (and keep a peer's connection open after we closed ours).
inline void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tarnwick::session

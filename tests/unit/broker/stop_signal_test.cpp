#include "broker/stop_signal.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace tarnwick::broker {
namespace {

// A connected pair of sockets; `alive` tells whether the first still carries bytes both ways.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool alive() const {
    char byte = 'x';
    if (::send(fds[0], &byte, 1, MSG_NOSIGNAL) != 1) return false;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 1;
  }
};

TEST(StopSignal, TheStopShutsDownTheHeldListenerOnly) {
  struct Case {
    const char* name;
    bool release;        // the loop releases its socket before ending
    bool drop_receiver;  // the loop goes away without a word
    bool shut_down;      // the held socket is shut down by the stop
  };
  for (const Case& c : {Case{"held", false, false, true}, Case{"released", true, false, false},
                        Case{"loop gone", false, true, false}}) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    auto [sender, receiver] = make_stop_signal();
    std::optional<StopReceiver> loop(std::move(receiver));
    loop->hold_listener(pair.fds[0]);
    if (c.release) loop->release_listener();
    if (c.drop_receiver) loop.reset();
    sender.send();
    EXPECT_EQ(pair.alive(), !c.shut_down);
  }
}

}  // namespace
}  // namespace tarnwick::broker

#pragma once
// The clock of a session's waits of a fixed length (the TCP connect time-out, the MQTT reconnect
// pause): the steady clock in the program; in a test one that moves only when the test moves it,
// so that the length of a wait can be told apart from how long a busy machine took.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tarnwick::session {

namespace asio = boost::asio;

class SessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~SessionClock() = default;
  virtual TimePoint now() = 0;
  // Completes once at has come on this clock, on the caller's executor. It may lose an
  // operator|| race: cancelled, it completes at once.
  virtual asio::awaitable<void> wait_until(TimePoint at) = 0;
};

// The steady clock, with a steady_timer for each wait.
SessionClock& steady_session_clock();

}  // namespace tarnwick::session

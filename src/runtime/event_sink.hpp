#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// Where events for the page go: the window's bridge in the program, a recorder in tests, standard
// output in the harness. Safe to call from any thread; events handed over by one thread reach the
// page in that order.
class EventSink {
 public:
  virtual ~EventSink() = default;

  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Events handed over but not yet delivered. Producers hold back while this is high, so a slow
  // page makes a session count dropped frames instead of memory growing.
  virtual std::size_t backlog() const = 0;
};

}  // namespace tarnwick

#pragma once
// An EventSink for tests: records every event, can pretend to be a page that has stopped taking
// events, and describes events in a short text form for exact comparisons.

#include "runtime/event_sink.hpp"
#include "json/reader.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick::testing_support {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
    changed_.notify_all();
  }

  std::size_t backlog() const override { return stalled_ ? std::size_t{1} << 30 : 0; }

  // A stalled sink reports a huge backlog, so the pump holds back as it would for a slow page.
  void stall(bool on) { stalled_ = on; }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until done(events) holds; false when the time runs out first.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::atomic<bool> stalled_{false};
};

inline std::string text_or_null(const json::Value& object, const char* key) {
  const auto* members = object.as_object();
  auto it = members->find(key);
  if (it == members->end()) return "<missing>";
  if (it->second.is_null()) return "null";
  if (const auto* s = it->second.as_string()) return *s;
  return "<not text>";
}

inline std::size_t byte_count(const json::Value& object) {
  const auto* members = object.as_object();
  auto it = members->find("bytes");
  if (it == members->end() || !it->second.is_array()) return 0;
  return it->second.as_array()->size();
}

// "state connecting 正在连接 127.0.0.1:9" or "frame rx null 5 127.0.0.1:9" (direction, text,
// number of bytes, peer).
inline std::string describe(const RecordedEvent& event) {
  auto value = json::parse(event.payload);
  if (!value || !value->is_object()) return "<unreadable> " + event.payload;
  if (event.name == "session://state")
    return "state " + text_or_null(*value, "state") + " " + text_or_null(*value, "message");
  return "frame " + text_or_null(*value, "direction") + " " + text_or_null(*value, "text") + " " +
         std::to_string(byte_count(*value)) + " " + text_or_null(*value, "peer");
}

inline std::vector<std::string> describe_all(const std::vector<RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace tarnwick::testing_support

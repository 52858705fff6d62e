#pragma once
// Drives one MqttClient and its event loop on a strand of a runtime of its own, the way the
// session does (poll, serve an action, or wait on both readinesses), and records every event.

#include "runtime/runtime.hpp"
#include "protocol/mqtt/event_loop.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick::test {

using namespace std::chrono_literals;

class EngineRunner {
 public:
  explicit EngineRunner(mqtt_client::ClientOptions options);
  ~EngineRunner();

  // Runs fn on the loop's strand and returns its result.
  mqtt_client::Result call(std::function<mqtt_client::Result(mqtt_client::MqttClient&)> fn);
  std::optional<mqtt_client::Event> next_event(std::chrono::milliseconds limit = 5000ms);
  std::size_t inflight();

  struct Shared;

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<Shared> shared_;
};

mqtt_client::ClientOptions local_options(unsigned short port, std::string client_id = "c");

}  // namespace tarnwick::test

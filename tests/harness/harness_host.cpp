#include "harness/harness_host.hpp"

#include "json/writer.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnwick::harness {

void LineWriter::write_line(std::string line) {
  line += '\n';
  const std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void StdoutEventSink::emit(std::string_view event, std::string payload_json) {
  std::string line = "{\"event\":";
  json::append_string(line, event);
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  out_.write_line(std::move(line));
}

std::expected<std::unique_ptr<HarnessHost>, std::string> HarnessHost::create() {
  auto sessions = Runtime::create("quillmoor-io");
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto state = std::make_unique<AppState>(std::move(*sessions));
  // Tests keep the local broker on loopback; the app itself always listens on every interface.
  if (const char* bind = std::getenv("TARNWICK_HARNESS_BROKER_BIND"))
    state->broker.bind_host = bind;
  return std::unique_ptr<HarnessHost>(new HarnessHost(std::move(state)));
}

HarnessHost::HarnessHost(std::unique_ptr<AppState> state)
    : state_(std::move(state)), host_{*state_, events_} {}

HarnessHost::~HarnessHost() {
  state_->runtime->stop();
}

}  // namespace tarnwick::harness

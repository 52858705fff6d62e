#include "harness/harness_host.hpp"

#include "json/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::harness {

namespace {

// False once standard output is gone (the reader has closed it): what is left is dropped.
bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void LineWriter::write_line(std::string line) {
  line += '\n';
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return gathered_.size() < kMaxGathered; });
  if (writing_) {
    gathered_ += line;
    return;
  }
  writing_ = true;
  std::string out = std::move(line);
  for (;;) {
    lock.unlock();
    write_all(out);
    lock.lock();
    if (gathered_.empty()) break;
    // The two buffers trade places, so neither is allocated anew while lines keep coming.
    out.clear();
    std::swap(out, gathered_);
    drained_.notify_all();
  }
  writing_ = false;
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
  // Benchmarks compare worker counts; otherwise the program's own count.
  unsigned workers = 0;
  if (const char* text = std::getenv("TARNWICK_HARNESS_WORKERS"))
    workers = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  auto sessions = Runtime::create("quillmoor-io", workers);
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

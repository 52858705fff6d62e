#pragma once
// tarnwick-harness as a child process on two pipes, for benchmarks that measure the backend the
// way a page reaches it: one JSON line in per call, answers and events as lines out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnwick::harness {

class HarnessProcess {
 public:
  explicit HarnessProcess(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HarnessProcess() {
    if (to_ >= 0) ::close(to_);  // end of input: the harness answers what is due and exits
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool write_line(std::string line) {
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next line, or nullopt when none comes within limit (or the harness has gone).
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd readable{from_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Calls cmd with the argument object's text and returns the answer line; the event lines read
  // on the way go to on_event.
  std::optional<std::string> call(std::string_view cmd, std::string_view args,
                                  const std::function<void(const std::string&)>& on_event = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string id = std::to_string(++last_id_);
    std::string line = "{\"id\":" + id + ",\"cmd\":\"";
    line += cmd;
    line += "\",\"args\":";
    line += args;
    line += '}';
    if (!write_line(std::move(line))) return std::nullopt;
    const std::string prefix = "{\"id\":" + id + ",";
    for (;;) {
      auto got = read_line(limit);
      if (!got) return std::nullopt;
      if (got->starts_with(prefix)) return got;
      if (on_event) on_event(*got);
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::uint64_t last_id_ = 0;
};

}  // namespace tarnwick::harness

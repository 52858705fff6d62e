#pragma once
// Real peers for the MQTT tests: child processes (mosquitto and its command-line tools) started
// by the test and stopped by their pid, and a private mosquitto on an ephemeral 127.0.0.1 port.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnwick::test {

using namespace std::chrono_literals;

// A child process whose standard output and error go to a file.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::string& output_file);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after grace; reaps the child either way.
  void stop(std::chrono::milliseconds grace = 3000ms);
  void kill_now();
  // Waits for the child to end by itself; its exit status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A fresh directory under $TMPDIR (or /tmp), removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An unused TCP port on 127.0.0.1 (bound, read back and released).
unsigned short free_port();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(unsigned short port);

// A mosquitto of its own: listener on 127.0.0.1 at an ephemeral port, its log (every type) in a
// file of the test's directory. extra_conf is appended to the configuration.
class Mosquitto {
 public:
  explicit Mosquitto(std::string extra_conf = "allow_anonymous true\n");
  ~Mosquitto() { stop(); }

  unsigned short port() const { return port_; }
  // (Re)starts on the same port; waits until it accepts connections.
  void start();
  void stop();
  bool running() { return process_.running(); }

  std::string log() const { return read_file(dir_.file("mosquitto.log")); }
  // Waits until the log holds needle; false on time-out.
  bool wait_log(const std::string& needle, std::chrono::milliseconds limit = 5000ms) const;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string extra_conf_;
  unsigned short port_;
  Process process_;
};

// Runs a mosquitto command-line tool to its end (bounded); its exit status and output.
struct ToolResult {
  std::optional<int> status;
  std::string output;
};
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s);

// Polls cond every 10 ms until it holds or limit passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return cond();
}

}  // namespace tarnwick::test

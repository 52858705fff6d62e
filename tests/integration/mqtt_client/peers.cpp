/*
 * Starts and reaps the real peers of the MQTT tests. Process forks a program with its output sent
 * to a file and records the wait status once it reaps the child, so later calls answer from that
 * record. Mosquitto writes its configuration into its own TempDir, starts the broker through
 * Process on a port taken once from free_port, and polls port_open until the broker listens or
 * exits. run_tool runs a program to its end under a limit and reads the output file back. Every
 * timed wait goes through eventually's 10 ms polling.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tarnwick::test {

Process::Process(const std::vector<std::string>& argv, const std::string& output_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Read before fork because the child compares it with getppid after setting the death signal: a
  // parent that died before prctl would never send that signal, so the child exits with 127
  // instead of outliving the test.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {
    // The child dies with the test, even when the test itself crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Output is appended, so a restart of the same Mosquitto keeps its earlier log in the same
    // file. Stdin is /dev/null, so the child never reads the test's input.
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    // Reached only when execvp failed, so wait then reports 127.
    _exit(127);
  }
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

bool Process::running() {
  // Once a status is recorded the child has been reaped, and waitpid is not called on that pid
  // again.
  if (pid_ < 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ < 0) return status_;
  eventually([&] { return !running(); }, limit);
  if (!status_) return std::nullopt;
  // Follows the shell convention: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!eventually([&] { return !running(); }, grace)) kill_now();
  }
  // The pid is forgotten even when no status was recorded, so the destructor and later calls send
  // no further signal.
  pid_ = -1;
}

void Process::kill_now() {
  if (pid_ < 0) return;
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A blocking reap is enough here because SIGKILL cannot be caught.
    waitpid(pid_, &status, 0);
    status_ = status;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tw-mqtt-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Binding to port 0 makes the kernel choose a port, which getsockname reads back before the socket
// is released.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

std::string current_user() {
  const passwd* entry = getpwuid(getuid());
  // Falls back to root when the uid has no passwd entry.
  return entry ? entry->pw_name : "root";
}

}  // namespace

Mosquitto::Mosquitto(std::string extra_conf)
    : extra_conf_(std::move(extra_conf)), port_(free_port()) {
  start();
}

void Mosquitto::start() {
  write_file(dir_.file("mosquitto.conf"), "listener " + std::to_string(port_) +
                                              " 127.0.0.1\n"
                                              "log_dest stdout\n"
                                              "log_type all\n"
                                              "persistence false\n"
                                              // Started as root it would switch to its own
                                              // user, which cannot read the test's files.
                                              "user " +
                                              current_user() + "\n" + extra_conf_);
  // Line-buffered: the log is read while the broker runs.
  process_ = Process({"stdbuf", "-oL", "mosquitto", "-c", dir_.file("mosquitto.conf")},
                     dir_.file("mosquitto.log"));
  // Polling stops as soon as the broker either listens or exits. The second running() check tells
  // the two apart, so a broker that quits on its configuration fails at once with its log, not
  // after 5 s.
  if (!eventually([&] { return port_open(port_) || !process_.running(); }, 5000ms) ||
      !process_.running())
    throw std::runtime_error("mosquitto did not start:\n" + log());
}

void Mosquitto::stop() {
  process_.stop();
}

bool Mosquitto::wait_log(const std::string& needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return log().find(needle) != std::string::npos; }, limit);
}

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  TempDir dir;
  ToolResult result;
  Process p(argv, dir.file("out"));
  result.status = p.wait(limit);
  // On time-out the child is killed and reaped before its output is read and the TempDir is
  // removed.
  if (!result.status) p.kill_now();
  result.output = read_file(dir.file("out"));
  return result;
}

}  // namespace tarnwick::test

/*
 * Runs the peer script under /usr/bin/python3 with its stdout on a pipe, and takes the first line
 * it prints as the port. read_line reads that pipe one byte at a time. stop sends SIGTERM, reaps
 * the child and closes the pipe, and the destructor calls it.
 */
#pragma once
// Starts tests/integration/tcp_client/peer.py in one of its modes and stops it by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarnwick::testing_support {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 puts on
    // its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all{"/usr/bin/python3", PEER_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn");
    // A port line that never comes leaves the string empty, and std::stoul then throws.
    port_ = static_cast<std::uint16_t>(std::stoul(read_line(std::chrono::seconds(10))));
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // The next line the peer prints; empty when the time runs out or the peer has gone.
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // The 50 ms poll bound lets the deadline be checked again; a partial line is returned when
      // the deadline passes.
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      // Resetting pid_ and out_ lets stop run again, from the destructor, without a second kill or
      // close.
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::testing_support

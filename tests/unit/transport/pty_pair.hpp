#pragma once
// A kernel pseudo-terminal pair for tests: the test holds the master, the code under test opens
// the slave by its path like any serial device. Kept free of <termios.h>, so it can sit next to
// code that uses the kernel's termios2.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testing_support {

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    // Until someone opens the slave, the master's reads fail with EIO; holding one slave
    // descriptor of our own keeps the pair usable whatever the code under test does.
    keeper_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PtyPair() {
    close_master();
    if (keeper_ >= 0) ::close(keeper_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && keeper_ >= 0 && !path_.empty(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }

  // The session then sees the end of its input (a hang-up); the keeper goes too, or the slave
  // would stay open.
  void close_master() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void close_keeper() {
    if (keeper_ >= 0) ::close(keeper_);
    keeper_ = -1;
  }

  // Bytes that reached the line and wait there, unread by anyone on the slave side.
  int waiting_on_line() const {
    int count = 0;
    return ::ioctl(keeper_, FIONREAD, &count) == 0 ? count : -1;
  }

  // True once the master can read: the slave side has written something.
  bool master_readable(std::chrono::milliseconds limit) const {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  bool write_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads from the master until `count` bytes arrived (never more) or `limit` passed.
  std::vector<std::uint8_t> read_some(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string path_;
};

}  // namespace tarnwick::testing_support

/*
 * Lists descriptors by walking /proc/self/fd, keeping those whose link names a socket and whose
 * close-on-exec flag is clear.
 */
#pragma once
// The process's own socket descriptors that a spawned helper process would inherit.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing_support {

inline std::vector<int> sockets_without_cloexec() {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    // Entries whose link cannot be read, such as one closed meanwhile, are skipped instead of
    // throwing.
    if (error || !target.starts_with("socket:")) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A failing fcntl returns negative flags, and that descriptor is left out.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) open.push_back(fd);
  }
  return open;
}

}  // namespace tarnwick::testing_support

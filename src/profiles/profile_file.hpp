#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::profiles {

// A profile file beyond this is not one this program wrote: reading it would only exhaust memory.
inline constexpr std::size_t kMaxProfileFileBytes = std::size_t(16) << 20;

// The file's bytes; none when the file does not exist (ENOENT, ENOTDIR). Anything but a regular
// file (a FIFO would block the reader for good, a device such as /dev/zero never ends) and a file
// larger than `limit` bytes are refused without being read. Any other failure, including one to
// read the file's status, is the system's error text, so a caller never takes an unreadable file
// for an empty one.
std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t limit = kMaxProfileFileBytes);

// The system calls that replace a file, one by one, so that a test can make any of them fail
// (tests run as root, whom permissions do not stop). Each has the system call's contract: -1 and
// errno on failure.
struct FileCalls {
  std::function<int(char* name_template)> make_temp;  // mkostemp, mode 0600, close-on-exec
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> sync;
  std::function<int(int fd)> close;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path)> open_folder;

  static FileCalls system();
};

struct ReplaceError {
  std::string text;
  // The new content is in place although a later step (making the folder's entry durable)
  // failed: what the new file names must not be undone.
  bool replaced = false;
};

// Replaces the file's content as one step: a temporary file (mode 0600) in the same folder,
// written, flushed to disk and renamed over the old one, the folder then flushed too. Every step
// is checked; a failure before the rename leaves the old file as it was and no temporary file.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                               std::string_view content,
                                               const FileCalls& calls = FileCalls::system());

}  // namespace tarnwick::profiles

#include "profiles/profile_file.hpp"

#include "system/os_error.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarnwick::profiles {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string error_text(int error_number) {
  return system::os_error_text(error_number);
}

std::string too_large(std::size_t limit) {
  return fmt::format("file is larger than the limit of {} bytes", limit);
}

// A folder is refused in the system's own words, as reading it would have been.
std::string not_regular(mode_t mode) {
  return S_ISDIR(mode) ? error_text(EISDIR) : std::string("not a regular file");
}

std::expected<void, std::string> write_all(const FileCalls& calls, int fd,
                                           std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = calls.write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    // The I/O layer names this fault by its kind, as the sessions do.
    if (n == 0) return std::unexpected(std::string("write zero"));
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

FileCalls FileCalls::system() {
  return FileCalls{
      [](char* name_template) { return ::mkostemp(name_template, O_CLOEXEC); },
      [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* from, const char* to) { return ::rename(from, to); },
      [](const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
  };
}

std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path, std::size_t limit) {
  // The type is known before the file is opened: opening a device can have effects of its own.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(error_text(errno));
  }
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular(status.st_mode));
  // Non-blocking, and looked at again once open: what the path names may have been replaced
  // in between.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(error_text(errno));
  if (::fstat(file.fd, &status) != 0) return std::unexpected(error_text(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular(status.st_mode));
  if (static_cast<std::uintmax_t>(status.st_size) > limit)
    return std::unexpected(too_large(limit));
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (content.size() + static_cast<std::size_t>(n) > limit)
      return std::unexpected(too_large(limit));
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path,
                                               std::string_view content, const FileCalls& calls) {
  const std::filesystem::path folder = path.parent_path();
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = calls.make_temp(temp.data());
  if (fd < 0) return std::unexpected(ReplaceError{error_text(errno)});
  bool open = true;
  auto fail = [&](std::string text) -> std::expected<void, ReplaceError> {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceError{std::move(text)});
  };
  if (auto written = write_all(calls, fd, content); !written) return fail(written.error());
  if (calls.sync(fd) != 0) return fail(error_text(errno));
  // A close can report a write that failed late (on some file systems only then).
  open = false;
  if (calls.close(fd) != 0) return fail(error_text(errno));
  if (calls.rename(temp.c_str(), path.c_str()) != 0) return fail(error_text(errno));

  // The rename reaches the disk with the folder. The new content is in place from here on, so a
  // failure is reported as such, and nothing is left to remove.
  auto folder_failed = [](int error_number) -> std::expected<void, ReplaceError> {
    return std::unexpected(ReplaceError{error_text(error_number), true});
  };
  const int dir = calls.open_folder(folder.c_str());
  if (dir < 0) return folder_failed(errno);
  if (calls.sync(dir) != 0) {
    const int error_number = errno;
    ::close(dir);
    return folder_failed(error_number);
  }
  if (calls.close(dir) != 0) return folder_failed(errno);
  return {};
}

}  // namespace tarnwick::profiles

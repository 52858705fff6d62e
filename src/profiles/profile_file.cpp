#include "profiles/profile_file.hpp"

#include "system/os_error.hpp"

#include <fcntl.h>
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

std::expected<void, std::string> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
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

std::expected<std::optional<std::string>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(error_text(errno));
  }
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(error_text(errno));
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view content) {
  const std::filesystem::path folder = path.parent_path();
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600.
  Fd file{::mkostemp(temp.data(), O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(error_text(errno));
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto written = write_all(file.fd, content); !written) return fail(written.error());
  if (::fsync(file.fd) != 0) return fail(error_text(errno));
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return fail(error_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(error_text(errno));
  // The rename itself reaches the disk with the folder; the new file is in place either way.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace tarnwick::profiles

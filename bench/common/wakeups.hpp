#pragma once
// How often the threads of a process went to sleep, read from /proc: every voluntary context
// switch is a wait that some other thread (or the kernel, for a socket or pipe) had to end with a
// wake-up. Taken before and after a round, the difference per request tells how many hand-offs
// between threads a request costs, which on a loopback link bounds its rate more than the work
// itself does.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarnwick::bench {

// The voluntary context switches of every thread of pid so far (0 when it cannot be read).
inline std::uint64_t voluntary_switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string status = tasks + "/" + entry->d_name + "/status";
    std::FILE* file = std::fopen(status.c_str(), "r");
    if (file == nullptr) continue;  // the thread has ended meanwhile
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
      unsigned long long n = 0;
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) {
        total += n;
        break;
      }
    }
    std::fclose(file);
  }
  ::closedir(dir);
  return total;
}

// Wake-ups per request of a few processes over one round.
class WakeupCount {
 public:
  explicit WakeupCount(std::initializer_list<pid_t> pids) {
    for (pid_t pid : pids) {
      if (count_ == kMax) break;
      pids_[count_] = pid;
      before_[count_] = voluntary_switches(pid);
      ++count_;
    }
  }
  // Per request since construction, for the index-th pid given.
  double per_request(std::size_t index, double requests) const {
    if (index >= count_ || requests <= 0) return 0;
    return static_cast<double>(voluntary_switches(pids_[index]) - before_[index]) / requests;
  }

 private:
  static constexpr std::size_t kMax = 4;
  pid_t pids_[kMax] = {};
  std::uint64_t before_[kMax] = {};
  std::size_t count_ = 0;
};

}  // namespace tarnwick::bench

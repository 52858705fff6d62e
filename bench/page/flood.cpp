// The peer of the page benchmark: listens on 127.0.0.1, takes a number of connections, and on
// "go" from its input writes to each connection at a steady rate, for a number of seconds:
//  - small frames: one small frame at a time, each write on its own deadline so that the session
//    reads them one by one rather than as one long run;
//  - lines (a line length given): every 5 ms a burst of that many lines' worth, in one write,
//    as a device that prints lines does through a serial-to-network bridge; the session reads
//    each burst as one large frame.
// On "warm" before it, it writes the same for half a second first, numbered on from there.
//
//   bench_page_flood <frames or lines per second per connection> <seconds> <connections>
//                    [line length]
// prints "port <n>" once listening, "warmed <n>" after a warm-up, "sent <frames or lines per
// connection>" when done.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Lines go out in bursts of 5 ms.
constexpr long kBurstsPerSecond = 200;

void sleep_until(std::int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
              static_cast<long>(deadline % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// A short write would tear a frame apart: the peer waits until the whole of it is in the socket.
bool send_all(const std::vector<int>& peers, const char* data, std::size_t size) {
  for (int fd : peers) {
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
  }
  return true;
}

// Writes `total` frames or lines at `rate` a second, numbered from `first`; returns how many
// went out before a peer went away.
long write_for(const std::vector<int>& peers, long rate, long total, long line_length, long first) {
  long sent = 0;
  if (line_length == 0) {
    const std::int64_t interval = 1'000'000'000 / rate;
    std::int64_t deadline = now_ns();
    char frame[32];
    for (; sent < total; ++sent) {
      int n = std::snprintf(frame, sizeof frame, "frame %010ld\n", first + sent);
      if (!send_all(peers, frame, static_cast<std::size_t>(n))) break;
      deadline += interval;
      sleep_until(deadline);
    }
    return sent;
  }
  const long per_burst = rate / kBurstsPerSecond;
  std::string burst(static_cast<std::size_t>(per_burst * line_length), '.');
  std::int64_t deadline = now_ns();
  while (sent < total) {
    for (long i = 0; i < per_burst; ++i) {
      // "line 0000000042 ......\n": numbered, padded to the line length.
      char* line = burst.data() + i * line_length;
      char head[24];
      int n = std::snprintf(head, sizeof head, "line %010ld ", first + sent + i);
      std::memcpy(line, head, static_cast<std::size_t>(n));
      line[line_length - 1] = '\n';
    }
    if (!send_all(peers, burst.data(), burst.size())) break;
    sent += per_burst;
    deadline += 1'000'000'000 / kBurstsPerSecond;
    sleep_until(deadline);
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <rate> <seconds> <connections> [line length]\n", argv[0]);
    return 2;
  }
  const long rate = std::atol(argv[1]);
  const long seconds = std::atol(argv[2]);
  const int connections = std::atoi(argv[3]);
  const long line_length = argc == 5 ? std::atol(argv[4]) : 0;
  if (rate <= 0 || seconds <= 0 || connections <= 0 || line_length < 0 ||
      (line_length > 0 && (line_length < 16 || rate % kBurstsPerSecond != 0))) {
    std::fprintf(stderr, "lines are at least 16 bytes, at a multiple of %ld lines/s\n",
                 kBurstsPerSecond);
    return 2;
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, connections) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("port %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<int> peers;
  while (static_cast<int>(peers.size()) < connections) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peers.push_back(fd);
  }
  ::close(listener);

  char line[16] = {};
  long sent = 0;
  while (std::fgets(line, sizeof line, stdin) && std::strncmp(line, "warm", 4) == 0) {
    const long warmed = write_for(peers, rate, rate / 2, line_length, sent);
    if (warmed < rate / 2) return 1;
    sent += warmed;
    std::printf("warmed %ld\n", warmed);
    std::fflush(stdout);
  }
  if (std::strncmp(line, "go", 2) != 0) return 1;
  const long first = sent;
  sent = write_for(peers, rate, rate * seconds, line_length, first);
  std::printf("sent %ld\n", sent);
  std::fflush(stdout);
  // Stay connected until told to end, so the sessions stay open while the page is measured.
  while (std::fgets(line, sizeof line, stdin) && std::strncmp(line, "end", 3) != 0) {
  }
  for (int fd : peers) ::close(fd);
  return 0;
}

// The peer of the page benchmark: listens on 127.0.0.1, takes a number of connections, and on
// "go" from its input writes one small frame per connection at a steady rate, each write on its
// own deadline so that the session reads them one by one rather than as one long run.
//
//   bench_page_flood <frames per second per connection> <seconds> <connections>
// prints "port <n>" once listening, "sent <frames per connection>" when done.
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

void sleep_until(std::int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <rate> <seconds> <connections>\n", argv[0]);
    return 2;
  }
  const long rate = std::atol(argv[1]);
  const long seconds = std::atol(argv[2]);
  const int connections = std::atoi(argv[3]);
  if (rate <= 0 || seconds <= 0 || connections <= 0) return 2;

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

  char line[16];
  if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "go", 2) != 0) return 1;

  const std::int64_t interval = 1'000'000'000 / rate;
  const long total = rate * seconds;
  std::int64_t deadline = now_ns();
  long sent = 0;
  char frame[32];
  for (; sent < total; ++sent) {
    int n = std::snprintf(frame, sizeof frame, "frame %010ld\n", sent);
    for (int fd : peers) {
      if (::send(fd, frame, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) goto done;
    }
    deadline += interval;
    sleep_until(deadline);
  }
done:
  std::printf("sent %ld\n", sent);
  std::fflush(stdout);
  // Stay connected until told to end, so the sessions stay open while the page is measured.
  while (std::fgets(line, sizeof line, stdin) && std::strncmp(line, "end", 3) != 0) {
  }
  for (int fd : peers) ::close(fd);
  return 0;
}

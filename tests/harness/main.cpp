// tarnwick-harness: the app's command dispatcher without a window, driven by JSON lines on
// standard input; answers and events come back as JSON lines on standard output.
#include "harness/harness_host.hpp"
#include "harness/line_protocol.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>

int main() {
  // As in the app: a write to a peer that has gone fails with an error instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  auto host = tarnwick::harness::HarnessHost::create();
  if (!host) {
    std::fprintf(stderr, "tarnwick-harness: %s\n", host.error().c_str());
    return 101;
  }
  tarnwick::harness::serve_stdin(**host, std::cin);
  return 0;
}

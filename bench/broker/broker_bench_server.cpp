// Our broker in a process of its own for the benchmark, so its peak memory is its own. Listens
// on 127.0.0.1 at the port given (or one the system picks for 0 via a probe), prints "port N",
// and runs until standard input ends.

#include "runtime/runtime.hpp"
#include "broker/broker_lifecycle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) return 2;
  auto runtime = tarnwick::Runtime::create("broker-bench", 0, 0);
  if (!runtime) return 1;
  tarnwick::BrokerSlot slot;
  slot.bind_host = "127.0.0.1";
  auto status = tarnwick::broker::start_broker(slot, (*runtime)->executor(), std::uint16_t(port));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  std::cout << "port " << status->port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)tarnwick::broker::stop_broker(slot);
  (*runtime)->stop();
  return 0;
}

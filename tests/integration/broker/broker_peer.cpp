// Our broker in a process of its own, on 127.0.0.1, for the tests that drive real clients.
// Prints "port N" once it listens; then reads commands from stdin, one per line:
//   stop   -> "stopped" once the stop has returned
//   start  -> "port N" (the port of the first start) or "error TEXT"
// End of input stops the broker and ends the process.

#include "test_broker.hpp"

#include <iostream>
#include <string>

int main() {
  using tarnwick::broker::test::TestBroker;
  TestBroker broker;
  const std::uint16_t port = broker.start();
  if (port == 0) return 1;
  std::cout << "port " << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") {
      broker.stop();
      std::cout << "stopped" << std::endl;
    } else if (line == "start") {
      auto status = broker.start(port);
      if (status)
        std::cout << "port " << status->port << std::endl;
      else
        std::cout << "error " << status.error() << std::endl;
    }
  }
  return 0;
}

#pragma once
// Start, stop and status of the broker held in a BrokerSlot: the bodies of the three broker
// commands, apart from reading their arguments.

#include "broker/broker_slot.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace tarnwick::broker {

// Listens on the slot's bind host and starts the accept loop on io; a broker that already runs
// answers its stored status and nothing changes. Waits for nothing but the socket calls.
std::expected<BrokerStatus, std::string> start_broker(BrokerSlot& slot,
                                                      boost::asio::io_context::executor_type io,
                                                      std::uint16_t port);

// Signals the stop, which shuts the listening socket down at once, so that a start on the same
// port may follow; then waits (at most a second) until the loop has closed it and ended the
// connections. Answers the stopped status whether or not a broker ran.
std::expected<BrokerStatus, std::string> stop_broker(BrokerSlot& slot);

std::expected<BrokerStatus, std::string> broker_status(BrokerSlot& slot);

}  // namespace tarnwick::broker

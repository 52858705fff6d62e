#pragma once

#include "broker/broker_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

namespace tarnwick::broker {

// Largest packet body a client may send.
inline constexpr std::size_t kMaxPacketBody = 1'048'576;
// A client whose deliveries pile up beyond this is not reading them: it is disconnected.
inline constexpr std::size_t kClientQueueLimitBytes = 64u << 20;

// Serves one client from its first byte to the end of its connection. Runs on the socket's
// executor, which must be a strand of its own; the socket must be in non-blocking mode.
boost::asio::awaitable<void> broker_client_loop(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<SharedBrokerState> state);

}  // namespace tarnwick::broker

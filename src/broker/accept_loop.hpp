#pragma once

#include "broker/broker_state.hpp"
#include "broker/stop_signal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace tarnwick::broker {

// Runs on the acceptor's executor (a strand) until the stop comes. Each connection gets its own
// task on a strand of its own on io. Accept errors pause and accept again, so the loop only
// leaves on the stop; leaving empties the client table, closes the connections that have not sent
// CONNECT yet, and closes the listening socket before telling the stop signal.
boost::asio::awaitable<void> broker_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                                std::shared_ptr<SharedBrokerState> state,
                                                StopReceiver stop,
                                                boost::asio::io_context::executor_type io);

}  // namespace tarnwick::broker

#pragma once

#include "broker/broker_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tarnwick::broker {

// Largest packet body a client may send.
inline constexpr std::size_t kMaxPacketBody = 1'048'576;
// A client whose deliveries pile up beyond this is not reading them: it is disconnected.
inline constexpr std::size_t kClientQueueLimitBytes = 64u << 20;
// Above this much queued for a client, the publishers whose messages go to it are read no
// further until it has taken half of it, so that a reader slower than its publishers holds them
// back (as TCP would between two peers) instead of losing messages.
inline constexpr std::size_t kClientQueueMarkBytes = 4u << 20;
// A client that has written nothing for this long while above the mark has stopped reading.
inline constexpr auto kClientStallLimit = std::chrono::seconds(5);
// A connection that has not sent its CONNECT by then is closed.
inline constexpr auto kConnectLimit = std::chrono::seconds(30);
// A packet whose changes to the state take long (a SUBSCRIBE or UNSUBSCRIBE of very many
// filters, the end of a client with very many subscriptions) lets go of the broker lock once a
// section has done this much work or taken about kSectionBudget, whichever comes first, and takes
// it again after the other tasks of its thread had their turn. The work is counted (see
// SectionWork) so that a section is bounded whatever the processor's speed; the time keeps it
// brief on a processor slower than the count assumes. The count allows about a millisecond of
// subscription changes on an ordinary desktop processor.
inline constexpr std::size_t kSectionWorkLimit = 2048;
inline constexpr auto kSectionBudget = std::chrono::milliseconds(1);

// Serves one client from its first byte to the end of its connection, on the socket's executor,
// which must be a strand of its own. Returns at once: the connection's task runs only while it
// has something to do, and an idle connection holds no suspended task, only its readiness wait.
void broker_client_loop(boost::asio::ip::tcp::socket socket,
                        std::shared_ptr<SharedBrokerState> state);

}  // namespace tarnwick::broker

#include "broker/broker_lifecycle.hpp"

#include "broker/accept_loop.hpp"
#include "broker/broker_state.hpp"
#include "broker/listener.hpp"
#include "system/local_addresses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <utility>

namespace tarnwick::broker {

namespace asio = boost::asio;

namespace {

constexpr const char* kSlotUnusable = "本地服务器状态不可用";
constexpr auto kStopWaitLimit = std::chrono::milliseconds(1000);

// Runs f on the handle under the slot lock. A failure inside marks the slot unusable for good,
// as the state it leaves behind cannot be trusted.
template <class F>
auto with_slot(BrokerSlot& slot, F f) -> std::expected<decltype(f(slot.handle)), std::string> {
  std::lock_guard lock(slot.mutex);
  if (slot.unusable) return std::unexpected(kSlotUnusable);
  try {
    return f(slot.handle);
  } catch (...) {
    slot.unusable = true;
    return std::unexpected(kSlotUnusable);
  }
}

// A handle whose loop has gone no longer accepts connections, so it must not be reported as a
// running broker, nor keep a start from listening again.
bool is_live(const std::optional<BrokerHandle>& handle) {
  return handle && handle->shutdown.accepting();
}

std::vector<std::string> local_addresses() {
  std::vector<std::string> texts;
  auto listed = system::list_local_ips();
  if (!listed) return texts;
  for (auto& entry : *listed) texts.push_back(std::move(entry.address));
  return texts;
}

}  // namespace

std::expected<BrokerStatus, std::string> start_broker(BrokerSlot& slot,
                                                      asio::io_context::executor_type io,
                                                      std::uint16_t port) {
  if (port == 0) return std::unexpected("端口必须在 1 到 65535 之间");
  std::lock_guard start_guard(slot.start_mutex);

  auto running =
      with_slot(slot, [](std::optional<BrokerHandle>& handle) -> std::optional<BrokerStatus> {
        if (is_live(handle)) return handle->status;
        return std::nullopt;
      });
  if (!running) return std::unexpected(running.error());
  if (*running) return **running;

  auto loop_strand = asio::make_strand(io);
  auto acceptor = open_broker_listener(loop_strand, slot.bind_host, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code error;
  const std::uint16_t bound_port = acceptor->local_endpoint(error).port();

  auto [shutdown, stop] = make_stop_signal();
  asio::co_spawn(loop_strand,
                 broker_accept_loop(std::move(*acceptor), new_broker_state(), std::move(stop), io),
                 asio::detached);

  BrokerStatus status{true, bound_port, local_addresses()};
  auto stored = with_slot(slot, [&](std::optional<BrokerHandle>& handle) {
    handle = BrokerHandle{status, std::move(shutdown)};
    return true;
  });
  // On failure the stop signal's sending end is dropped here, which ends the loop just started.
  if (!stored) return std::unexpected(stored.error());
  return status;
}

std::expected<BrokerStatus, std::string> stop_broker(BrokerSlot& slot) {
  auto taken = with_slot(slot, [](std::optional<BrokerHandle>& handle) {
    std::optional<BrokerHandle> out = std::move(handle);
    handle.reset();
    if (out) out->shutdown.send();
    return out;
  });
  if (!taken) return std::unexpected(taken.error());
  // Outside the slot lock: status may be asked meanwhile.
  if (*taken) (*taken)->shutdown.wait_stopped(kStopWaitLimit);
  return BrokerStatus{};
}

std::expected<BrokerStatus, std::string> broker_status(BrokerSlot& slot) {
  return with_slot(slot, [](std::optional<BrokerHandle>& handle) {
    return is_live(handle) ? handle->status : BrokerStatus{};
  });
}

}  // namespace tarnwick::broker

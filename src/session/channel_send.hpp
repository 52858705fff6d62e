#pragma once
// Sending into a command channel as a coroutine, waiting for room in turn with the other waiting
// senders. Kept out of channel.hpp: g++ 12 crashes compiling the session kinds' large coroutines
// when these coroutine templates stand in a header they include.

#include "session/channel.hpp"

#include <type_traits>

namespace tarnwick::session {

// send_in_order as an asynchronous operation: completes on the caller's executor with nullopt
// once the item is in, or with the item when the channel closed first.
template <class T, class Token>
auto async_send_in_order(Sender<T>& sender, std::type_identity_t<T> item, Token&& token) {
  return asio::async_initiate<Token, void(std::optional<T>)>(
      [&sender](auto handler, T item) {
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                         asio::execution::outstanding_work.tracked);
        sender.send_in_order(std::move(item), [handler = std::move(handler),
                                               executor](std::optional<T> back) mutable {
          asio::post(executor, [handler = std::move(handler), back = std::move(back)]() mutable {
            std::move(handler)(std::move(back));
          });
        });
      },
      token, std::move(item));
}

// Waits for room as long as it takes, in turn with the other waiting senders. A closed channel
// gives the item back.
template <class T>
asio::awaitable<std::expected<void, T>> async_send(Sender<T>& sender, std::type_identity_t<T> item) {
  switch (sender.try_send(item)) {
    case TrySend::ok:
      co_return std::expected<void, T>{};
    case TrySend::closed:
      co_return std::unexpected(std::move(item));
    case TrySend::full:
      break;
  }
  std::optional<T> back =
      co_await async_send_in_order(sender, std::move(item), asio::use_awaitable);
  if (back) co_return std::unexpected(std::move(*back));
  co_return std::expected<void, T>{};
}

}  // namespace tarnwick::session

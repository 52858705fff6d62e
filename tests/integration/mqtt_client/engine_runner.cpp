/*
 * Runs an MQTT client and its event loop in a coroutine on a strand of a runtime of its own. Test
 * threads reach it through an unbounded channel of actions, which the coroutine runs against the
 * client and loop, and through a mutex-guarded deque that receives every event the loop yields.
 * call and inflight post an action and block on a promise for its result, and destruction closes
 * the channel so the coroutine can finish before the runtime stops.
 */
#include "engine_runner.hpp"

#include "peers.hpp"
#include "session/channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <stdexcept>

namespace tarnwick::test {

using namespace boost::asio::experimental::awaitable_operators;
using mqtt_client::Event;

using Action = std::function<void(mqtt_client::MqttClient&, mqtt_client::MqttEventLoop&)>;

// Shared by the coroutine and test threads: events is touched only under mutex, and ended is set
// by the spawn's completion handler whether the coroutine returned or threw.
struct EngineRunner::Shared {
  std::mutex mutex;
  std::deque<Event> events;
  session::Sender<Action> actions;
  std::atomic<bool> ended{false};
};

namespace {

asio::awaitable<void> run_engine(std::shared_ptr<EngineRunner::Shared> shared,
                                 session::Receiver<Action> actions,
                                 mqtt_client::ClientOptions options, Runtime* runtime) {
  const auto strand = co_await asio::this_coro::executor;
  auto [client, loop] = mqtt_client::make_mqtt_client(strand, std::move(options), runtime);
  for (;;) {
    // Ready events are drained before any action runs.
    if (auto event = loop->try_poll()) {
      std::lock_guard lock(shared->mutex);
      shared->events.push_back(std::move(*event));
      continue;
    }
    auto got = actions.try_receive();
    if (got.item) {
      (*got.item)(client, *loop);
      continue;
    }
    // The channel ends once its sender is reset, as the destructor does; until then, empty means
    // wait.
    if (got.ended()) break;
    // Sleeps until a new action or a new event is ready, whichever comes first.
    co_await (actions.async_ready(asio::as_tuple(asio::use_awaitable)) || loop->ready());
  }
}

}  // namespace

EngineRunner::EngineRunner(mqtt_client::ClientOptions options)
    : shared_(std::make_shared<Shared>()) {
  auto runtime = Runtime::create("quillmoor-io", 2, 2);
  if (!runtime) throw std::runtime_error(runtime.error());
  runtime_ = std::move(*runtime);
  auto [tx, rx] = session::make_channel<Action>(session::kUnbounded);
  shared_->actions = std::move(tx);
  // The completion handler keeps its own reference to shared, so it can still set ended.
  asio::co_spawn(asio::make_strand(runtime_->io()),
                 run_engine(shared_, std::move(rx), std::move(options), runtime_.get()),
                 [shared = shared_](std::exception_ptr) { shared->ended = true; });
}

EngineRunner::~EngineRunner() {
  // Closing the sender lets the loop break; the runtime is stopped only after that, or after 5 s,
  // so an action is not cut off midway.
  shared_->actions.reset();
  eventually([&] { return shared_->ended.load(); }, 5s);
  runtime_->stop();
}

mqtt_client::Result EngineRunner::call(
    std::function<mqtt_client::Result(mqtt_client::MqttClient&)> fn) {
  // The promise is shared with the action, so it stays alive if this call gives up first.
  auto done = std::make_shared<std::promise<mqtt_client::Result>>();
  auto future = done->get_future();
  Action action = [fn = std::move(fn), done](mqtt_client::MqttClient& client,
                                             mqtt_client::MqttEventLoop&) {
    done->set_value(fn(client));
  };
  shared_->actions.try_send(action);
  if (future.wait_for(5s) != std::future_status::ready)
    return std::unexpected(std::string("test: no answer"));
  return future.get();
}

std::size_t EngineRunner::inflight() {
  auto done = std::make_shared<std::promise<std::size_t>>();
  auto future = done->get_future();
  Action action = [done](mqtt_client::MqttClient&, mqtt_client::MqttEventLoop& loop) {
    done->set_value(loop.inflight());
  };
  shared_->actions.try_send(action);
  // SIZE_MAX marks that no count came back within 5 s.
  if (future.wait_for(5s) != std::future_status::ready) return SIZE_MAX;
  return future.get();
}

std::optional<Event> EngineRunner::next_event(std::chrono::milliseconds limit) {
  std::optional<Event> out;
  // Polls until an event appears or limit passes, and takes events in the order the loop produced
  // them.
  eventually(
      [&] {
        std::lock_guard lock(shared_->mutex);
        if (shared_->events.empty()) return false;
        out = std::move(shared_->events.front());
        shared_->events.pop_front();
        return true;
      },
      limit);
  return out;
}

mqtt_client::ClientOptions local_options(unsigned short port, std::string client_id) {
  mqtt_client::ClientOptions options;
  options.client_id = std::move(client_id);
  options.host = "127.0.0.1";
  options.port = port;
  return options;
}

}  // namespace tarnwick::test

#pragma once
// An AppState with a real session runtime, a recording sink, and a command runtime on which the
// command bodies run as they do in the program.

#include "../../unit/session/recording_sink.hpp"
#include "commands/app_state.hpp"
#include "commands/session_commands.hpp"
#include "registry/registry.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

namespace tarnwick::testing_support {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = Runtime::create("tw-test-io", 2, 1);
    ASSERT_TRUE(runtime.has_value());
    state_ = std::make_unique<AppState>(std::move(*runtime));
    host_ = std::make_unique<CommandHost>(*state_, sink_, commands_.get_executor());
  }
  void TearDown() override {
    // The reply waits' timer would keep the pool busy for the rest of its 65 s.
    commands_.stop();
    commands_.join();
    state_.reset();
  }

  std::expected<void, std::string> open(std::string id, SessionConfig config) {
    return session::open_session(sink_, *state_, std::move(id), std::move(config));
  }

  // Runs a command body on the command runtime's intake, as the dispatcher does, and waits for
  // its answer (bounded). The waiting commands take their reply wait as a further argument.
  template <class Request, class... Wait>
  CommandAnswer call(void (*body)(CommandHost&, Request, AnswerFn, Wait...), Request request,
                     std::type_identity_t<Wait>... wait) {
    auto answer = call_later(body, std::move(request), wait...);
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer in time>"));
    return answer.get();
  }

  template <class Request, class... Wait>
  std::future<CommandAnswer> call_later(void (*body)(CommandHost&, Request, AnswerFn, Wait...),
                                        Request request, std::type_identity_t<Wait>... wait) {
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answered->get_future();
    boost::asio::post(host_->intake, [this, body, request = std::move(request), answered,
                                      wait...]() mutable {
      body(
          *host_, std::move(request),
          [answered](CommandAnswer answer) { answered->set_value(std::move(answer)); }, wait...);
    });
    return future;
  }

  // The described events of one name ("session://state" or "session://frame"), in order.
  static std::vector<std::string> described(const std::vector<RecordedEvent>& events,
                                            std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(describe(e));
    return out;
  }
  std::vector<std::string> states() const { return described(sink_.events(), "session://state"); }
  std::vector<std::string> frames() const { return described(sink_.events(), "session://frame"); }
  // For predicates of RecordingSink::wait_for, which hold the sink's lock.
  static std::vector<std::string> frames_in(const std::vector<RecordedEvent>& events) {
    return described(events, "session://frame");
  }

  // Waits until a state event whose description starts with prefix has arrived.
  bool wait_state(const std::string& prefix,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return sink_.wait_for(
        [&](const std::vector<RecordedEvent>& events) {
          for (const auto& e : events)
            if (e.name == "session://state" && describe(e).rfind(prefix, 0) == 0) return true;
          return false;
        },
        limit);
  }

  RecordingSink sink_;
  std::unique_ptr<AppState> state_;
  boost::asio::thread_pool commands_{2};
  std::unique_ptr<CommandHost> host_;
};

}  // namespace tarnwick::testing_support

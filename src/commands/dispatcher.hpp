#pragma once

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "commands/reply_deadlines.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

// The JSON text of a command's result, or the failure text the page's promise is rejected with.
using CommandAnswer = std::expected<std::string, std::string>;
using AnswerFn = std::function<void(CommandAnswer)>;

// What the host (the window's bridge, the harness, a test) hands every command besides its
// arguments. Copies share the intake and the deadlines.
struct CommandHost {
  CommandHost(AppState& state, EventSink& events, boost::asio::any_io_executor tasks)
      : state(state),
        events(events),
        tasks(tasks),
        intake(boost::asio::make_strand(tasks)),
        replies(ReplyDeadlines::create(tasks)) {}

  AppState& state;
  EventSink& events;  // where session events go
  // The command runtime on which task commands run; separate from the session runtime.
  boost::asio::any_io_executor tasks;
  // Task commands are taken in one at a time, in the order they were called, up to the moment
  // their session's channel has them (or they wait for room in it, in turn): two sends called
  // one after the other reach the session in that order however many threads the runtime has.
  // Taking in never waits, so one full channel holds up nobody else.
  boost::asio::strand<boost::asio::any_io_executor> intake;
  // The reply waits of the commands that wait for a session's answer.
  std::shared_ptr<ReplyDeadlines> replies;
};

// Takes one call from the page. Returns false, without calling answer, when the name is none of
// the commands; the host then answers "Command {} not found". In-place commands are answered
// before this returns; task commands are answered later, from a command-runtime thread or from the
// session thread that has the answer.
bool dispatch_command(CommandHost& host, std::string_view name, std::string args_json,
                      AnswerFn answer);

}  // namespace tarnwick

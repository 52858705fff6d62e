#pragma once

#include "commands/app_state.hpp"
#include "runtime/event_sink.hpp"
#include "commands/reply_deadlines.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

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
  // Task commands taken in on the session runtime itself, as the program and the harness run
  // them: their command then reaches the session's channel on a session thread, so the session
  // takes it up on that same thread instead of a second thread having to be woken for it. The
  // intake never waits, so it keeps no session from running (see runtime/runtime.cpp for what was
  // measured).
  CommandHost(AppState& state, EventSink& events)
      : CommandHost(state, events, state.runtime_handle) {}
  CommandHost(AppState& state, EventSink& events, boost::asio::any_io_executor tasks)
      : state(state),
        events(events),
        tasks(tasks),
        intake(boost::asio::make_strand(tasks)),
        replies(ReplyDeadlines::create(tasks)),
        profile_worker(std::make_shared<boost::asio::thread_pool>(1)) {}

  AppState& state;
  EventSink& events;  // where session events go
  // Where task commands run.
  boost::asio::any_io_executor tasks;
  // Task commands are taken in one at a time, in the order they were called, up to the moment
  // their session's channel has them (or they wait for room in it, in turn): two sends called
  // one after the other reach the session in that order however many threads the runtime has.
  // Taking in never waits, so one full channel holds up nobody else.
  boost::asio::strand<boost::asio::any_io_executor> intake;
  // The reply waits of the commands that wait for a session's answer.
  std::shared_ptr<ReplyDeadlines> replies;
  // The profile commands run here, one at a time in the order they were called: the file and the
  // secret store may each make them wait for seconds (a hung keyring), which the caller's thread
  // (the window's) must not. Last, so that it is stopped first and its work never sees a host
  // that is half gone.
  std::shared_ptr<boost::asio::thread_pool> profile_worker;
};

// Takes one call from the page. Returns false, without calling answer, when the name is none of
// the commands; the host then answers "Command {} not found". In-place commands are answered
// before this returns; profile commands are answered later from the profile worker, in call
// order; task commands are answered later, from a command-runtime thread or from the session
// thread that has the answer.
bool dispatch_command(CommandHost& host, std::string_view name, std::string args_json,
                      AnswerFn answer);

// True when name is a command that dispatch_command runs to completion on the caller's thread. A
// host that reads calls on a session-runtime thread hands these to a thread of its own: some wait
// for work of that runtime (stopping the broker waits for its accept loop).
bool runs_in_place(std::string_view name);

}  // namespace tarnwick

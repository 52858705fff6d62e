#pragma once

#include "app/app_state.hpp"
#include "app/event_sink.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// The JSON text of a command's result, or the failure text the page's promise is rejected with.
using CommandAnswer = std::expected<std::string, std::string>;
using AnswerFn = std::function<void(CommandAnswer)>;

// What the host (the window's bridge, the harness, a test) hands every command besides its
// arguments.
struct CommandHost {
  AppState& state;
  EventSink& events;  // where session events go
  // The command runtime on which task commands run; separate from the session runtime.
  boost::asio::any_io_executor tasks;
};

// Takes one call from the page. Returns false, without calling answer, when the name is none of
// the commands; the host then answers "Command {} not found". In-place commands are answered
// before this returns; task commands are answered later, from a command-runtime thread.
bool dispatch_command(CommandHost& host, std::string_view name, std::string args_json,
                      AnswerFn answer);

}  // namespace tarnwick

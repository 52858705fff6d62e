// Kinds not built yet. Each refuses what its kind would refuse, answers everything else with an
// error, and ends on Close, so the session commands behave predictably until the real runner
// replaces its stub here.
#include "session/session_kinds.hpp"

namespace tarnwick::session {

namespace {

constexpr std::string_view kUnavailable = "session kind not available in this build";

asio::awaitable<void> run_unavailable(CommandReceiver commands, SessionEmitter emitter,
                                      std::string_view refusal, auto serves) {
  emitter.emit_state(SessionState::Error, std::string(kUnavailable));
  while (auto command = co_await commands.async_receive()) {
    if (std::holds_alternative<Close>(*command)) break;
    std::string_view text = serves(*command) ? kUnavailable : refusal;
    reject(std::move(*command), text);
  }
}

}  // namespace

}  // namespace tarnwick::session

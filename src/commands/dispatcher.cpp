#include "commands/dispatcher.hpp"

namespace tarnwick {

// Placeholder until the command table lands: every name is unknown.
bool dispatch_command(CommandHost&, std::string_view, std::string, AnswerFn) { return false; }

}  // namespace tarnwick

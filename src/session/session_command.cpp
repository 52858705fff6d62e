/*
 * Answers the reply of an unserved command with text; Send and Close, which have no reply member,
 * are dropped.
 */
#include "session/session_command.hpp"

namespace tarnwick::session {

void reject(SessionCommand command, std::string_view text) {
  std::visit(
      [text](auto& variant) {
        if constexpr (requires { variant.reply; })
          variant.reply.send(std::unexpected(std::string(text)));
      },
      command);
}

}  // namespace tarnwick::session

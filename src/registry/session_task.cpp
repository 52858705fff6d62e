/*
 * Hands a session's configuration to the coroutine for its kind and awaits it, so run_session
 * finishes when that kind's loop finishes. The case numbers are alternative indices of
 * SessionConfig. std::get on the moved variant gives each kind its own configuration as an rvalue,
 * alongside the command receiver, the emitter and the services.
 */
#include "session/session_kinds.hpp"

namespace tarnwick::session {

asio::awaitable<void> run_session(SessionEmitter emitter, SessionConfig config,
                                  CommandReceiver commands, SessionServices services) {
  // An index with no case, such as a valueless variant, falls through: the coroutine returns at
  // once, and the receiver and emitter are destroyed unused.
  switch (config.index()) {
    case 0:
      co_await run_tcp_client(std::get<0>(std::move(config)), std::move(commands),
                              std::move(emitter), services);
      break;
    case 1:
      co_await run_tcp_server(std::get<1>(std::move(config)), std::move(commands),
                              std::move(emitter), services);
      break;
    case 2:
      co_await run_udp(std::get<2>(std::move(config)), std::move(commands), std::move(emitter),
                       services);
      break;
    case 3:
      co_await run_serial(std::get<3>(std::move(config)), std::move(commands), std::move(emitter),
                          services);
      break;
    case 4:
      co_await run_mqtt(std::get<4>(std::move(config)), std::move(commands), std::move(emitter),
                        services);
      break;
    case 5:
      co_await run_modbus_tcp(std::get<5>(std::move(config)), std::move(commands),
                              std::move(emitter), services);
      break;
    case 6:
      co_await run_modbus_rtu(std::get<6>(std::move(config)), std::move(commands),
                              std::move(emitter), services);
      break;
  }
}

}  // namespace tarnwick::session

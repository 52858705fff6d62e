#pragma once
// The seven session kinds. Each is one coroutine that owns its transport and ends when the
// session ends. Rules every kind keeps:
//
// - Output only through the emitter: emit_state for state changes, emit_frame for traffic and
//   log lines. Both return at once; never log, never return a result.
// - Once the transport is up, loop: each turn tries the command channel and the transport's own
//   sources without waiting, in the rotation FairTurns::order() gives, and takes the first that
//   has something. If none has, wait on readiness only (commands.async_ready(...) ||
//   socket.async_wait(wait_read, ...) || timer), then start a fresh turn. Never race two
//   operations that consume (a receive and a read): the loser's data would be lost. co_await
//   turns.pace() at the top of each turn so a busy source cannot hold the thread.
// - What a turn does (a write, a request) is awaited before the next turn. A Close, or the
//   channel having ended (try_receive() reports ended), closes the session. A write that the
//   other side does not take must not keep a Close waiting forever: write with
//   transport::write_all_unless_closed, which a queued Close abandons.
// - A command the kind does not serve goes to reject() with the kind's refusal text
//   (session_command.hpp); the loop goes on.
// - The last event is a state: Disconnected after Close or an orderly end, Error after a failure.
//   Nothing is emitted after it. On the way out, close the transport; the receiver and the
//   emitter are dropped with the coroutine's frame (queued commands are dropped unanswered).
// - Every awaited operation uses as_tuple(use_awaitable) and looks at the error code; no
//   exception leaves the routine. Sockets and fds get close-on-exec from the start
//   (transport::open_cloexec, or set_cloexec in session/cloexec.hpp for other fds): the window's
//   engine spawns helper processes.
// - A kind runs on its own strand; anything it spawns uses that strand or its own.
// - g++ 12 destroys a temporary that is passed to a coroutine inside a co_await expression
//   twice (co_await f(Type{...})): build the argument as a named local and move it in.
// - g++ 12 may crash (internal compiler error) on large coroutines at -O2 -g. What set it off
//   here: structured bindings of a co_await result, a co_await inside || or &&, a local class
//   inside a coroutine, and an operator|| wait written in a large body. Keep such waits in
//   small coroutines of their own.

#include "model/session_config.hpp"
#include "runtime/runtime.hpp"
#include "session/emitter.hpp"
#include "session/session_clock.hpp"
#include "session/session_command.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarnwick::session {

// What a kind may need besides its configuration: the session runtime, whose blocking pool does
// name lookups (getaddrinfo) off the I/O threads (may be null in tests of kinds that need none),
// and the clock of its waits of a fixed length.
struct SessionServices {
  Runtime* runtime = nullptr;
  SessionClock* clock = &steady_session_clock();
};

asio::awaitable<void> run_tcp_client(TcpClientConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices services);
asio::awaitable<void> run_tcp_server(TcpServerConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices services);
asio::awaitable<void> run_udp(UdpConfig config, CommandReceiver commands, SessionEmitter emitter,
                              SessionServices services);
asio::awaitable<void> run_serial(SerialConfig config, CommandReceiver commands,
                                 SessionEmitter emitter, SessionServices services);
asio::awaitable<void> run_mqtt(MqttConfig config, CommandReceiver commands, SessionEmitter emitter,
                               SessionServices services);
asio::awaitable<void> run_modbus_tcp(ModbusTcpConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices services);
asio::awaitable<void> run_modbus_rtu(ModbusRtuConfig config, CommandReceiver commands,
                                     SessionEmitter emitter, SessionServices services);

// The session task: runs the kind's routine to its end and adds nothing of its own.
asio::awaitable<void> run_session(SessionEmitter emitter, SessionConfig config,
                                  CommandReceiver commands, SessionServices services);

}  // namespace tarnwick::session

#include "app/run.hpp"

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "config/context.hpp"
#include "runtime/runtime.hpp"
#include "shell/application.hpp"
#include "shell/context_thread.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tarnwick {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// The body of the short-lived context thread.
config::AppContext context_thread_main() {
  return config::build_context();
}

}  // namespace

void run() {
  // A write to a peer that has gone must fail with EPIPE, never end the process.
  std::signal(SIGPIPE, SIG_IGN);

  shell::Builder builder;

  auto runtime = Runtime::create("quillmoor-io");
  if (!runtime) fatal(fmt::format("创建异步运行时失败: {}", runtime.error()));

  // Lives as long as the process: commands and session tasks hold references to it until the
  // very end, so it is never destroyed.
  auto* state = new AppState(std::move(*runtime));
  if (auto managed = builder.manage(*state); !managed)
    fatal(fmt::format("Tarnwick启动失败: {}", managed.error()));
  builder.invoke_handler(&dispatch_command);

  auto context = shell::build_on_context_thread(&context_thread_main);
  if (!context) fatal(context.error());

  auto app = builder.build(std::move(*context));
  if (!app) fatal(fmt::format("Tarnwick启动失败: {}", app.error()));
  (*app)->run();
  // Session tasks may still be emitting to the page while the process ends: like the state, the
  // shell is never destroyed.
  static_cast<void>(app->release());
}

}  // namespace tarnwick

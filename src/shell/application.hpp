#pragma once

#include "config/context.hpp"
#include "shell/bridge.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tarnwick {
struct AppState;
class Runtime;
}  // namespace tarnwick

namespace tarnwick::shell {

class PageEvents;
struct Window;

// The program's one window with its page, built from the generated context.
class Application {
 public:
  ~Application();
  // Runs the main loop on the calling thread until the window "main" is closed.
  void run();

 private:
  friend class Builder;
  Application() = default;

  std::unique_ptr<PageEvents> events_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Window> window_;
};

class Builder {
 public:
  // The one managed state; a second registration is refused.
  std::expected<void, std::string> manage(AppState& state);
  void invoke_handler(CommandHandler handler) { handler_ = handler; }

  // Opens the windows of the context with their pages. Fails with the reason when the desktop
  // cannot be reached or a piece of the shell cannot be made.
  std::expected<std::unique_ptr<Application>, std::string> build(config::AppContext context);

 private:
  AppState* state_ = nullptr;
  CommandHandler handler_ = nullptr;
};

}  // namespace tarnwick::shell

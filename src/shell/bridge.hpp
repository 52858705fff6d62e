#pragma once

#include "commands/dispatcher.hpp"
#include "shell/origin.hpp"

#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::shell {

using CommandHandler = bool (*)(CommandHost&, std::string_view, std::string, AnswerFn);

// Runs fn(data) on the main thread: at once when called from inside the main loop, otherwise
// from the loop's next turn. g_main_context_invoke alone would run it on a worker thread
// whenever the loop happens not to hold its context at that moment.
void call_on_main_thread(int (*fn)(void*), void* data);

// The page's road to the backend: installs window.__TARNWICK__ in the page and answers its
// calls. Every answer is an envelope, {"ok":value} or {"err":"text"}, because WebKit's own error
// reply would reach the page as an Error object while the page expects the plain text.
class PageEvents;

class Bridge {
 public:
  // Events go to the page through events, which the page asks for batch by batch.
  Bridge(CommandHost host, PageEvents& events, CommandHandler handler, bool may_set_title);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the page-side script and the message handler; call before the view loads anything.
  void install(WebKitUserContentManager* content);
  void attach(GtkWindow* window, WebKitWebView* view);

 private:
  static int on_message(WebKitUserContentManager*, void* value, void* reply, void* self);

  CommandHost host_;
  PageEvents& events_;
  CommandHandler handler_;
  bool may_set_title_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace tarnwick::shell

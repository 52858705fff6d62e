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

// The page's road to the backend: installs window.__TARNWICK__ in the page and answers its
// calls. Every answer is an envelope, {"ok":value} or {"err":"text"}, because WebKit's own error
// reply would reach the page as an Error object while the page expects the plain text.
class Bridge {
 public:
  Bridge(CommandHost host, CommandHandler handler, bool may_set_title);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the page-side script and the message handler; call before the view loads anything.
  void install(WebKitUserContentManager* content);
  void attach(GtkWindow* window, WebKitWebView* view);

 private:
  static int on_message(WebKitUserContentManager*, void* value, void* reply, void* self);

  CommandHost host_;
  CommandHandler handler_;
  bool may_set_title_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace tarnwick::shell

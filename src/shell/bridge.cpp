/*
 * Connects the page to the backend through one WebKit script message handler that takes replies.
 * install injects the shim, which exposes a frozen window.__TARNWICK__ and sends every call to
 * on_message; until attach sets the view, every call is refused. on_message answers each call with
 * a JSON envelope, {"ok":…} or {"err":…}. It refuses pages outside the own origin, hands event
 * requests to PageEvents, serves set_title itself and passes every other command to the installed
 * handler, whose answer may come from another thread and is moved to the main loop before the
 * reply is given.
 */
#include "shell/bridge.hpp"

#include "json/reader.hpp"
#include "shell/page_events.hpp"
#include "shell/script_reply.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

namespace tarnwick::shell {

namespace {

// Must match the shim's window.webkit.messageHandlers.tarnwick and the "::tarnwick" detail of the
// signal connected in install.
constexpr const char* kHandlerName = "tarnwick";
constexpr std::string_view kSetTitle = "plugin:window|set_title";
constexpr std::string_view kNextEvents = "plugin:event|next";

// Installed in the page before any page script runs. Listeners live in the page. Events come as
// the replies of the page's own requests, batches of [event, payload] pairs: the page asks for
// the next batch once it has run the last, so a busy page is never handed more than one.
constexpr const char* kShim = R"js((() => {
  if (window.__TARNWICK__) return;
  const port = window.webkit.messageHandlers.tarnwick;
  const settle = (text) => {
    const envelope = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(envelope, 'err')) throw envelope.err;
    return envelope.ok;
  };
  const post = (message) => {
    try {
      return port.postMessage(message).then(settle);
    } catch (e) {
      return Promise.reject(String(e));
    }
  };
  const listeners = new Map();
  let nextId = 1;
  const bridge = {
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return post({ cmd: String(cmd), args: text });
    },
    listen(event, handler) {
      const id = nextId++;
      let forEvent = listeners.get(event);
      if (!forEvent) listeners.set(event, (forEvent = new Map()));
      forEvent.set(id, handler);
      return Promise.resolve(() => {
        const current = listeners.get(event);
        if (current) current.delete(id);
      });
    },
    setTitle(title) {
      const args = JSON.stringify({ title: String(title) });
      return post({ cmd: 'plugin:window|set_title', args }).then(() => undefined);
    },
  };
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      const forEvent = listeners.get(event);
      if (!forEvent) continue;
      for (const handler of [...forEvent.values()]) {
        try {
          handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  };
  const next = () => {
    let request;
    try {
      request = port.postMessage({ cmd: 'plugin:event|next' });
    } catch (e) {
      console.error(e);
      return;
    }
    request.then((text) => {
      // Anything but a batch (no answer as the view goes, a refusal) ends delivery.
      const batch = typeof text === 'string' ? JSON.parse(text) : null;
      if (!Array.isArray(batch)) return;
      try {
        deliver(batch);
      } finally {
        next();
      }
    }, (e) => console.error(e));
  };
  Object.defineProperty(window, '__TARNWICK__', { value: Object.freeze(bridge) });
  next();
})();)js";

// Carries a reply from the handler's answer to its delivery on the main thread; send_reply answers
// it and deletes it, so each one is used once.
struct PendingReply {
  ScriptReply reply;
  std::string envelope;
};

void send_reply(PendingReply* pending) {
  pending->reply.answer(pending->envelope);
  delete pending;
}

// Success text is spliced in as it stands, so it must already be JSON: "[1]" gives {"ok":[1]}, and
// an empty answer gives {"ok":null}. Error text is quoted with json_string.
std::string envelope(const CommandAnswer& answer) {
  if (answer) return "{\"ok\":" + (answer->empty() ? std::string("null") : *answer) + "}";
  return "{\"err\":" + json_string(answer.error()) + "}";
}

// Empty when the property is missing or is not a string; a number under "cmd" is not turned into
// text.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (property && jsc_value_is_string(property)) {
    char* raw = jsc_value_to_string(property);
    text = raw;
    g_free(raw);
  }
  if (property) g_object_unref(property);
  return text;
}

// {"title":"Log"} gives Log. A non-object or a missing key gives the missing-field error, and a
// title that is not a string gives the type error.
std::expected<std::string, std::string> title_argument(const std::string& args) {
  auto parsed = json::parse(args);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value* title = nullptr;
  if (const auto* object = parsed->as_object()) {
    auto it = object->find("title");
    if (it != object->end()) title = &it->second;
  }
  if (!title) return std::unexpected(std::string("missing field `title`"));
  if (!title->as_string()) return std::unexpected(std::string("invalid type: expected a string"));
  return *title->as_string();
}

}  // namespace

// Runs fn at once when the caller owns the default main context and ignores its result; otherwise
// fn runs as an idle source, so it must return G_SOURCE_REMOVE or it runs again.
void call_on_main_thread(int (*fn)(void*), void* data) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn(data);
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, fn, data, nullptr);
}

Bridge::Bridge(CommandHost host, PageEvents& events, CommandHandler handler, bool may_set_title)
    : host_(host), events_(events), handler_(handler), may_set_title_(may_set_title) {}

void Bridge::install(WebKitUserContentManager* content) {
  WebKitUserScript* script =
      webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tarnwick",
                   G_CALLBACK(&Bridge::on_message), this);
}

void Bridge::attach(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
}

int Bridge::on_message(WebKitUserContentManager*, void* raw_value, void* raw_reply,
                       void* raw_self) {
  auto* self = static_cast<Bridge*>(raw_self);
  auto* value = static_cast<JSCValue*>(raw_value);
  ScriptReply reply(static_cast<WebKitScriptMessageReply*>(raw_reply),
                    jsc_value_get_context(value));
  auto answer_now = [&reply](const CommandAnswer& answer) { reply.answer(envelope(answer)); };

  const std::optional<std::string> cmd =
      jsc_value_is_object(value) ? string_property(value, "cmd") : std::nullopt;
  if (!cmd) {
    answer_now(std::unexpected(std::string("malformed call")));
    return TRUE;
  }
  // The view may have been led elsewhere by something we did not foresee; whatever it shows
  // then gets no command and no event.
  const char* shown = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  // Covers a view not yet attached as well as one led to another origin; the refusal names the
  // command.
  if (!shown || !is_own_origin(shown)) {
    answer_now(std::unexpected(fmt::format("Command {} refused outside {}/", *cmd, kOrigin)));
    return TRUE;
  }

  if (*cmd == kNextEvents) {
    // PageEvents takes the unanswered reply and answers it later; the shim asks again only after
    // that answer.
    self->events_.ask(std::move(reply));
    return TRUE;
  }

  // A call without string args is treated as an empty object.
  std::string args = string_property(value, "args").value_or("{}");
  if (*cmd == kSetTitle) {
    if (!self->may_set_title_) {
      answer_now(std::unexpected(fmt::format("Command {} not allowed", *cmd)));
      return TRUE;
    }
    auto title = title_argument(args);
    if (!title) {
      answer_now(std::unexpected(
          fmt::format("invalid args `title` for command `{}`: {}", *cmd, title.error())));
      return TRUE;
    }
    // Served here, in the main loop where the signal runs, and answered with null without reaching
    // the handler.
    gtk_window_set_title(self->window_, title->c_str());
    answer_now(std::string("null"));
    return TRUE;
  }

  // In-place commands answer before dispatch returns, on this thread; task commands answer from
  // a command-runtime thread, and the reply must be given on the main thread.
  auto* pending = new PendingReply{std::move(reply), {}};
  // This may run on any thread. It only records the envelope and leaves the answer to the main
  // thread, so the reply is touched only there. It must run at most once, because send_reply
  // deletes pending.
  auto answer = [pending](CommandAnswer result) {
    pending->envelope = envelope(result);
    call_on_main_thread(
        [](gpointer data) -> gboolean {
          send_reply(static_cast<PendingReply*>(data));
          return G_SOURCE_REMOVE;
        },
        pending);
  };
  // A false return means the handler knows no such command and keeps no callback. The reply is
  // then answered here, on the main thread, which also frees pending.
  if (!self->handler_(self->host_, *cmd, std::move(args), answer)) {
    pending->envelope = envelope(std::unexpected(fmt::format("Command {} not found", *cmd)));
    send_reply(pending);
  }
  return TRUE;
}

}  // namespace tarnwick::shell

/*
 * Owns one reference each to a script message reply and its JavaScript context, and answers at
 * most once: answer, move assignment and the destructor all release both references, and later
 * answers do nothing.
 */
#include "shell/script_reply.hpp"

#include <webkit2/webkit2.h>

#include <utility>

namespace tarnwick::shell {

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js)
    : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

ScriptReply::ScriptReply(ScriptReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), js_(std::exchange(other.js_, nullptr)) {}

ScriptReply& ScriptReply::operator=(ScriptReply&& other) noexcept {
  // Without this check, release would drop the very references about to be taken back.
  if (this != &other) {
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    js_ = std::exchange(other.js_, nullptr);
  }
  return *this;
}

ScriptReply::~ScriptReply() {
  release();
}

void ScriptReply::answer(const std::string& text) {
  if (!reply_) return;
  JSCValue* value = jsc_value_new_string(js_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  release();
}

void ScriptReply::release() {
  if (reply_) webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  if (js_) g_object_unref(std::exchange(js_, nullptr));
}

}  // namespace tarnwick::shell

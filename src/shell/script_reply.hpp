#pragma once

#include <string>

typedef struct _JSCContext JSCContext;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace tarnwick::shell {

// The page's promise for one message it posted, held until it is answered. Main thread only.
// Dropped unanswered, the engine settles the promise with undefined.
class ScriptReply {
 public:
  // Takes references of its own to both.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js);
  ScriptReply(ScriptReply&& other) noexcept;
  ScriptReply& operator=(ScriptReply&& other) noexcept;
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply();

  // Settles the promise with the text as a string. The engine copies it across to the page and
  // keeps nothing once the page has it, unlike the arguments of a function it is asked to call.
  void answer(const std::string& text);

 private:
  void release();

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

}  // namespace tarnwick::shell

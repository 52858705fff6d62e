// The page's bridge and event delivery against a real WebKit view (run under a private Xvfb by
// with_display.py).
#include "shell/page_events.hpp"
#include "commands/app_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::shell {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until done() holds; false after the time limit.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The deadline is fixed once; if done() already holds, the function returns true without running
  // the loop.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE makes each iteration dispatch only what is ready and return, so done() and the
    // deadline are checked between iterations; the 1 ms sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// "later" answers from a session-runtime thread, "now" in place, "fail" in place with a text;
// every other name is no command.
bool test_handler(CommandHost& host, std::string_view name, std::string args, AnswerFn answer) {
  if (name == "now") {
    // args is pasted in as raw JSON text, so invoke('now', {n: 1}) answers {"args":{"n":1}}; the
    // cases expect {"args":{}} when no args are given.
    answer(std::string("{\"args\":") + args + "}");
    return true;
  }
  if (name == "fail") {
    // An unexpected answer reaches the page as a rejection whose reason is a plain string, not an
    // Error object.
    answer(std::unexpected(std::string("会话不存在")));
    return true;
  }
  if (name == "later") {
    // The answer is given on a runtime thread after 50 ms, so the reply has to be handed back to
    // the main thread to reach the page.
    boost::asio::post(host.state.runtime_handle, [answer = std::move(answer)] {
      std::this_thread::sleep_for(50ms);
      answer(std::string("\"from a worker\""));
    });
    return true;
  }
  // Returning false makes the page's call fail with "Command nope not found".
  return false;
}

class PageFixture : public testing::Test {
 protected:
  void SetUp() override {
    state_.emplace(std::move(Runtime::create("test-io", 2, 0).value()));
    window_ = gtk_offscreen_window_new();
    content_ = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
    events_.emplace();
    bridge_.emplace(CommandHost{*state_, *events_, state_->runtime_handle}, *events_, &test_handler,
                    true);
    // The bridge is installed and attached before the page below is loaded; the tests use
    // window.__TARNWICK__ in that page.
    bridge_->install(content_);
    bridge_->attach(GTK_WINDOW(window_), view_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_html(view_, "<!doctype html><html><body>page</body></html>",
                              "tarnwick://localhost/index.html");
    // A failed ASSERT in SetUp stops the test before its body runs.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  }

  void TearDown() override {
    // Events are detached first, while the window and the view still exist.
    events_->detach();
    gtk_widget_destroy(window_);
    g_object_unref(content_);
    state_->runtime->stop();
  }

  // Evaluates an async function body in the page and returns the JSON of what it returns.
  std::string page(const std::string& body) {
    std::optional<std::string> json;
    struct Wait {
      std::optional<std::string>* json;
    } wait{&json};
    // The body runs as an async function, so it may use await and return; the callback stores
    // either the JSON of the result or "error: " with the message.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          auto* out = static_cast<Wait*>(data)->json;
          if (!value) {
            *out = std::string("error: ") + error->message;
            g_error_free(error);
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          *out = text ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        },
        &wait);
    // page returns only after the callback has run or the limit has passed; in the second case the
    // result is "timeout".
    EXPECT_TRUE(spin_until([&] { return json.has_value(); }));
    return json.value_or("timeout");
  }

  std::optional<AppState> state_;
  GtkWidget* window_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<PageEvents> events_;
  std::optional<Bridge> bridge_;
};

TEST_F(PageFixture, CallsAreAnsweredWithValuesOrPlainTexts) {
  struct Case {
    const char* call;
    const char* outcome;
  };
  const Case cases[] = {
      {"invoke('now', {a: [1, 'x', null, {b: '温'}]})",
       R"(["ok",{"args":{"a":[1,"x",null,{"b":"温"}]}}])"},
      {"invoke('now')", R"(["ok",{"args":{}}])"},
      {"invoke('later', {})", R"(["ok","from a worker"])"},
      {"invoke('fail', {})", R"(["err","string","会话不存在"])"},
      {"invoke('nope', {})", R"(["err","string","Command nope not found"])"},
      {"invoke('plugin:window|set_title')",
       R"(["err","string","invalid args `title` for command `plugin:window|set_title`: )"
       R"(missing field `title`"])"},
      {"invoke('plugin:window|set_title', {title: 'first'})", R"(["ok",null])"},
      {"setTitle('新标题')", R"(["ok",null])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Each call's outcome is folded into an array: ['ok', v] with undefined turned into null, or
    // ['err', typeof e, e], so that the reason's type is checked too.
    EXPECT_EQ(page(std::string("return window.__TARNWICK__.") + c.call +
                   ".then(v => ['ok', v === undefined ? null : v],"
                   " e => ['err', typeof e, e]);"),
              c.outcome);
  }
  // The last case, setTitle, must have changed the real GTK window's title, not just answered ok.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_)), "新标题");
}

TEST_F(PageFixture, ManyCallsInFlightSettleIndependently) {
  // allSettled keeps the order of the calls, so both 'later' results stay at positions 0 and 3
  // even though they settle about 50 ms after the others.
  EXPECT_EQ(page("const b = window.__TARNWICK__;"
                 "const calls = [b.invoke('later'), b.invoke('now', {n: 1}), b.invoke('nope'),"
                 "  b.invoke('later'), b.invoke('now', {n: 2})];"
                 "return Promise.allSettled(calls).then(r => r.map(x => x.value ?? x.reason));"),
            R"(["from a worker",{"args":{"n":1}},"Command nope not found","from a worker",)"
            R"({"args":{"n":2}}])");
}

TEST_F(PageFixture, EventsFromManyThreadsArriveInOrderInBatches) {
  // The microtask counts batches: only the first event delivered in a task schedules one, so
  // events that arrive together raise ticks once.
  ASSERT_EQ(page("window.seen = []; window.ticks = 0; let pending = false;"
                 "window.__TARNWICK__.listen('test://e', (e) => {"
                 "  if (!pending) { pending = true; queueMicrotask(() => { pending = false;"
                 "    window.ticks++; }); }"
                 "  window.seen.push(e.payload);"
                 "});"
                 "const off = await window.__TARNWICK__.listen('test://other', () => {"
                 "  window.seen.push('unlistened'); });"
                 "off(); return true;"),
            "true");

  constexpr int kThreads = 4;
  constexpr int kEach = 600;
  {
    // The jthreads are joined when this block ends, so all emits have finished before the backlog
    // is checked.
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t)
      producers.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          events_->emit("test://e", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                        ",\"text\":\"帧\\n\\\"\"}");
          if (i % 100 == 0) events_->emit("test://other", "{}");
        }
      });
  }
  // Nothing has reached the page yet: the main loop has not run.
  EXPECT_EQ(events_->backlog(), std::size_t{kThreads * (kEach + kEach / 100)});

  ASSERT_TRUE(spin_until([&] { return events_->backlog() == 0; }));
  // next[t] tracks the expected i for each thread, so the order is checked within each producer; a
  // stray 'unlistened' entry fails typeof p === 'object', and ticks < 20 means 2400 events arrived
  // in fewer than 20 batches.
  const std::string summary = page(
      "const next = [0, 0, 0, 0]; let ordered = true;"
      "for (const p of window.seen) {"
      "  if (typeof p !== 'object' || p.i !== next[p.t]++ || p.text !== '帧\\n\"')"
      "    ordered = false; }"
      "return [window.seen.length, ordered, next, window.ticks < 20];");
  EXPECT_EQ(summary, "[2400,true,[600,600,600,600],true]");
}

TEST_F(PageFixture, EventsReachAPageLoadedAgain) {
  // The first page's request for events waits when the second one loads; the second's must take
  // its place, or nothing reaches the page again.
  webkit_web_view_load_html(view_, "<!doctype html><html><body>again</body></html>",
                            "tarnwick://localhost/index.html");
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  ASSERT_EQ(page("window.seen = [];"
                 "window.__TARNWICK__.listen('test://e', (e) => window.seen.push(e.payload.n));"
                 "return document.body.textContent;"),
            R"("again")");
  for (int n = 0; n < 3; ++n) events_->emit("test://e", "{\"n\":" + std::to_string(n) + "}");
  ASSERT_TRUE(spin_until([&] { return events_->backlog() == 0; }));
  EXPECT_EQ(page("return window.seen;"), "[0,1,2]");

  // Events that come while the page waits are handed over without another request.
  events_->emit("test://e", "{\"n\":3}");
  // page() runs on every check; a length of 4 means that n = 3 arrived.
  ASSERT_TRUE(spin_until([&] { return page("return window.seen.length;") == "4"; }));
}

TEST(MainThreadHandOff, AnswersFromAWorkerRunOnTheMainThread) {
  // The main loop is between turns, so nothing holds its context: exactly when handing the
  // reply to g_main_context_invoke from a worker would give it to WebKit on that worker.
  struct Seen {
    std::atomic<bool> ran = false;
    pthread_t thread{};
  } seen;
  auto record = [](void* data) -> int {
    auto* s = static_cast<Seen*>(data);
    s->thread = pthread_self();
    s->ran = true;
    return G_SOURCE_REMOVE;
  };
  // The worker is joined before the check, so record has not run on the worker: it waits for the
  // main loop.
  std::jthread([&] { call_on_main_thread(record, &seen); }).join();
  EXPECT_FALSE(seen.ran);
  ASSERT_TRUE(spin_until([&] { return seen.ran.load(); }));
  // record ran on the test's own thread, which runs the main loop.
  EXPECT_TRUE(pthread_equal(seen.thread, pthread_self()));

  // Called from inside the loop, it runs at once.
  Seen inside;
  struct Nested {
    Seen* seen;
    int (*record)(void*);
  } nested{&inside, record};
  // The idle callback runs while the main loop dispatches, which makes call_on_main_thread be
  // called from inside the loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](void* data) -> int {
        auto* n = static_cast<Nested*>(data);
        call_on_main_thread(n->record, n->seen);
        // Checked right after the call returns: record has already run, synchronously.
        EXPECT_TRUE(n->seen->ran);
        return G_SOURCE_REMOVE;
      },
      &nested, nullptr);
  ASSERT_TRUE(spin_until([&] { return inside.ran.load(); }));
}

}  // namespace
}  // namespace tarnwick::shell

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest runs first and removes its own flags; without a display the run fails with exit
  // code 1 and no test runs.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}

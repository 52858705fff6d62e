/*
 * Tests the command dispatcher end to end against a real AppState, two runtimes and a throwaway
 * config folder. The fixture points the config home at a fresh temporary folder and the session
 * bus at a socket that does not exist. It then builds a CommandHost whose task commands go to a
 * separate command runtime; call() dispatches one command and waits for its first answer. The
 * tests cover unknown names and commands that ignore their arguments. They also cover refused
 * arguments that must leave no folder behind, where each command runs, answer order for profile
 * commands and sends, and texts passed through unchanged.
 */
#include "commands/dispatcher.hpp"
#include "session/session_command.hpp"

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Discards every event and reports an empty backlog, so nothing a command emits is checked here.
class NullSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  std::size_t backlog() const override { return 0; }
};

// The sixteen command names the dispatcher accepts. The near misses and length checks below are
// built from this list.
const std::vector<std::string> kSixteen = {
    "modbus_read",      "session_open",      "session_send",      "mqtt_publish",
    "modbus_write",     "profile_list",      "profile_save",      "session_close",
    "list_local_ips",   "mqtt_subscribe",    "profile_delete",    "mqtt_unsubscribe",
    "mqtt_broker_stop", "list_serial_ports", "mqtt_broker_start", "mqtt_broker_status"};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so dir must be a writable string
    // ending in those six characters.
    std::string dir = (fs::temp_directory_path() / "tarnwick-dispatch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // No Secret Service: the profiles used here hold no password.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    // The first runtime goes to AppState for sessions. The second serves task commands through the
    // host's executor.
    auto sessions = Runtime::create("test-io", 1, 1);
    auto tasks = Runtime::create("test-cmd", 1, 0);
    ASSERT_TRUE(sessions && tasks);
    state_ = std::make_unique<AppState>(std::move(*sessions));
    tasks_ = std::move(*tasks);
    host_ = std::make_unique<CommandHost>(CommandHost{*state_, sink_, tasks_->executor()});
  }
  void TearDown() override {
    // Stops the command runtime before the session runtime, then removes the folder along with any
    // profile file written into it.
    tasks_->stop();
    state_->runtime->stop();
    fs::remove_all(root_);
  }

  // The answer of a call that the command runtime does not serve (in place, or on the profile
  // worker); nullopt when the name is unknown (and then no answer may come at all).
  std::optional<CommandAnswer> call(std::string_view name, std::string args_text) {
    // These are held by shared pointer so the callback can still count and set the promise if it
    // runs after call has returned, for example after the wait below times out.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answered->get_future();
    const bool handled =
        dispatch_command(*host_, name, std::move(args_text), [answers, answered](CommandAnswer a) {
          // Only the first answer sets the promise, because a second set_value would throw. The
          // counter lets the unknown-name branch see whether any answer came.
          if (answers->fetch_add(1) == 0) answered->set_value(std::move(a));
        });
    // dispatch_command returns false for a name it does not know, and in that case it must not
    // have called back.
    if (!handled) {
      EXPECT_EQ(*answers, 0) << name;
      return std::nullopt;
    }
    // Ten seconds bounds a hung command, so the test fails instead of blocking.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no answer";
      return std::nullopt;
    }
    return future.get();
  }
  // The folder that profile storage would create under the redirected config home;
  // RefusedArguments requires it to be absent.
  fs::path config_folder() const { return root_ / "config" / "com.quillmoor.app"; }

  fs::path root_;
  NullSink sink_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<Runtime> tasks_;
  // Declared after state_ and sink_, so it is destroyed before them.
  std::unique_ptr<CommandHost> host_;
};

// Names close to real ones: empty, cut short, with an extra trailing underscore, or with a
// trailing blank or newline. For each known name, there is also a copy with its first letter
// capitalised and a copy with its last letter swapped, so modbus_read gives Modbus_read and
// modbus_reax. A name already ending in x would get y instead, so the changed name always differs
// from its source.
std::vector<std::string> near_misses() {
  std::vector<std::string> names = {"",
                                    "list_local",
                                    "profile_lis",
                                    "list_local_ip_",
                                    "mqtt_broker_status_",
                                    "profile_list ",
                                    "profile_list\n"};
  for (const std::string& name : kSixteen) {
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    std::string changed = name;
    changed.back() = changed.back() == 'x' ? 'y' : 'x';
    names.push_back(upper);
    names.push_back(changed);
  }
  return names;
}

class UnknownName : public DispatcherTest, public ::testing::WithParamInterface<std::string> {};

// Every near miss must be refused by dispatch_command, with no answer at all.
TEST_P(UnknownName, IsLeftToTheHostUnanswered) {
  EXPECT_FALSE(call(GetParam(), "{}").has_value());
}

INSTANTIATE_TEST_SUITE_P(Names, UnknownName, ::testing::ValuesIn(near_misses()));

// No command name has 15 bytes, or fewer than 11 or more than 18.
TEST_F(DispatcherTest, NamesOfLengthsNoCommandHasAreUnknown) {
  // Cut to 10, 15 and 19 bytes, the stem gives mqtt_broke, mqtt_broker_sta and
  // mqtt_broker_status_. Each is a prefix of a real name, but no command has that length.
  const std::string stem = "mqtt_broker_status_x";
  for (const std::size_t length : {10u, 15u, 19u}) {
    EXPECT_FALSE(call(std::string(length, 'a'), "{}").has_value()) << length;
    EXPECT_FALSE(call(stem.substr(0, length), "{}").has_value()) << stem.substr(0, length);
  }
}

// A label for the test name, and an argument text that commands without arguments must ignore.
struct IgnoredArgs {
  const char* label;
  std::string text;
};

class CommandWithoutArguments : public DispatcherTest,
                                public ::testing::WithParamInterface<IgnoredArgs> {};

TEST_P(CommandWithoutArguments, AnswersAsWithNone) {
  // list_local_ips and list_serial_ports depend on the machine, so only sameness with the plain
  // call is required. profile_list, with nothing saved yet, must also answer the empty list.
  for (const char* name : {"list_local_ips", "list_serial_ports", "profile_list"}) {
    const auto plain = call(name, "{}");
    ASSERT_TRUE(plain.has_value() && plain->has_value()) << name;
    EXPECT_EQ(call(name, GetParam().text), plain) << name;
  }
  EXPECT_EQ(call("profile_list", GetParam().text), CommandAnswer("[]"));
}

// Includes an empty text, which is not JSON at all, as well as non-object texts; none of them may
// change the answer.
INSTANTIATE_TEST_SUITE_P(Cases, CommandWithoutArguments,
                         ::testing::Values(IgnoredArgs{"no_text", ""},
                                           IgnoredArgs{"unrelated_keys", R"({"x":[1,{}]})"},
                                           IgnoredArgs{"a_request", R"({"request":{"id":5}})"},
                                           IgnoredArgs{"not_an_object", "[1,2]"},
                                           IgnoredArgs{"null", "null"}),
                         [](const auto& info) { return std::string(info.param.label); });

// One refused call: the command, its argument text, and the whole answer text expected.
struct ArgumentError {
  const char* label;
  const char* command;
  std::string args;
  std::string error;
};

class RefusedArguments : public DispatcherTest,
                         public ::testing::WithParamInterface<ArgumentError> {};

// A refused call runs nothing: the body would have created the configuration folder.
TEST_P(RefusedArguments, AnswerTheNestedTextAndTouchNothing) {
  // The answer is compared whole, with the `request` prefix and the nested reader text.
  EXPECT_EQ(call(GetParam().command, GetParam().args),
            CommandAnswer(std::unexpect, GetParam().error));
  EXPECT_FALSE(fs::exists(config_folder()));
}

// A tcp_client config as object text, spliced into profile arguments.
const std::string kTcp = R"({"kind":"tcp_client","host":"127.0.0.1","port":502})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArguments,
    ::testing::Values(
        ArgumentError{"no_request", "profile_delete", "{}",
                      "invalid args `request` for command `profile_delete`: command "
                      "profile_delete missing required key request"},
        ArgumentError{"arguments_not_an_object", "profile_delete", R"(["a"])",
                      "invalid args `request` for command `profile_delete`: command "
                      "profile_delete missing required key request"},
        ArgumentError{"null_request", "profile_delete", R"({"request":null})",
                      "invalid args `request` for command `profile_delete`: invalid type: null, "
                      "expected struct ProfileIdRequest"},
        ArgumentError{"id_of_wrong_kind", "profile_delete", R"({"request":{"id":5}})",
                      "invalid args `request` for command `profile_delete`: invalid type: "
                      "integer `5`, expected a string"},
        ArgumentError{"empty_array", "profile_save", R"({"request":[]})",
                      "invalid args `request` for command `profile_save`: invalid length 0, "
                      "expected struct ProfileSaveRequest with 4 elements"},
        ArgumentError{"array_without_id", "profile_save", R"({"request":["n",)" + kTcp + "]}",
                      "invalid args `request` for command `profile_save`: invalid type: map, "
                      "expected a string"},
        ArgumentError{"missing_name", "profile_save", R"({"request":{"config":)" + kTcp + "}}",
                      "invalid args `request` for command `profile_save`: missing field `name`"}),
    [](const auto& info) { return std::string(info.param.label); });

// in_place means answered before dispatch_command returns. in_order means answered later by the
// profile worker on another thread. task means posted to the host's executor and answered only
// when that executor runs.
enum class Runs { in_place, in_order, task };

struct Placement {
  std::string name;
  Runs runs;
};

// Task commands go to a command runtime that is not running yet, so "answered before dispatch
// returned" tells the kinds apart without a race; the profile commands are answered by the
// profile worker, off the calling thread, with the command runtime still not running.
TEST_F(DispatcherTest, EachCommandRunsWhereTheTableSays) {
  const std::vector<Placement> table = {
      {"modbus_read", Runs::task},         {"session_open", Runs::in_place},
      {"session_send", Runs::task},        {"mqtt_publish", Runs::task},
      {"modbus_write", Runs::task},        {"profile_list", Runs::in_order},
      {"profile_save", Runs::in_order},    {"session_close", Runs::task},
      {"list_local_ips", Runs::in_place},  {"mqtt_subscribe", Runs::task},
      {"profile_delete", Runs::in_order},  {"mqtt_unsubscribe", Runs::task},
      {"mqtt_broker_stop", Runs::in_place}, {"list_serial_ports", Runs::in_place},
      {"mqtt_broker_start", Runs::task},   {"mqtt_broker_status", Runs::in_place}};
  // This context is not run until the end, so no task command can answer early, and a count of 0
  // right after dispatch is reliable.
  boost::asio::io_context not_yet_running;
  CommandHost host{*state_, sink_, not_yet_running.get_executor()};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> answered;
  // Counts the recorded answers for one name under the lock, because profile answers arrive from
  // another thread.
  auto count = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return std::count_if(answered.begin(), answered.end(),
                         [&](const auto& a) { return a.first == name; });
  };
  for (const auto& [name, runs] : table) {
    // The name is copied into the callback because task answers run after the loop has moved past
    // this entry.
    ASSERT_TRUE(dispatch_command(host, name, "{}", [&, name = name](CommandAnswer) {
      std::lock_guard lock(mutex);
      answered.emplace_back(name, std::this_thread::get_id());
    })) << name;
    if (runs == Runs::in_place) EXPECT_EQ(count(name), 1) << name;
    if (runs == Runs::task) EXPECT_EQ(count(name), 0) << name;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Profile commands run in call order, and profile_delete is the last of them in the table, so
  // its answer means all three have run.
  while (count("profile_delete") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const auto& [name, runs] : table) {
    if (runs != Runs::in_order) continue;
    EXPECT_EQ(count(name), 1) << name;
    std::lock_guard lock(mutex);
    for (const auto& [who, thread] : answered)
      if (who == name) EXPECT_NE(thread, std::this_thread::get_id()) << name;
  }
  // run_for runs the queued task commands on this thread until no work is left or ten seconds
  // pass. Afterwards every command must have exactly one answer.
  not_yet_running.run_for(std::chrono::seconds(10));
  for (const auto& entry : table) EXPECT_EQ(count(entry.name), 1) << entry.name;
}

// The profile commands run one at a time in the order they were called, each seeing the file as
// the one before left it; the caller never waits for them.
TEST_F(DispatcherTest, ProfileCommandsAnswerInCallOrder) {
  // Two saves, a list, a delete and a list, each depending on the file as the previous call left
  // it.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"profile_save", R"({"request":{"id":"a","name":"a","config":)"
                       R"({"kind":"tcp_client","host":"h","port":1}}})"},
      {"profile_save", R"({"request":{"id":"b","name":"b","config":)"
                       R"({"kind":"tcp_client","host":"h","port":2}}})"},
      {"profile_list", "{}"},
      {"profile_delete", R"({"request":{"id":"a"}})"},
      {"profile_list", "{}"},
  };
  std::mutex mutex;
  // Each answer is stored with its call index, so the order of arrival can be checked against the
  // order of calls.
  std::vector<std::pair<std::size_t, CommandAnswer>> answers;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(dispatch_command(*host_, calls[i].first, calls[i].second, [&, i](CommandAnswer a) {
      std::lock_guard lock(mutex);
      answers.emplace_back(i, std::move(a));
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (answers.size() == calls.size()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not every call was answered";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(mutex);
  // Arrival order must equal call order: index i at position i.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].first, i);
  const std::string a = R"({"id":"a","name":"a","config":{"kind":"tcp_client","host":"h","port":1}})";
  const std::string b = R"({"id":"b","name":"b","config":{"kind":"tcp_client","host":"h","port":2}})";
  // The list after both saves shows a then b, in save order. The delete answers null, and the last
  // list keeps only b.
  EXPECT_EQ(answers[2].second, CommandAnswer("[" + a + "," + b + "]"));
  EXPECT_EQ(answers[3].second, CommandAnswer("null"));
  EXPECT_EQ(answers[4].second, CommandAnswer("[" + b + "]"));
}

// A task command is handed over unread: the dispatcher returns at once and the command runtime
// takes the arguments and answers.
TEST_F(DispatcherTest, TaskCommandsAnswerFromTheCommandRuntime) {
  std::promise<std::pair<std::thread::id, CommandAnswer>> answered;
  // The fixture's host_ runs tasks on tasks_, so the answer must come from that runtime's thread.
  // Empty arguments make the reply a known refusal.
  ASSERT_TRUE(dispatch_command(*host_, "session_close", "{}", [&](CommandAnswer a) {
    answered.set_value({std::this_thread::get_id(), std::move(a)});
  }));
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [thread, answer] = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(answer, CommandAnswer(std::unexpect,
                                  "invalid args `request` for command `session_close`: command "
                                  "session_close missing required key request"));
}

// Pipelined sends to one session, as a page clicking fast makes them, on a command runtime of
// several threads: the channel fills, so most of them wait for room, and still each reaches the
// session in the order it was called.
TEST_F(DispatcherTest, SendsReachTheSessionInCallOrder) {
  constexpr int kSends = 500;
  // The sender is placed in the session table under id s, so sends addressed to s land in rx,
  // which the test drains itself.
  auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
  {
    // The session table is shared with the runtimes, so it is changed only under its mutex.
    std::lock_guard lock(state_->sessions.mutex);
    state_->sessions.senders["s"] = std::move(tx);
  }
  // Four threads let queued sends run at once, so their order cannot come from a single worker
  // thread.
  auto tasks = Runtime::create("test-cmd4", 4, 0);
  ASSERT_TRUE(tasks.has_value());
  CommandHost host{*state_, sink_, (*tasks)->executor()};
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < kSends; ++i) {
    // Payload i is the decimal text of i, so each received item shows which call it came from.
    const std::string args =
        R"({"request":{"session_id":"s","mode":"ascii","payload":")" + std::to_string(i) + R"("}})";
    ASSERT_TRUE(dispatch_command(host, "session_send", args, [&](CommandAnswer a) {
      // Any answer other than null counts as a refusal, and none are allowed.
      if (a != CommandAnswer("null")) ++refused;
      ++answered;
    }));
  }
  std::vector<std::string> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polling rx frees room in the full channel for the sends that are waiting on it; 20 s bounds
  // the drain.
  while (received.size() < static_cast<std::size_t>(kSends) &&
         std::chrono::steady_clock::now() < deadline) {
    auto got = rx.try_receive();
    if (!got.item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Every item must be a Send; std::get throws if the channel holds any other command.
    const auto& bytes = std::get<session::Send>(*got.item).bytes;
    received.emplace_back(bytes.begin(), bytes.end());
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSends));
  for (int i = 0; i < kSends; ++i) ASSERT_EQ(received[i], std::to_string(i)) << "position " << i;
  // Answers may lag behind delivery, so the loop waits up to 2000 × 5 ms = 10 s for all 500.
  for (int i = 0; i < 2000 && answered < kSends; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered, kSends);
  // The runtime is stopped before the test returns because the callbacks refer to answered and
  // refused on this stack.
  EXPECT_EQ(refused, 0);
  (*tasks)->stop();
}

TEST_F(DispatcherTest, UnreadableArgumentTextIsRefused) {
  // Text that is not valid JSON is refused with a prefix that names no key, unlike the `request`
  // refusals.
  const auto answer = call("profile_delete", R"({"request":)");
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_THAT(answer->error(),
              ::testing::StartsWith("invalid args for command `profile_delete`: "));
}

TEST_F(DispatcherTest, BodyFailureTextIsAnsweredUnchanged) {
  // Failure texts from the profile body reach the answer as they are, with no args prefix. The
  // second call shows that a name made of a single blank is refused by the body.
  EXPECT_EQ(call("profile_delete", R"({"request":{"id":"none"}})"),
            CommandAnswer(std::unexpect, "配置档不存在"));
  EXPECT_EQ(call("profile_save", R"({"request":{"name":" ","config":)" + kTcp + "}}"),
            CommandAnswer(std::unexpect, "配置档名称不能为空"));
}

TEST_F(DispatcherTest, BackToBackSavesSeeEachOthersFile) {
  const std::string first = R"({"id":"a","name":"A","config":)" + kTcp + "}";
  const std::string second = R"({"id":"b","name":"B","config":)" + kTcp + "}";
  // A null setup is no setup: the answer and the file have no "modbus" member.
  const std::string first_with_null =
      R"({"id":"a","name":"A","modbus":null,"config":)" + kTcp + "}";
  EXPECT_EQ(call("profile_save", R"({"request":)" + first_with_null + "}"), CommandAnswer(first));
  EXPECT_EQ(call("profile_save", R"({"request":)" + second + "}"), CommandAnswer(second));
  // profile_list gives profiles in save order.
  EXPECT_EQ(call("profile_list", "{}"), CommandAnswer("[" + first + "," + second + "]"));
  // profile_delete also accepts the positional form of its request.
  EXPECT_EQ(call("profile_delete", R"({"request":["a"]})"), CommandAnswer("null"));
  EXPECT_EQ(call("profile_list", "{}"), CommandAnswer("[" + second + "]"));
}

}  // namespace
}  // namespace tarnwick

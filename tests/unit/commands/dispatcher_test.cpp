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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class NullSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  std::size_t backlog() const override { return 0; }
};

const std::vector<std::string> kSixteen = {
    "modbus_read",      "session_open",      "session_send",      "mqtt_publish",
    "modbus_write",     "profile_list",      "profile_save",      "session_close",
    "list_local_ips",   "mqtt_subscribe",    "profile_delete",    "mqtt_unsubscribe",
    "mqtt_broker_stop", "list_serial_ports", "mqtt_broker_start", "mqtt_broker_status"};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tarnwick-dispatch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // No Secret Service: the profiles used here hold no password.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    auto sessions = Runtime::create("test-io", 1, 1);
    auto tasks = Runtime::create("test-cmd", 1, 0);
    ASSERT_TRUE(sessions && tasks);
    state_ = std::make_unique<AppState>(std::move(*sessions));
    tasks_ = std::move(*tasks);
    host_ = std::make_unique<CommandHost>(CommandHost{*state_, sink_, tasks_->executor()});
  }
  void TearDown() override {
    tasks_->stop();
    state_->runtime->stop();
    fs::remove_all(root_);
  }

  // The answer of an in-place call, given before dispatch returns; nullopt when the name is
  // unknown (and then no answer may come at all).
  std::optional<CommandAnswer> call(std::string_view name, std::string args_text) {
    std::optional<CommandAnswer> answer;
    int answers = 0;
    const bool handled = dispatch_command(*host_, name, std::move(args_text), [&](CommandAnswer a) {
      answer = std::move(a);
      ++answers;
    });
    EXPECT_EQ(answers, handled ? 1 : 0) << name;
    return answer;
  }
  fs::path config_folder() const { return root_ / "config" / "com.quillmoor.app"; }

  fs::path root_;
  NullSink sink_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<Runtime> tasks_;
  std::unique_ptr<CommandHost> host_;
};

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

TEST_P(UnknownName, IsLeftToTheHostUnanswered) {
  EXPECT_FALSE(call(GetParam(), "{}").has_value());
}

INSTANTIATE_TEST_SUITE_P(Names, UnknownName, ::testing::ValuesIn(near_misses()));

// No command name has 15 bytes, or fewer than 11 or more than 18.
TEST_F(DispatcherTest, NamesOfLengthsNoCommandHasAreUnknown) {
  const std::string stem = "mqtt_broker_status_x";
  for (const std::size_t length : {10u, 15u, 19u}) {
    EXPECT_FALSE(call(std::string(length, 'a'), "{}").has_value()) << length;
    EXPECT_FALSE(call(stem.substr(0, length), "{}").has_value()) << stem.substr(0, length);
  }
}

struct IgnoredArgs {
  const char* label;
  std::string text;
};

class CommandWithoutArguments : public DispatcherTest,
                                public ::testing::WithParamInterface<IgnoredArgs> {};

TEST_P(CommandWithoutArguments, AnswersAsWithNone) {
  for (const char* name : {"list_local_ips", "list_serial_ports", "profile_list"}) {
    const auto plain = call(name, "{}");
    ASSERT_TRUE(plain.has_value() && plain->has_value()) << name;
    EXPECT_EQ(call(name, GetParam().text), plain) << name;
  }
  EXPECT_EQ(call("profile_list", GetParam().text), CommandAnswer("[]"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandWithoutArguments,
                         ::testing::Values(IgnoredArgs{"no_text", ""},
                                           IgnoredArgs{"unrelated_keys", R"({"x":[1,{}]})"},
                                           IgnoredArgs{"a_request", R"({"request":{"id":5}})"},
                                           IgnoredArgs{"not_an_object", "[1,2]"},
                                           IgnoredArgs{"null", "null"}),
                         [](const auto& info) { return std::string(info.param.label); });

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
  EXPECT_EQ(call(GetParam().command, GetParam().args),
            CommandAnswer(std::unexpect, GetParam().error));
  EXPECT_FALSE(fs::exists(config_folder()));
}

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

struct Placement {
  std::string name;
  bool in_place;
};

// Task commands go to a command runtime that is not running yet, so "answered before dispatch
// returned" tells the two kinds apart without a race.
TEST_F(DispatcherTest, EachCommandRunsInPlaceOrAsATaskAsTheTableSays) {
  const std::vector<Placement> table = {
      {"modbus_read", false},      {"session_open", true},      {"session_send", false},
      {"mqtt_publish", false},     {"modbus_write", false},     {"profile_list", true},
      {"profile_save", true},      {"session_close", false},    {"list_local_ips", true},
      {"mqtt_subscribe", false},   {"profile_delete", true},    {"mqtt_unsubscribe", false},
      {"mqtt_broker_stop", true},  {"list_serial_ports", true}, {"mqtt_broker_start", false},
      {"mqtt_broker_status", true}};
  boost::asio::io_context not_yet_running;
  CommandHost host{*state_, sink_, not_yet_running.get_executor()};
  std::vector<std::string> answered;
  for (const auto& [name, in_place] : table) {
    ASSERT_TRUE(dispatch_command(host, name, "{}", [&, name = name](CommandAnswer) {
      answered.push_back(name);
    })) << name;
    EXPECT_EQ(std::count(answered.begin(), answered.end(), name), in_place ? 1 : 0) << name;
  }
  not_yet_running.run_for(std::chrono::seconds(10));
  for (const auto& entry : table)
    EXPECT_EQ(std::count(answered.begin(), answered.end(), entry.name), 1) << entry.name;
}

// A task command is handed over unread: the dispatcher returns at once and the command runtime
// takes the arguments and answers.
TEST_F(DispatcherTest, TaskCommandsAnswerFromTheCommandRuntime) {
  std::promise<std::pair<std::thread::id, CommandAnswer>> answered;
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
  auto [tx, rx] = session::make_channel<session::SessionCommand>(session::kCommandCapacity);
  {
    std::lock_guard lock(state_->sessions.mutex);
    state_->sessions.senders["s"] = std::move(tx);
  }
  auto tasks = Runtime::create("test-cmd4", 4, 0);
  ASSERT_TRUE(tasks.has_value());
  CommandHost host{*state_, sink_, (*tasks)->executor()};
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < kSends; ++i) {
    const std::string args =
        R"({"request":{"session_id":"s","mode":"ascii","payload":")" + std::to_string(i) + R"("}})";
    ASSERT_TRUE(dispatch_command(host, "session_send", args, [&](CommandAnswer a) {
      if (a != CommandAnswer("null")) ++refused;
      ++answered;
    }));
  }
  std::vector<std::string> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < static_cast<std::size_t>(kSends) &&
         std::chrono::steady_clock::now() < deadline) {
    auto got = rx.try_receive();
    if (!got.item) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto& bytes = std::get<session::Send>(*got.item).bytes;
    received.emplace_back(bytes.begin(), bytes.end());
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSends));
  for (int i = 0; i < kSends; ++i) ASSERT_EQ(received[i], std::to_string(i)) << "position " << i;
  for (int i = 0; i < 2000 && answered < kSends; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered, kSends);
  EXPECT_EQ(refused, 0);
  (*tasks)->stop();
}

TEST_F(DispatcherTest, UnreadableArgumentTextIsRefused) {
  const auto answer = call("profile_delete", R"({"request":)");
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_THAT(answer->error(),
              ::testing::StartsWith("invalid args for command `profile_delete`: "));
}

TEST_F(DispatcherTest, BodyFailureTextIsAnsweredUnchanged) {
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
  EXPECT_EQ(call("profile_list", "{}"), CommandAnswer("[" + first + "," + second + "]"));
  EXPECT_EQ(call("profile_delete", R"({"request":["a"]})"), CommandAnswer("null"));
  EXPECT_EQ(call("profile_list", "{}"), CommandAnswer("[" + second + "]"));
}

}  // namespace
}  // namespace tarnwick

// Modbus TCP and RTU sessions opened through the session registry, against libmodbus as the
// server (TCP on 127.0.0.1) or the slave (RTU on a pty), with the page's events recorded.
#include "modbus_peer.hpp"
#include "hanging_listener.hpp"
#include "refusing_port.hpp"

#include "runtime/runtime.hpp"
#include "commands/dispatcher.hpp"
#include "json/reader.hpp"
#include "registry/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::modbus {
namespace {

using namespace std::chrono_literals;
using testing::ModbusPeer;
using Clock = std::chrono::steady_clock;
// Only stops a hung test: an answer or time-out that is merely late on a busy machine must not
// fail it.
constexpr std::chrono::milliseconds kHang = 60s;

// The mapping the test server starts with.
bool coil(int i) {
  // Mirrors the test server's `make_mapping`: every third coil from 0 is set. For example, coils
  // 0, 3 and 111 read true, while coils 1, 2 and 110 read false.
  return i % 3 == 0;
}
// Odd addresses are set. Discrete input 3 reads true and input 4 reads false.
bool discrete_input(int i) {
  return i % 2 == 1;
}
// The server has 200 holding registers, so values stay well inside 16 bits (at most 199 * 7 + 1 =
// 1394). For example, holding(10) = 71, holding(11) = 78 and holding(40) = 281.
std::uint16_t holding(int i) {
  return static_cast<std::uint16_t>(i * 7 + 1);
}
// input_register(0) = 40000, which is why the rx text of a read of input register 0 is "寄存器
// 40000", and address 1 gives "寄存器 40001".
std::uint16_t input_register(int i) {
  return static_cast<std::uint16_t>(40000 + i);
}

// Given both to the pty slave and to the RTU session config. The server's 5500 address answers as
// slave 18 (one more), which the foreign-reply test expects.
constexpr std::uint8_t kRtuSlave = 17;

using Frames = std::vector<std::pair<std::string, std::string>>;

// One event as the page receives it, taken back out of its JSON.
struct Event {
  std::string name;  // "session://frame" or "session://state"
  std::string word;  // the direction or the state
  // Holds the frame's "text" or the state's "message". It is nullopt when that key is absent or
  // not a string.
  std::optional<std::string> text;
  // Filled only from a "bytes" array. The tests expect it empty on info and tx frames, and holding
  // the payload on rx frames.
  std::vector<std::uint8_t> bytes;
  // The test expects this set to the device path on the RTU start frame and absent on the TCP one.
  std::optional<std::string> peer;
};

// An absent key and a non-string value (such as JSON null) give the same nullopt. Callers turn
// that into "" or "<null>".
std::optional<std::string> optional_text(const json::Object& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->second.as_string()) return std::nullopt;
  return *found->second.as_string();
}

// Records every emitted event in order. emit can run on session threads while the test thread
// waits, so `events_` is only touched under `mutex_`, and `changed_` wakes the waiters after each
// append.
class RecordingSink : public EventSink {
 public:
  // A payload that is not a JSON object still yields an event, carrying only its name, with an
  // empty word and no text, bytes or peer.
  void emit(std::string_view name, std::string payload) override {
    auto value = json::parse(payload);
    Event event{std::string(name), {}, {}, {}, {}};
    if (value && value->as_object()) {
      const auto& object = *value->as_object();
      // Frames and states use different key names, so the same fields are filled from
      // "direction"/"text" for frames and from "state"/"message" for states.
      const bool frame = name == "session://frame";
      event.word = optional_text(object, frame ? "direction" : "state").value_or("");
      event.text = optional_text(object, frame ? "text" : "message");
      event.peer = optional_text(object, "peer");
      if (auto bytes = object.find("bytes"); bytes != object.end() && bytes->second.as_array()) {
        for (const auto& b : *bytes->second.as_array()) {
          // Each array element is narrowed to one byte. Register replies carry the high byte
          // first, so register 40005 arrives as 156, 69.
          event.bytes.push_back(static_cast<std::uint8_t>(*b.as_unsigned()));
        }
      }
    }
    // Parsing happens before the lock, so only the append is serialised with the waiting test
    // thread.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // notify_all, because `wait_state` and `take` can be waiting at once with different
    // predicates.
    changed_.notify_all();
  }
  // Always reports zero pending events, whatever has been recorded.
  std::size_t backlog() const override { return 0; }

  // Waits (at most `limit`) for a state event with this word; gives its message.
  std::optional<std::string> wait_state(const std::string& word,
                                        std::chrono::milliseconds limit = kHang) {
    // Scans every recorded event on each wake and removes nothing, so a matching state recorded
    // earlier (even one already awaited) satisfies it at once. It returns nullopt on time-out, and
    // "" for a state without a message.
    std::unique_lock lock(mutex_);
    std::optional<std::string> message;
    // wait_for with a predicate returns as soon as the predicate holds or the limit passes. A
    // spurious wake-up only re-runs the scan.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == "session://state" && e.word == word) {
          message = e.text.value_or("");
          return true;
        }
      }
      return false;
    });
    return message;
  }

  // Events of one kind, once at least `count` of them are in (or the limit has passed). Replies
  // do not wait for the pump, so a test that has its reply waits here for the events before it.
  std::vector<Event> take(const std::string& name, std::size_t count = 0,
                          std::chrono::milliseconds limit = kHang) {
    // The count is a minimum, not a limit. Once at least `count` matching events are in, all
    // events of that name are moved out. That can be more than `count`, or fewer if the limit
    // passed. A count of 0 returns at once, which is how tests check that nothing was emitted.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(
                 events_.begin(), events_.end(), [&](auto& e) { return e.name == name; })) >= count;
    });
    std::vector<Event> out;
    std::vector<Event> rest;
    // Both partitions keep their original order, and events of other names stay recorded for later
    // calls.
    for (auto& e : events_) (e.name == name ? out : rest).push_back(std::move(e));
    events_ = std::move(rest);
    return out;
  }

  // (word, text) of the frames or states recorded since the last call, `count` awaited.
  std::vector<std::pair<std::string, std::string>> frames(std::size_t count) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : take("session://frame", count))
      out.emplace_back(e.word, e.text.value_or("<null>"));
    return out;
  }
  std::vector<std::pair<std::string, std::string>> states(std::size_t count) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : take("session://state", count))
      out.emplace_back(e.word, e.text.value_or("<null>"));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Takes a reply from the test thread; nullopt when the session dropped it unanswered or nothing
// came within the limit.
template <class T>
std::optional<T> wait_reply(session::ReplyReceiver<T>& rx, std::chrono::milliseconds limit) {
  // Polls every millisecond rather than blocking, so the limit is measured on the steady clock
  // from the call.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // An item wins over `ended()`, so a reply sent just before the sender closed is still
    // returned.
    auto got = rx.try_receive();
    if (got.item) return std::move(got.item);
    if (got.ended()) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

enum class Link { Tcp, Rtu };

std::string link_name(const ::testing::TestParamInfo<Link>& info) {
  return info.param == Link::Tcp ? "Tcp" : "Rtu";
}

class ModbusSession : public ::testing::Test {
 protected:
  // `value()` throws if the runtime cannot be created, which fails the test while the fixture is
  // being built.
  ModbusSession() : state_(Runtime::create("modbus-test", 2).value()) {}

  // Members are destroyed only after this body, so the session is asked to close and the runtime
  // is stopped while the peer and the sink still exist.
  ~ModbusSession() override {
    // Close what still runs, so no session outlives the fixture.
    if (auto sender = session::find_session(state_, kId)) {
      // The send result is not checked. The wait below is bounded at 3 s either way, and then the
      // runtime is stopped regardless.
      session::SessionCommand close = session::Close{};
      sender->try_send(close);
      const auto deadline = Clock::now() + 3s;
      while (!sender->is_closed() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    state_.runtime->stop();
  }

  // Opens the session on the link the test runs against and waits until it serves requests.
  void open(Link link, std::uint64_t timeout_ms = 1000, std::uint64_t inter_frame_ms = 0,
            std::chrono::milliseconds server_delay = 400ms) {
    // The fixture's slave_ must match the unit or slave in the config: 1 for TCP (unit id 1) and
    // kRtuSlave for RTU. Requests carry slave_ and replies are checked against it.
    if (link == Link::Tcp) {
      peer_.emplace(ModbusPeer::tcp(server_delay));
      slave_ = 1;
      // Fields are host, port, unit id and the request time-out in milliseconds.
      open_config(ModbusTcpConfig{"127.0.0.1", peer_->port(), 1, timeout_ms});
    } else {
      peer_.emplace(ModbusPeer::rtu(kRtuSlave, server_delay));
      slave_ = kRtuSlave;
      // 115200 baud, 8 data bits, no parity and 1 stop bit, then kRtuSlave, the time-out and the
      // inter-frame wait in milliseconds.
      open_config(ModbusRtuConfig{peer_->device(), 115200, 8, "none", 1, "none", kRtuSlave,
                                  timeout_ms, inter_frame_ms});
    }
    // Waits up to kHang for the "connected" state and compares its message.
    ASSERT_EQ(sink_.wait_state("connected"), "已连接");
    // Takes the two start states and the info frame out of the record, so each test's later
    // `frames(2)` and `states(n)` see only what its own requests produced.
    start_states_ = sink_.states(2);
    start_frames_ = sink_.take("session://frame", 1);
  }

  void open_config(SessionConfig config) {
    // Only the open is checked here. Connection failures arrive later as an "error" state event.
    ASSERT_TRUE(session::open_session(sink_, state_, kId, std::move(config)).has_value());
  }

  // What the registry answers once the session task has ended (its last state event comes just
  // before that).
  std::string refusal_once_ended() {
    const auto deadline = Clock::now() + 3s;
    for (;;) {
      auto sender = session::find_session(state_, kId);
      if (!sender) return sender.error();
      if (Clock::now() >= deadline) return "session still running";
      std::this_thread::sleep_for(1ms);
    }
  }

  // A registry refusal is stored in last_refusal_, so read and write can return it as though it
  // were the session's error reply.
  bool send(session::SessionCommand command) {
    auto sender = session::find_session(state_, kId);
    if (!sender) {
      last_refusal_ = sender.error();
      return false;
    }
    // False both for a missing session and for any try_send outcome other than ok.
    return sender->try_send(command) == session::TrySend::ok;
  }

  // write_registers and write_address only matter to function 23. The session gets them on every
  // read, and the tests only check their effect after a function 23 request.
  std::optional<session::ReadResult> read(std::uint8_t function, std::uint16_t address,
                                          std::uint16_t quantity, bool log = true,
                                          std::vector<std::uint16_t> write_registers = {},
                                          std::uint16_t write_address = 0,
                                          std::chrono::milliseconds limit = kHang) {
    auto [tx, rx] = session::make_reply<session::ReadResult>();
    if (!send(session::ModbusRead{slave_, function, address, quantity, write_address,
                                  std::move(write_registers), log, std::move(tx)})) {
      // A refused send still yields an engaged optional holding an error, so callers see the
      // registry's text (such as "会话未连接") exactly like a session error.
      return std::unexpected(last_refusal_);
    }
    return wait_reply(rx, limit);
  }

  // A read that a slave answers in time unless a loaded machine holds it up past a short
  // time-out: asked again, a few times, while it times out.
  std::optional<session::ReadResult> read_once_served(std::uint8_t function, std::uint16_t address,
                                                      std::uint16_t quantity) {
    // Only the "超时" error counts as a time-out. Successes, other errors and a missing reply are
    // returned at the first attempt.
    auto timed_out = [](const std::optional<session::ReadResult>& got) {
      return got && !got->has_value() && got->error() == "超时";
    };
    auto got = read(function, address, quantity, false);
    // Five attempts in all, each with the session's own time-out.
    for (int attempt = 1; attempt < 5 && timed_out(got); ++attempt)
      got = read(function, address, quantity, false);
    return got;
  }

  std::optional<session::DoneResult> write(std::uint8_t function, std::uint16_t address,
                                           std::vector<bool> coils,
                                           std::vector<std::uint16_t> registers) {
    auto [tx, rx] = session::make_reply<session::DoneResult>();
    if (!send(session::ModbusWrite{slave_, function, address, std::move(coils),
                                   std::move(registers), std::move(tx)})) {
      return std::unexpected(last_refusal_);
    }
    return wait_reply(rx, kHang);
  }

  // One id is shared by every helper and the destructor, so a fixture runs at most one session.
  static constexpr const char* kId = "modbus";
  RecordingSink sink_;
  // Members are destroyed in reverse order, so peer_ goes before state_, and sink_ is destroyed
  // last.
  AppState state_;
  std::optional<ModbusPeer> peer_;
  std::uint8_t slave_ = 1;
  std::string last_refusal_;
  Frames start_states_;
  std::vector<Event> start_frames_;
};

// Runs every TEST_P below once per link. The instantiation below names the cases "Tcp" and "Rtu".
class EveryLink : public ModbusSession, public ::testing::WithParamInterface<Link> {};

// The start events were taken by open(), so this test inspects start_states_ and start_frames_
// rather than the sink.
TEST_P(EveryLink, StartsWithTheTextsOfItsKind) {
  open(GetParam());
  const auto& states = start_states_;
  const auto& frames = start_frames_;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].word, "info");
  EXPECT_TRUE(frames[0].bytes.empty());
  if (GetParam() == Link::Tcp) {
    const std::string address = fmt::format("127.0.0.1:{}", peer_->port());
    EXPECT_EQ(states, (Frames{{"connecting", "正在连接 " + address}, {"connected", "已连接"}}));
    EXPECT_EQ(frames[0].text, "Modbus TCP 已连接 " + address + " Unit 1");
    EXPECT_EQ(frames[0].peer, std::nullopt);
  } else {
    EXPECT_EQ(states,
              (Frames{{"connecting", "正在打开 " + peer_->device()}, {"connected", "已连接"}}));
    // The 17 in the text is kRtuSlave.
    EXPECT_EQ(frames[0].text, "Modbus RTU 已打开 " + peer_->device() + " 从站 17");
    EXPECT_EQ(frames[0].peer, peer_->device());
  }

  ASSERT_TRUE(send(session::Close{}));
  // A clean close gives exactly these two states, disconnecting and then disconnected. The
  // lost-link test below shows that an error ends a session with neither.
  EXPECT_EQ(sink_.states(2), (Frames{{"disconnecting", "正在断开"}, {"disconnected", "已断开"}}));
  EXPECT_EQ(refusal_once_ended(), "会话未连接");
}

struct ReadCase {
  std::uint8_t function;
  std::uint16_t address;
  std::uint16_t quantity;
  std::string text;
};

// Each case is checked against the mapping functions above. For example, function 4 at address 5
// gives 40005, 40006 and 40007.
TEST_P(EveryLink, ReadsEveryFunctionAsTheServerMapsIt) {
  open(GetParam());
  // The cases reach the edges of the server's mapping. Coils 7..1999 end at the last of its 2000
  // bits, and registers 70..194 lie within its 200, with 125 being the largest register quantity
  // the session accepts.
  for (const ReadCase& c : {ReadCase{1, 0, 10, "读线圈 地址 0 数量 10"},
                            ReadCase{1, 7, 1993, "读线圈 地址 7 数量 1993"},
                            ReadCase{2, 3, 13, "读离散输入 地址 3 数量 13"},
                            ReadCase{3, 0, 10, "读保持寄存器 地址 0 数量 10"},
                            ReadCase{3, 70, 125, "读保持寄存器 地址 70 数量 125"},
                            ReadCase{4, 5, 3, "读输入寄存器 地址 5 数量 3"},
                            ReadCase{23, 60, 4, "读写多个寄存器 地址 60 数量 4"}}) {
    SCOPED_TRACE(::testing::Message() << "function " << int(c.function) << " at " << c.address);
    // Every case sends {5, 6} for address 150. holding(150) is 1051, so finding 5 and 6 there
    // afterwards shows the function 23 write happened.
    auto result = read(c.function, c.address, c.quantity, true, {5, 6}, 150);
    ASSERT_TRUE(result && result->has_value()) << (result ? result->error() : "no reply");
    const ModbusReadResult& r = **result;
    EXPECT_EQ(r.function, c.function);
    EXPECT_EQ(r.address, c.address);
    std::vector<std::uint8_t> bytes;
    std::string text;
    // Bit replies give one byte per bit (0 or 1) and the text "线圈" followed by each bit. Register
    // replies give two bytes per register, high byte first, so holding(0) = 1 logs as bytes 0, 1.
    if (c.function <= 2) {
      ASSERT_TRUE(r.bits && !r.registers);
      ASSERT_EQ(r.bits->size(), c.quantity);
      text = "线圈";
      for (int i = 0; i < c.quantity; ++i) {
        const bool expected = c.function == 1 ? coil(c.address + i) : discrete_input(c.address + i);
        EXPECT_EQ((*r.bits)[i], expected) << "bit " << i;
        bytes.push_back(expected ? 1 : 0);
        text += expected ? " 1" : " 0";
      }
    } else {
      ASSERT_TRUE(r.registers && !r.bits);
      ASSERT_EQ(r.registers->size(), c.quantity);
      text = "寄存器";
      for (int i = 0; i < c.quantity; ++i) {
        const std::uint16_t expected =
            c.function == 4 ? input_register(c.address + i) : holding(c.address + i);
        EXPECT_EQ((*r.registers)[i], expected) << "register " << i;
        bytes.push_back(static_cast<std::uint8_t>(expected >> 8));
        bytes.push_back(static_cast<std::uint8_t>(expected & 0xFF));
        text += " " + std::to_string(expected);
      }
    }
    // A logged request gives exactly two frames: tx, with its text and no bytes, then rx, with the
    // values.
    const auto frames = sink_.take("session://frame", 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].word, "tx");
    EXPECT_EQ(frames[0].text, c.text);
    EXPECT_TRUE(frames[0].bytes.empty());
    EXPECT_EQ(frames[1].word, "rx");
    EXPECT_EQ(frames[1].text, text);
    EXPECT_EQ(frames[1].bytes, bytes);
  }
  // Function 23 wrote its registers before it read.
  auto written = read(3, 150, 2, false);
  ASSERT_TRUE(written && written->has_value());
  EXPECT_EQ((*written)->registers, (std::vector<std::uint16_t>{5, 6}));
}

TEST_P(EveryLink, WritesEveryFunctionIntoTheServersMapping) {
  open(GetParam());
  // An irregular pattern, so a write that shifted or reversed bits would not read back equal.
  const std::vector<bool> coils{true, false, true, true, false, false, true, true, false, true};
  const std::uint16_t masked = holding(40);
  struct WriteCase {
    std::uint8_t function;
    std::uint16_t address;
    std::vector<bool> coils;
    std::vector<std::uint16_t> registers;
    std::string text;
  };
  // Mask write (22) sends AND 0x00F2 and OR 0x0025, which the log shows as 242 and 37.
  for (const WriteCase& c : {
           WriteCase{5, 9, {true}, {}, "写单线圈 地址 9 值 1"},
           WriteCase{5, 0, {false}, {}, "写单线圈 地址 0 值 0"},
           WriteCase{6, 20, {}, {4660}, "写单寄存器 地址 20 值 4660"},
           WriteCase{15, 100, coils, {}, "写多线圈 地址 100 数量 10"},
           WriteCase{16, 30, {}, {1, 65535, 3}, "写多寄存器 地址 30 数量 3"},
           WriteCase{22, 40, {}, {0x00F2, 0x0025}, "掩码写 地址 40 AND 242 OR 37"},
       }) {
    SCOPED_TRACE(c.text);
    auto done = write(c.function, c.address, c.coils, c.registers);
    ASSERT_TRUE(done && done->has_value()) << (done ? done->error() : "no reply");
    // A successful write logs "写入成功" as its rx text, with no values.
    EXPECT_EQ(sink_.frames(2), (Frames{{"tx", c.text}, {"rx", "写入成功"}}));
  }
  auto bits = [&](std::uint16_t address, std::uint16_t quantity) {
    auto r = read(1, address, quantity, false);
    return r && r->has_value() ? (*r)->bits.value_or(std::vector<bool>{}) : std::vector<bool>{};
  };
  auto registers = [&](std::uint16_t address, std::uint16_t quantity) {
    auto r = read(3, address, quantity, false);
    return r && r->has_value() ? (*r)->registers.value_or(std::vector<std::uint16_t>{})
                               : std::vector<std::uint16_t>{};
  };
  EXPECT_EQ(bits(9, 1), std::vector<bool>{true});
  EXPECT_EQ(bits(0, 1), std::vector<bool>{false});
  EXPECT_EQ(bits(100, 10), coils);
  // Coils 110 and 111 keep the mapping values (false, true), so the 10-coil write at 100 stopped
  // at 109.
  EXPECT_EQ(bits(110, 2), (std::vector<bool>{coil(110), coil(111)}));  // untouched beyond
  EXPECT_EQ(registers(20, 1), std::vector<std::uint16_t>{4660});
  // The fourth register, 33, keeps holding(33) = 232.
  EXPECT_EQ(registers(30, 4), (std::vector<std::uint16_t>{1, 65535, 3, holding(33)}));
  // The mask rule is (current AND and) OR (or AND NOT and). Here 281 & 0xF2 = 16 and 0x25 & 0x0D =
  // 5, so register 40 must read 21.
  const auto expected_mask = static_cast<std::uint16_t>((masked & 0x00F2) | (0x0025 & ~0x00F2));
  EXPECT_EQ(registers(40, 1), std::vector<std::uint16_t>{expected_mask});
}

TEST_P(EveryLink, ExceptionsAndForeignRepliesAreAnsweredAndTheSessionGoesOn) {
  open(GetParam());
  // The server answers 4096 + n with exception code n. So 4098 gives code 2, 4103 gives code 7
  // (shown as Custom(7)), and 4100 gives code 4.
  for (auto [address, name] : {std::pair{4098, "IllegalDataAddress"}, std::pair{4103, "Custom(7)"},
                               std::pair{4100, "ServerDeviceFailure"}}) {
    auto result = read(3, static_cast<std::uint16_t>(address), 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::unexpected(std::string("从站异常: ") + name));
    EXPECT_EQ(sink_.frames(2), (Frames{{"tx", fmt::format("读保持寄存器 地址 {} 数量 1", address)},
                                       {"error", std::string("从站异常: ") + name}}));
  }
  // A reply of another function: a protocol failure in our own words, and the session goes on.
  EXPECT_EQ(read(3, 5300, 2),
            std::unexpected(std::string("reply has function code 4, expected 3")));
  EXPECT_EQ(sink_.frames(2), (Frames{{"tx", "读保持寄存器 地址 5300 数量 2"},
                                     {"error", "reply has function code 4, expected 3"}}));
  // A reply from another unit or slave than the one asked.
  const std::string other = GetParam() == Link::Tcp ? "reply from unit 2, expected 1"
                                                    : "reply from slave 18, expected 17";
  EXPECT_EQ(read(3, 5500, 2), std::unexpected(other));
  EXPECT_EQ(sink_.frames(2), (Frames{{"tx", "读保持寄存器 地址 5500 数量 2"}, {"error", other}}));
  // The server's own refusal of an address outside its mapping, on a write.
  auto done = write(6, 1000, {}, {1});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::unexpected(std::string("从站异常: IllegalDataAddress")));
  EXPECT_EQ(sink_.frames(2), (Frames{{"tx", "写单寄存器 地址 1000 值 1"},
                                     {"error", "从站异常: IllegalDataAddress"}}));
  // A normal read after every kind of failure still succeeds, and no state event shows the session
  // reconnecting or ending.
  auto after = read(4, 0, 1);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ((*after)->registers, std::vector<std::uint16_t>{input_register(0)});
  EXPECT_EQ(sink_.frames(2),
            (Frames{{"tx", "读输入寄存器 地址 0 数量 1"}, {"rx", "寄存器 40000"}}));
  EXPECT_TRUE(sink_.states(0).empty());
}

// Address 5100 is never answered, so the 1 ms time-out must run out. The measured wait of at least
// 100 ms shows it was raised.
TEST_P(EveryLink, ATimeOutOfOneMillisecondCountsAsOneHundred) {
  open(GetParam(), 1);
  const auto start = Clock::now();
  auto silent = read(3, 5100, 1);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::unexpected(std::string("超时")));
  EXPECT_GE(took, 100ms);
  EXPECT_EQ(sink_.frames(2), (Frames{{"tx", "读保持寄存器 地址 5100 数量 1"}, {"error", "超时"}}));
  // The link goes on serving.
  auto next = read_once_served(3, 10, 2);
  ASSERT_TRUE(next && next->has_value()) << (next ? next->error() : "no reply");
  EXPECT_EQ((*next)->registers, (std::vector<std::uint16_t>{holding(10), holding(11)}));
  EXPECT_TRUE(sink_.states(0).empty());
}

// The deadline timer is armed for the first request of a run and moved on as it fires: a request
// late in the run still gets its whole time-out, counted from its own start, and still times out.
TEST_P(EveryLink, ATimeOutLateInARunOfRequestsCountsFromItsOwnStart) {
  // The run lasts about 300 ms against a 400 ms time-out. A deadline counted from the run's first
  // request would expire about 100 ms into the silent read, failing the 400 ms check.
  open(GetParam(), 400);
  const auto run_start = Clock::now();
  for (int i = 0; i < 100000 && Clock::now() - run_start < 300ms; ++i) {
    // This only needs some reply, success or error, and stops the test if none comes within kHang.
    ASSERT_TRUE(read(3, 10, 2, false));  // answered (a loaded machine may time one out)
  }
  const auto start = Clock::now();
  auto silent = read(3, 5100, 1, false);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(silent) << "no answer";
  EXPECT_EQ(*silent, std::unexpected(std::string("超时")));
  EXPECT_GE(took, 400ms);
  auto next = read_once_served(3, 10, 2);
  ASSERT_TRUE(next && next->has_value()) << (next ? next->error() : "no reply");
}

// With quantity 20 the reply PDU is 42 bytes. The server sends 24 of the 49 TCP bytes, or 22 of
// the 45 RTU bytes. The next read must still get 71 and 78, not that leftover.
TEST_P(EveryLink, AReplyThatStopsHalfWayTimesOutAndIsNotCarriedOver) {
  open(GetParam(), 200);
  EXPECT_EQ(read(3, 5400, 20, false), std::unexpected(std::string("超时")));
  auto next = read_once_served(3, 10, 2);
  ASSERT_TRUE(next && next->has_value()) << (next ? next->error() : "no reply");
  EXPECT_EQ((*next)->registers, (std::vector<std::uint16_t>{holding(10), holding(11)}));
}

// The Close is queued behind a read of the silent address. The read still gets its "超时" reply
// after 300 ms, and only then does the session disconnect.
TEST_P(EveryLink, CloseWaitsForTheRequestInProgress) {
  open(GetParam(), 300);
  auto [tx, rx] = session::make_reply<session::ReadResult>();
  ASSERT_TRUE(send(session::ModbusRead{slave_, 3, 5100, 1, 0, {}, false, std::move(tx)}));
  ASSERT_TRUE(send(session::Close{}));
  EXPECT_EQ(wait_reply(rx, kHang), std::unexpected(std::string("超时")));
  EXPECT_EQ(sink_.states(2), (Frames{{"disconnecting", "正在断开"}, {"disconnected", "已断开"}}));
}

TEST_P(EveryLink, ALateAnswerIsNeverTakenForTheNextRequest) {
  // The server answers address 5000 after 1200 ms, with the registers at 0. On a serial line
  // that answer has to come within the time-out after the first one ran out (below): a server
  // held up by a loaded machine gets 800 ms of room.
  open(GetParam(), 1000, 0, 1200ms);
  // The answer comes at 1200 ms, after the 1000 ms time-out, and carries the registers at 0. So if
  // it were taken for the next request, that request would read {1, 8} instead of {71, 78}.
  auto late = read(3, 5000, 2, false);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, std::unexpected(std::string("超时")));
  // On TCP the late answer arrives while this request waits, and is passed over by its id. A
  // serial line has no ids: the request waits until the line has been quiet for a time-out,
  // discarding the late answer that comes meanwhile.
  auto next = read(3, 10, 2, false);
  ASSERT_TRUE(next && next->has_value()) << (next ? next->error() : "no reply");
  EXPECT_EQ((*next)->registers, (std::vector<std::uint16_t>{holding(10), holding(11)}));
  EXPECT_TRUE(sink_.states(0).empty());
}

// The 1500 ms server delay would be cut short by any limit under 1.5 s. Success shows that 600000
// ms is held at a minute rather than shortened. The server reads address 0, giving 1, 8 and 15.
TEST_P(EveryLink, ALargeTimeOutIsHeldAtAMinuteNotCutShort) {
  open(GetParam(), 600000, 0, 1500ms);
  auto slow = read(3, 5000, 3, false);
  ASSERT_TRUE(slow && slow->has_value()) << (slow ? slow->error() : "no reply");
  EXPECT_EQ((*slow)->registers, (std::vector<std::uint16_t>{holding(0), holding(1), holding(2)}));
}

TEST_P(EveryLink, ALostLinkEndsTheSessionWithATransportError) {
  open(GetParam());
  ASSERT_TRUE(read(3, 0, 1, false).value().has_value());
  // The write after the kill fails with "传输错误: " and the rest of the text, and that same text
  // appears as the error frame and as the single error state.
  peer_->kill();
  auto done = write(6, 1, {}, {7});
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->has_value());
  const std::string text = done->error();
  EXPECT_TRUE(text.starts_with("传输错误: ")) << text;
  EXPECT_EQ(sink_.frames(2), (Frames{{"tx", "写单寄存器 地址 1 值 7"}, {"error", text}}));
  EXPECT_EQ(sink_.states(1), (Frames{{"error", text}}));  // no Disconnecting, no Disconnected
  EXPECT_EQ(refusal_once_ended(), "会话未连接");
  auto after = read(3, 0, 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::unexpected(std::string("会话未连接")));
}

// Unlogged requests must emit no frames. The final frames(2) comparison checks this, because take
// returns every frame recorded since the previous call.
TEST_P(EveryLink, RefusalsAndLoggingFollowTheRequest) {
  open(GetParam());
  // Quantity 0 is refused with the register range. A coil read of 2001 (below) is refused with the
  // bit range.
  EXPECT_EQ(read(3, 0, 0), std::unexpected(std::string("数量必须在 1 到 125 之间")));
  EXPECT_EQ(sink_.frames(2),
            (Frames{{"tx", "读保持寄存器 地址 0 数量 0"}, {"error", "数量必须在 1 到 125 之间"}}));
  // Function 7 is not a read function, so the tx text is the generic "读" form.
  EXPECT_EQ(read(7, 0, 1), std::unexpected(std::string("读功能码只能是 01、02、03、04")));
  EXPECT_EQ(sink_.frames(2),
            (Frames{{"tx", "读 地址 0 数量 1"}, {"error", "读功能码只能是 01、02、03、04"}}));
  // Without log nothing shows, success or failure.
  EXPECT_TRUE(read(3, 0, 1, false).value().has_value());
  EXPECT_EQ(read(3, 4098, 1, false), std::unexpected(std::string("从站异常: IllegalDataAddress")));
  EXPECT_EQ(read(1, 0, 2001, false), std::unexpected(std::string("数量必须在 1 到 2000 之间")));

  // A single-coil write with no coil is refused, yet its tx text still shows the value 0.
  EXPECT_EQ(write(5, 7, {}, {}), std::unexpected(std::string("写单线圈需要一个 0 或 1")));
  EXPECT_EQ(sink_.frames(2),
            (Frames{{"tx", "写单线圈 地址 7 值 0"}, {"error", "写单线圈需要一个 0 或 1"}}));
  // Function 3 is not a write function, so the tx text is the generic "写 地址 7".
  EXPECT_EQ(write(3, 7, {}, {1}),
            std::unexpected(std::string("写功能码只能是 05、06、15、16、22")));
  EXPECT_EQ(sink_.frames(2),
            (Frames{{"tx", "写 地址 7"}, {"error", "写功能码只能是 05、06、15、16、22"}}));

  // Commands of other kinds: refused with the kind's text, a Send dropped without a trace.
  auto [tx, rx] = session::make_reply<session::DoneResult>();
  // A Subscribe gets the refusal text as its reply. The Send has no reply channel and produces no
  // frame or state.
  ASSERT_TRUE(send(session::Subscribe{"a/b", 0, std::move(tx)}));
  EXPECT_EQ(wait_reply(rx, 5000ms), std::unexpected(std::string("请使用 Modbus 读写")));
  ASSERT_TRUE(send(session::Send{{1, 2, 3}, std::nullopt}));
  // Only the frames of this logged read follow: the unlogged reads, the refused commands and
  // the Send showed nothing.
  EXPECT_TRUE(read(4, 1, 1, true).value().has_value());
  EXPECT_EQ(sink_.frames(2),
            (Frames{{"tx", "读输入寄存器 地址 1 数量 1"}, {"rx", "寄存器 40001"}}));
  EXPECT_TRUE(sink_.states(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Links, EveryLink, ::testing::Values(Link::Tcp, Link::Rtu), link_name);

// At 5200 the server first sends a reply with the previous transaction id and registers of 0xBEEF,
// then the real one read from address 0. Getting 1, 8 and 15 shows the stale reply was skipped.
TEST_F(ModbusSession, TcpSkipsAReplyWithAnotherTransactionId) {
  open(Link::Tcp);
  auto result = read(3, 5200, 3, false);
  ASSERT_TRUE(result && result->has_value()) << (result ? result->error() : "no reply");
  EXPECT_EQ((*result)->registers, (std::vector<std::uint16_t>{holding(0), holding(1), holding(2)}));
}

// The refusal text includes the operating system's message and errno (111 is ECONNREFUSED on
// Linux).
TEST_F(ModbusSession, TcpConnectFailuresEndTheStart) {
  const testing_support::RefusingPort refusing;
  const std::uint16_t port = refusing.port();
  ASSERT_NE(port, 0);
  open_config(ModbusTcpConfig{"127.0.0.1", port, 1, 1000});
  ASSERT_EQ(sink_.wait_state("error"), "连接失败: Connection refused (os error 111)");
  EXPECT_EQ(sink_.states(2), (Frames{{"connecting", fmt::format("正在连接 127.0.0.1:{}", port)},
                                     {"error", "连接失败: Connection refused (os error 111)"}}));
  EXPECT_TRUE(sink_.frames(0).empty());
}

// The connect is given a 60 s time-out against a listener that never completes it. Close has to
// end the connect within the 30 s wait below.
TEST_F(ModbusSession, CloseEndsAHangingTcpConnectAtOnce) {
  const testing_support::HangingListener hanging;
  const std::uint16_t port = hanging.port();
  ASSERT_NE(port, 0);
  open_config(ModbusTcpConfig{"127.0.0.1", port, 1, 60000});
  ASSERT_TRUE(sink_.wait_state("connecting"));
  ASSERT_TRUE(send(session::Close{}));
  // Served only after the connect's minute, the Close would come far too late for this wait.
  ASSERT_TRUE(sink_.wait_state("disconnected", 30s));
  EXPECT_EQ(sink_.states(3), (Frames{{"connecting", fmt::format("正在连接 127.0.0.1:{}", port)},
                                     {"disconnecting", "正在断开"},
                                     {"disconnected", "已断开"}}));
  EXPECT_TRUE(sink_.frames(0).empty());
}

// The path does not exist, so the open fails with "打开串口失败: " and the system's reason.
TEST_F(ModbusSession, RtuPortThatCannotBeOpenedEndsTheStart) {
  const std::string device = "/dev/tarnwick-no-such-port";
  open_config(ModbusRtuConfig{device, 9600, 8, "none", 1, "none", 1, 1000, 0});
  auto error = sink_.wait_state("error");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("打开串口失败: ")) << *error;
  EXPECT_EQ(sink_.states(2), (Frames{{"connecting", "正在打开 " + device}, {"error", *error}}));
  EXPECT_TRUE(sink_.frames(0).empty());
  EXPECT_EQ(refusal_once_ended(), "会话未连接");
}

// A single-register write with no value is refused, yet it still took at least 50 ms, as does the
// read after it, across two rounds.
TEST_F(ModbusSession, RtuWaitsBetweenFramesEvenForARefusedRequest) {
  open(Link::Rtu, 1000, 50);
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    auto refused = write(6, 1, {}, {});
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(refused, std::unexpected(std::string("写单寄存器需要一个 0 到 65535 的值")));
    const auto read_start = Clock::now();
    EXPECT_TRUE(read(3, 0, 1, false).value().has_value());
    EXPECT_GE(Clock::now() - read_start, 50ms);
  }
}

// The inter-frame wait is the largest uint64_t, so the queued read would never start on its own.
TEST_F(ModbusSession, CloseCutsAnEndlessInterFrameWaitShort) {
  // The largest wait there is: converted without wrapping round, and left at once on Close.
  open(Link::Rtu, 1000, std::numeric_limits<std::uint64_t>::max());
  auto [tx, rx] = session::make_reply<session::ReadResult>();
  ASSERT_TRUE(send(session::ModbusRead{kRtuSlave, 3, 0, 1, 0, {}, true, std::move(tx)}));
  std::this_thread::sleep_for(100ms);
  // An empty receive means there is no reply yet and the sender is still open, so the read is
  // waiting for its gap.
  EXPECT_TRUE(rx.try_receive().empty());  // still waiting, not run at once
  ASSERT_TRUE(send(session::Close{}));
  // A Close that waited for the gap would never come: the limit only stops the test then.
  ASSERT_TRUE(sink_.wait_state("disconnected", 60s));
  // No reply arrives within a second after the disconnect: the read ends without an answer.
  EXPECT_FALSE(wait_reply(rx, 1000ms).has_value());  // dropped unanswered
}

// The page commands run on their own one-thread runtime. call() blocks on a promise for up to 10 s
// and turns a missing answer into an error.
TEST_F(ModbusSession, CommandsOfThePageReachTheSession) {
  auto command_runtime = Runtime::create("modbus-cmd", 1).value();
  CommandHost host{state_, sink_, command_runtime->executor()};
  auto call = [&](std::string_view name, std::string args) {
    std::promise<CommandAnswer> answered;
    auto answer = answered.get_future();
    EXPECT_TRUE(dispatch_command(host, name, std::move(args),
                                 [&](CommandAnswer a) { answered.set_value(std::move(a)); }));
    if (answer.wait_for(10s) != std::future_status::ready)
      return CommandAnswer(std::unexpected("no answer"));
    return answer.get();
  };
  // The peer is built directly, because this test opens the session through the session_open
  // command instead of open().
  peer_.emplace(ModbusPeer::tcp());
  // A successful open answers "null". The connected state follows separately through the sink.
  EXPECT_EQ(call("session_open",
                 fmt::format(R"({{"request":{{"id":"modbus","config":{{"kind":"modbus_tcp",)"
                             R"("host":"127.0.0.1","port":{},"unit_id":1,"timeout_ms":1000}}}}}})",
                             peer_->port())),
            CommandAnswer("null"));
  ASSERT_EQ(sink_.wait_state("connected"), "已连接");
  const std::string session = R"("session_id":"modbus","slave":1)";
  EXPECT_EQ(
      call("modbus_read",
           R"({"request":{)" + session + R"(,"function":3,"address":2,"quantity":2}})"),
      CommandAnswer(fmt::format(R"({{"function":3,"address":2,"bits":null,"registers":[{},{}]}})",
                                holding(2), holding(3))));
  EXPECT_EQ(
      call("modbus_write", R"({"request":{)" + session +
                               R"(,"function":16,"address":2,"coils":[],"registers":[7,8]}})"),
      CommandAnswer("null"));
  // Coils 0..2 are coil(0), coil(1) and coil(2): true, false, false.
  EXPECT_EQ(
      call("modbus_read",
           R"({"request":{)" + session + R"(,"function":1,"address":0,"quantity":3,"log":true}})"),
      CommandAnswer(R"({"function":1,"address":0,"bits":[true,false,false],"registers":null})"));
  // An MQTT command aimed at the Modbus session gets the session's refusal text as its error
  // answer.
  EXPECT_EQ(call("mqtt_subscribe", R"({"request":{"session_id":"modbus","topic":"a","qos":0}})"),
            CommandAnswer(std::unexpected("请使用 Modbus 读写")));
  // session_send is answered "null", even though the session drops the Send without a trace.
  EXPECT_EQ(
      call("session_send", R"({"request":{"session_id":"modbus","mode":"hex","payload":"01"}})"),
      CommandAnswer("null"));
  // The fixture's own read sees 7 and 8, written through the modbus_write command.
  auto written = read(3, 2, 2, false);
  ASSERT_TRUE(written && written->has_value());
  EXPECT_EQ((*written)->registers, (std::vector<std::uint16_t>{7, 8}));
  // Only this runtime is stopped here. state_'s runtime is stopped by the fixture's destructor.
  command_runtime->stop();
}

}  // namespace
}  // namespace tarnwick::modbus

/*
 * Checks how each command's argument text is read into its request type, or refused with an exact
 * message. Each row's text is parsed, then passed to take, which picks the request type by command
 * name the way the dispatcher does and folds the result into one variant. A single parameterised
 * test can then compare either the refusal text or the whole request that was read. The suites
 * cover the outer argument object, field kinds and ranges, every field given by name, and the
 * positional array form.
 */
#include "commands/requests.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tarnwick {
namespace {

// What taking a command's argument gives: the whole refusal text, or the request read.
using Outcome =
    std::variant<std::string, OpenRequest, SessionIdRequest, SendRequest, MqttSubscribeRequest,
                 MqttPublishRequest, ModbusReadRequest, ModbusWriteRequest, ProfileSaveRequest,
                 ProfileIdRequest, std::uint16_t>;

// Folds a reader result into Outcome. A refusal keeps its text as the string alternative.
// std::in_place_type picks the alternative for T exactly, so a read value is never converted into
// another alternative, such as the std::uint16_t port or the string.
template <class T>
Outcome outcome(std::expected<T, std::string> r) {
  if (!r) return r.error();
  return Outcome(std::in_place_type<T>, std::move(*r));
}

// The argument each command takes, as the dispatcher takes it.
Outcome take(const std::string& command, const json::Value& args) {
  if (command == "session_open") return outcome(take_request<OpenRequest>(args, command));
  if (command == "session_close") return outcome(take_request<SessionIdRequest>(args, command));
  if (command == "session_send") return outcome(take_request<SendRequest>(args, command));
  // Subscribe and unsubscribe share one request type, so both need a qos, as the
  // UnsubscribeNeedsQos row shows.
  if (command == "mqtt_subscribe" || command == "mqtt_unsubscribe") {
    return outcome(take_request<MqttSubscribeRequest>(args, command));
  }
  if (command == "mqtt_publish") return outcome(take_request<MqttPublishRequest>(args, command));
  if (command == "modbus_read") return outcome(take_request<ModbusReadRequest>(args, command));
  if (command == "modbus_write") return outcome(take_request<ModbusWriteRequest>(args, command));
  if (command == "profile_save") return outcome(take_request<ProfileSaveRequest>(args, command));
  if (command == "profile_delete") return outcome(take_request<ProfileIdRequest>(args, command));
  // The broker port is read from a top-level `port` key rather than from `request`, so its
  // refusals carry `port` in their prefix and are written out in full instead of through invalid.
  if (command == "mqtt_broker_start") return outcome(take_port(args, command));
  // A name not listed above fails the test itself; the returned value only gives the function a
  // result on every path.
  ADD_FAILURE() << "no such command in the test: " << command;
  return std::string();
}

// One table row. The name becomes the test's name suffix, and expected holds either the exact
// refusal text or the request value that must be read.
struct Case {
  std::string name;
  std::string command;
  std::string args;  // the argument text as the page sends it
  Outcome expected;
};

// Lets googletest print a failing row as its command and argument text.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.command << " " << c.args;
}

// Every row of every suite below runs this one test, so a new case only needs a new Case entry.
class TakeArgument : public ::testing::TestWithParam<Case> {};

TEST_P(TakeArgument, ReadsOrRefusesWithExactText) {
  const Case& c = GetParam();
  // Every row's text must be valid JSON: a parse failure stops the row before take runs, so syntax
  // errors are never tested here.
  auto args = json::parse(c.args);
  ASSERT_TRUE(args) << args.error();
  Outcome got = take(c.command, *args);
  // A string in expected means a refusal is due: got must also hold a string, and it must equal
  // the expected text exactly.
  if (const std::string* expected_error = std::get_if<std::string>(&c.expected)) {
    const std::string* error = std::get_if<std::string>(&got);
    ASSERT_NE(error, nullptr) << "read although refusal was expected: " << *expected_error;
    EXPECT_EQ(*error, *expected_error);
  } else {
    const std::string* error = std::get_if<std::string>(&got);
    // The streamed message is evaluated only when the assertion fails, which is exactly when error
    // is non-null, so the dereference is never of null.
    ASSERT_EQ(error, nullptr) << *error;
    // Variant equality needs the same alternative and equal values, so the read request must be of
    // the expected type and equal under that type's own ==.
    EXPECT_TRUE(got == c.expected);
  }
}

// Builds the wrapper put around a refused `request`. For example, invalid("session_close",
// "missing field `session_id`") gives "invalid args `request` for command `session_close`: missing
// field `session_id`".
std::string invalid(const std::string& command, const std::string& why) {
  return "invalid args `request` for command `" + command + "`: " + why;
}

// The TcpClientConfig read both from the array ["tcp_client","h",1] and from the object with host
// "h" and port 1.
const TcpClientConfig kTcp{"h", 1};

// Rows on the outer argument object. Arguments that are not an object read as if `request` were
// missing, and a null or string request is refused by its kind. Keys other than `request` are
// ignored, a repeated key keeps its last value, keys match case-sensitively, and an empty id still
// reads. The port must fit a u16, so 70000 and -1 fail while 1883 reads.
INSTANTIATE_TEST_SUITE_P(
    Taking, TakeArgument,
    ::testing::Values(
        Case{"EmptyArguments", "session_close", "{}",
             invalid("session_close", "command session_close missing required key request")},
        Case{"ArgumentsNotObject", "session_close", "[1]",
             invalid("session_close", "command session_close missing required key request")},
        Case{"NullRequest", "session_close", R"({"request":null})",
             invalid("session_close", "invalid type: null, expected struct SessionIdRequest")},
        Case{"StringRequest", "profile_delete", R"({"request":"p1"})",
             invalid("profile_delete",
                     R"(invalid type: string "p1", expected struct ProfileIdRequest)")},
        Case{"OtherKeysIgnored", "session_close",
             R"({"other":5,"request":{"session_id":"t"},"zzz":null})", SessionIdRequest{"t"}},
        Case{"RepeatedKeyKeepsLast", "session_close",
             R"({"request":{"session_id":"a","session_id":"b"}})", SessionIdRequest{"b"}},
        Case{"KeyOfOtherCaseSkipped", "session_close", R"({"request":{"Session_id":"a"}})",
             invalid("session_close", "missing field `session_id`")},
        Case{"EmptyIdPasses", "session_close", R"({"request":{"session_id":""}})",
             SessionIdRequest{""}},
        Case{"PortTooLarge", "mqtt_broker_start", R"({"port":70000})",
             "invalid args `port` for command `mqtt_broker_start`: invalid value: integer "
             "`70000`, expected u16"},
        Case{"PortNegative", "mqtt_broker_start", R"({"port":-1})",
             "invalid args `port` for command `mqtt_broker_start`: invalid value: integer `-1`, "
             "expected u16"},
        Case{"PortMissing", "mqtt_broker_start", R"({"request":1883})",
             "invalid args `port` for command `mqtt_broker_start`: command mqtt_broker_start "
             "missing required key port"},
        Case{"PortRead", "mqtt_broker_start", R"({"port":1883})", std::uint16_t{1883}}),
    [](const auto& info) { return info.param.name; });

// Rows on single fields. An absent append_crc16 reads false and an absent or null target reads as
// none, but a null boolean is refused. With several faults, the first by key byte order wins: qos
// < session_id < topic, so qos 1 passes and session_id 5 is named before topic 7. qos must be an
// integer that fits a u8, and 3 is accepted. Coils take only booleans, and an absent list reads
// empty. In profile_save, modbus keeps any JSON value as given; only null reads as none, and a
// null id reads as no id.
INSTANTIATE_TEST_SUITE_P(
    Fields, TakeArgument,
    ::testing::Values(
        Case{"SendDefaults", "session_send",
             R"({"request":{"session_id":"s","mode":"hex","payload":"01 02"}})",
             SendRequest{"s", "hex", "01 02", false, std::nullopt}},
        Case{"SendNullTarget", "session_send",
             R"({"request":{"session_id":"s","mode":"hex","payload":"","target":null}})",
             SendRequest{"s", "hex", "", false, std::nullopt}},
        Case{
            "SendAllGiven", "session_send",
            R"({"request":{"session_id":"s","mode":"ascii","payload":"x","append_crc16":true,"target":"c1"}})",
            SendRequest{"s", "ascii", "x", true, "c1"}},
        Case{"SendNullCrc", "session_send",
             R"({"request":{"session_id":"s","mode":"hex","payload":"","append_crc16":null}})",
             invalid("session_send", "invalid type: null, expected a boolean")},
        // The wrong kind is met before the missing "mode" is known.
        Case{"WrongKindBeforeMissing", "session_send",
             R"({"request":{"session_id":"s","payload":5}})",
             invalid("session_send", "invalid type: integer `5`, expected a string")},
        Case{"FirstWrongInByteOrder", "mqtt_subscribe",
             R"({"request":{"topic":7,"session_id":5,"qos":1}})",
             invalid("mqtt_subscribe", "invalid type: integer `5`, expected a string")},
        Case{"QosWholeFloat", "mqtt_subscribe",
             R"({"request":{"session_id":"s","topic":"t","qos":1.0}})",
             invalid("mqtt_subscribe", "invalid type: floating point `1.0`, expected u8")},
        Case{"QosNegative", "mqtt_subscribe",
             R"({"request":{"session_id":"s","topic":"t","qos":-1}})",
             invalid("mqtt_subscribe", "invalid value: integer `-1`, expected u8")},
        Case{"QosAboveU8", "mqtt_subscribe",
             R"({"request":{"session_id":"s","topic":"t","qos":256}})",
             invalid("mqtt_subscribe", "invalid value: integer `256`, expected u8")},
        Case{"QosAsText", "mqtt_subscribe",
             R"({"request":{"session_id":"s","topic":"t","qos":"1"}})",
             invalid("mqtt_subscribe", R"(invalid type: string "1", expected u8)")},
        Case{"QosThreeRead", "mqtt_subscribe",
             R"({"request":{"session_id":"s","topic":"a/#","qos":3}})",
             MqttSubscribeRequest{"s", "a/#", 3}},
        Case{"UnsubscribeNeedsQos", "mqtt_unsubscribe",
             R"({"request":{"session_id":"s","topic":"t"}})",
             invalid("mqtt_unsubscribe", "missing field `qos`")},
        Case{"CoilsAsNumbers", "modbus_write",
             R"({"request":{"session_id":"s","slave":1,"function":15,"address":0,"coils":[1,0]}})",
             invalid("modbus_write", "invalid type: integer `1`, expected a boolean")},
        Case{"CoilsNull", "modbus_write",
             R"({"request":{"session_id":"s","slave":1,"function":15,"address":0,"coils":null}})",
             invalid("modbus_write", "invalid type: null, expected a sequence")},
        Case{
            "RegisterAboveU16", "modbus_write",
            R"({"request":{"session_id":"s","slave":1,"function":16,"address":0,"registers":[1,65536]}})",
            invalid("modbus_write", "invalid value: integer `65536`, expected u16")},
        Case{"EmptyCoils", "modbus_write",
             R"({"request":{"session_id":"s","slave":1,"function":15,"address":9,"coils":[]}})",
             ModbusWriteRequest{"s", 1, 15, 9, {}, {}}},
        Case{
            "WriteLists", "modbus_write",
            R"({"request":{"session_id":"s","slave":1,"function":15,"address":9,"coils":[true,false],"registers":[0,65535]}})",
            ModbusWriteRequest{"s", 1, 15, 9, {true, false}, {0, 65535}}},
        Case{"OpenWithBadConfig", "session_open",
             R"({"request":{"id":"t","config":{"kind":"mqttx"}}})",
             invalid("session_open",
                     "unknown variant `mqttx`, expected one of `tcp_client`, `tcp_server`, "
                     "`udp`, `serial`, `mqtt`, `modbus_tcp`, `modbus_rtu`")},
        Case{"Open", "session_open", R"({"request":{"config":["tcp_client","h",1],"id":"tab-1"}})",
             OpenRequest{"tab-1", kTcp}},
        Case{
            "ProfileSaveModbusKept", "profile_save",
            R"({"request":{"name":"n","config":["tcp_client","h",1],"modbus":{"version":1,"log":true,"polls":[]}}})",
            ProfileSaveRequest{std::nullopt, "n", kTcp,
                               json::Value(json::Object{
                                   {"log", true}, {"polls", json::Array{}}, {"version", 1}})}},
        Case{"ProfileSaveModbusNumber", "profile_save",
             R"({"request":{"id":"p","name":"n","config":["tcp_client","h",1],"modbus":5}})",
             ProfileSaveRequest{"p", "n", kTcp, json::Value(5)}},
        Case{"ProfileSaveModbusEmptyText", "profile_save",
             R"({"request":{"id":null,"name":"n","config":["tcp_client","h",1],"modbus":""}})",
             ProfileSaveRequest{std::nullopt, "n", kTcp, json::Value("")}},
        Case{"ProfileSaveModbusNull", "profile_save",
             R"({"request":{"name":"n","config":["tcp_client","h",1],"modbus":null}})",
             ProfileSaveRequest{std::nullopt, "n", kTcp, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

// Every key of every request given by name, each with a value that is not its default and that
// no other field of its kind holds: a key read under another name, or two keys read into each
// other's fields, turns up as a wrong value or a missing field.
INSTANTIATE_TEST_SUITE_P(
    ObjectForms, TakeArgument,
    ::testing::Values(
        Case{"Open", "session_open",
             R"({"request":{"id":"tab-1","config":{"kind":"tcp_client","host":"h","port":1}}})",
             OpenRequest{"tab-1", kTcp}},
        Case{"SessionId", "session_close", R"({"request":{"session_id":"s"}})",
             SessionIdRequest{"s"}},
        Case{
            "Send", "session_send",
            R"({"request":{"session_id":"s","mode":"hex","payload":"01","append_crc16":true,"target":"c1"}})",
            SendRequest{"s", "hex", "01", true, "c1"}},
        Case{"Subscribe", "mqtt_subscribe", R"({"request":{"session_id":"s","topic":"t","qos":2}})",
             MqttSubscribeRequest{"s", "t", 2}},
        Case{"Unsubscribe", "mqtt_unsubscribe",
             R"({"request":{"session_id":"s","topic":"t","qos":1}})",
             MqttSubscribeRequest{"s", "t", 1}},
        Case{
            "Publish", "mqtt_publish",
            R"({"request":{"session_id":"s","topic":"t","qos":1,"retain":true,"mode":"ascii","payload":"hi"}})",
            MqttPublishRequest{"s", "t", 1, true, "ascii", "hi"}},
        Case{
            "ModbusRead", "modbus_read",
            R"({"request":{"session_id":"s","slave":1,"function":23,"address":2,"quantity":3,"log":true,"write_address":4,"write_registers":[5,6]}})",
            ModbusReadRequest{"s", 1, 23, 2, 3, true, 4, {5, 6}}},
        Case{
            "ModbusWrite", "modbus_write",
            R"({"request":{"session_id":"s","slave":1,"function":16,"address":2,"coils":[true],"registers":[3,4]}})",
            ModbusWriteRequest{"s", 1, 16, 2, {true}, {3, 4}}},
        Case{
            "ProfileSave", "profile_save",
            R"({"request":{"id":"p","name":"n","config":{"kind":"tcp_client","host":"h","port":1},"modbus":{"version":1}}})",
            ProfileSaveRequest{"p", "n", kTcp, json::Value(json::Object{{"version", 1}})}},
        Case{"ProfileId", "profile_delete", R"({"request":{"id":"p"}})", ProfileIdRequest{"p"}}),
    [](const auto& info) { return info.param.name; });

// Rows on the positional form, where elements fill fields in declaration order. ModbusReadRequest
// and ProfileSaveRequest accept arrays without their trailing fields: five elements give log
// false, write_address 0 and no write registers. An array with more elements than fields is
// refused.
INSTANTIATE_TEST_SUITE_P(
    ArrayForms, TakeArgument,
    ::testing::Values(
        Case{"SendThreeElements", "session_send", R"({"request":["s","hex","01"]})",
             invalid("session_send",
                     "invalid length 4, expected struct SendRequest with 5 elements")},
        Case{"SendFiveElements", "session_send", R"({"request":["s","hex","01",false,null]})",
             SendRequest{"s", "hex", "01", false, std::nullopt}},
        Case{"SendSixElements", "session_send", R"({"request":["s","hex","01",false,null,1]})",
             invalid("session_send", "invalid length 6, expected fewer elements in array")},
        Case{"PublishThreeElements", "mqtt_publish", R"({"request":["s","t",1]})",
             invalid("mqtt_publish",
                     "invalid length 4, expected struct MqttPublishRequest with 6 elements")},
        Case{"PublishFull", "mqtt_publish", R"({"request":["s","t",1,true,"ascii","hi"]})",
             MqttPublishRequest{"s", "t", 1, true, "ascii", "hi"}},
        Case{"ModbusReadDefaults", "modbus_read", R"({"request":["s",1,3,0,10]})",
             ModbusReadRequest{"s", 1, 3, 0, 10, false, 0, {}}},
        Case{"ModbusReadFull", "modbus_read", R"({"request":["s",1,23,0,2,true,100,[7,8]]})",
             ModbusReadRequest{"s", 1, 23, 0, 2, true, 100, {7, 8}}},
        Case{"SessionIdEmptyArray", "session_close", R"({"request":[]})",
             invalid("session_close",
                     "invalid length 0, expected struct SessionIdRequest with 1 element")},
        Case{"ProfileSaveEmpty", "profile_save", R"({"request":[]})",
             invalid("profile_save",
                     "invalid length 0, expected struct ProfileSaveRequest with 4 elements")},
        Case{"ProfileSaveWithoutModbus", "profile_save",
             R"({"request":[null,"n",["tcp_client","h",1]]})",
             ProfileSaveRequest{std::nullopt, "n", kTcp, std::nullopt}},
        // Without the id element the name is taken as the id and the config as the name.
        Case{"ProfileSaveShifted", "profile_save", R"({"request":["n",{"kind":"tcp_client"}]})",
             invalid("profile_save", "invalid type: map, expected a string")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick

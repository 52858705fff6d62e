/*
 * Checks read_session_config and the session config writer. Parsed values go through the value
 * reader, whose messages carry no position. json::TextReader feeds the same reader text in order
 * and adds line and column to its messages. A successful read is judged by writing the result back
 * compactly, so each row tests reading and writing together. A round-trip suite writes every
 * variant compactly, as an array and pretty, and requires both readers to give the config back.
 */
#include "model/session_config_json.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tarnwick {
namespace {

// The variant tags in the order that unknown-variant messages list them. Tags match only as
// written, with no case folding or trimming of blanks.
constexpr const char* kKinds =
    "`tcp_client`, `tcp_server`, `udp`, `serial`, `mqtt`, `modbus_tcp`, `modbus_rtu`";

// A configuration as it arrives in command arguments, and the compact writing of what was read
// or the exact message.
struct ArgCase {
  std::string name;
  std::string text;
  std::string written;  // empty when an error is expected
  // The exact message when a refusal is due; each row picks its branch by whether this is empty.
  std::string error;
};

// Prints a failing row as its input text.
void PrintTo(const ArgCase& c, std::ostream* os) {
  *os << c.text;
}

class ConfigFromArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ConfigFromArguments, ReadsOrRefuses) {
  const ArgCase& c = GetParam();
  auto v = json::parse(c.text);
  ASSERT_TRUE(v) << v.error();
  auto config = read_session_config(*v);
  // An empty error means a read is due, and its compact writing must match written exactly, member
  // order included.
  if (c.error.empty()) {
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(session_config_to_json(*config), c.written);
  } else {
    // The streamed writing is built only when the assertion fails, that is, only when a config was
    // read although a refusal was expected.
    ASSERT_FALSE(config) << session_config_to_json(*config);
    EXPECT_EQ(config.error(), c.error);
  }
}

// Rows on overall shape. Members may come in any order. The array form puts the tag first and
// fields after it, and length messages count only the fields, so ["tcp_client","h"] is 1 of 2 and
// one extra element makes 3. An empty array or object lacks `kind`, and the tag is judged before
// any field. Several field faults report the first by key byte order, so host 5 is named before
// port "x". Fields of other variants do not count, unknown members are dropped, and blanks and
// port 0 are kept.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConfigFromArguments,
    ::testing::Values(
        ArgCase{"KindLast", R"({"port":502,"host":"h","kind":"tcp_client"})",
                R"({"kind":"tcp_client","host":"h","port":502})", ""},
        ArgCase{"ArrayForm", R"(["tcp_client","h",502])",
                R"({"kind":"tcp_client","host":"h","port":502})", ""},
        ArgCase{"ArrayOneShort", R"(["tcp_client","h"])", "",
                "invalid length 1, expected struct variant SessionConfig::TcpClient with 2 "
                "elements"},
        ArgCase{"ArrayOnlyTag", R"(["tcp_client"])", "",
                "invalid length 0, expected struct variant SessionConfig::TcpClient with 2 "
                "elements"},
        ArgCase{"ArrayOneLong", R"(["tcp_client","h",502,true])", "",
                "invalid length 3, expected 2 elements in sequence"},
        ArgCase{"EmptyArray", "[]", "", "missing field `kind`"},
        ArgCase{"EmptyObject", "{}", "", "missing field `kind`"},
        ArgCase{"Null", "null", "",
                "invalid type: null, expected internally tagged enum SessionConfig"},
        ArgCase{
            "String", R"("tcp_client")", "",
            R"(invalid type: string "tcp_client", expected internally tagged enum SessionConfig)"},
        ArgCase{"UnknownKind", R"({"kind":"mqttx"})", "",
                std::string("unknown variant `mqttx`, expected one of ") + kKinds},
        ArgCase{"KindInCapitals", R"({"kind":"TCP_CLIENT","host":"h","port":1})", "",
                std::string("unknown variant `TCP_CLIENT`, expected one of ") + kKinds},
        ArgCase{"KindWithBlank", R"(["tcp_client ","h",1])", "",
                std::string("unknown variant `tcp_client `, expected one of ") + kKinds},
        ArgCase{"KindAsNumber", R"({"kind":5})", "",
                "invalid type: integer `5`, expected variant identifier"},
        ArgCase{"TagAsNumberInArray", "[5]", "",
                "invalid type: integer `5`, expected variant identifier"},
        // The tag is judged before any field, even one that sorts before "kind".
        ArgCase{"BadKindBeforeBadField", R"({"host":5,"kind":"nope"})", "",
                std::string("unknown variant `nope`, expected one of ") + kKinds},
        ArgCase{"WrongValueBeforeMissing", R"({"kind":"tcp_client","port":70000})", "",
                "invalid value: integer `70000`, expected u16"},
        ArgCase{"FirstFaultInByteOrder", R"({"kind":"tcp_client","port":"x","host":5})", "",
                "invalid type: integer `5`, expected a string"},
        ArgCase{"OtherVariantsFieldsIgnored", R"({"kind":"udp","host":"h","port":1})", "",
                "missing field `bind_host`"},
        ArgCase{"UnknownMembersDropped",
                R"({"kind":"tcp_client","host":"h","port":1,"Host":5,"x":[{"y":null}]})",
                R"({"kind":"tcp_client","host":"h","port":1})", ""},
        ArgCase{"BlanksKept", R"({"kind":"tcp_client","host":"  ","port":0})",
                R"({"kind":"tcp_client","host":"  ","port":0})", ""}),
    [](const auto& info) { return info.param.name; });

// Builds a full tcp_client object with only the port text varied. The writer gives members in this
// same order, so one call can serve both as input and as expected writing.
std::string tcp(std::string_view port) {
  return std::string(R"({"kind":"tcp_client","host":"h","port":)") + std::string(port) + "}";
}

// As tcp, but a modbus_tcp object with only timeout_ms varied.
std::string modbus_tcp(std::string_view timeout) {
  return std::string(R"({"kind":"modbus_tcp","host":"h","port":502,"unit_id":1,"timeout_ms":)") +
         std::string(timeout) + "}";
}

// As tcp, but an mqtt object with empty text fields and only clean_session varied.
std::string mqtt(std::string_view clean) {
  return std::string(R"({"kind":"mqtt","host":"h","port":1883,"client_id":"","username":"",)") +
         R"("password":"","clean_session":)" + std::string(clean) + "}";
}

// Rows on field kinds. A number with a fraction, an exponent or a minus on zero is read as
// floating point and refused for an integer field, so 9e3 shows as 9000.0 and -0 as -0.0. Text,
// null and integers that are too wide are refused: 4294967296 = 2^32 for a u32, and 256 for a u8.
// 18446744073709551616 = 2^64 no longer fits an integer and is reported as a float. Only kind and
// width are checked, so baud 0, 9 data bits and parity "mark" all read.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigFromArguments,
    ::testing::Values(
        ArgCase{"PortMax", tcp("65535"), tcp("65535"), ""},
        ArgCase{"PortAboveRange", tcp("65536"), "", "invalid value: integer `65536`, expected u16"},
        ArgCase{"PortNegative", tcp("-1"), "", "invalid value: integer `-1`, expected u16"},
        ArgCase{"PortWholeFloat", tcp("9000.0"), "",
                "invalid type: floating point `9000.0`, expected u16"},
        ArgCase{"PortExponent", tcp("9e3"), "",
                "invalid type: floating point `9000.0`, expected u16"},
        ArgCase{"PortMinusZero", tcp("-0"), "",
                "invalid type: floating point `-0.0`, expected u16"},
        ArgCase{"PortAsText", tcp(R"("502")"), "", R"(invalid type: string "502", expected u16)"},
        ArgCase{"PortNull", tcp("null"), "", "invalid type: null, expected u16"},
        ArgCase{"SerialPortAsNumber",
                R"({"kind":"serial","port":5,"baud_rate":9600,"data_bits":8,"parity":"none",)"
                R"("stop_bits":1,"flow_control":"none"})",
                "", "invalid type: integer `5`, expected a string"},
        ArgCase{"SerialOddValuesRead", R"(["serial","/dev/ttyS0",0,9,"mark",0,"x"])",
                R"({"kind":"serial","port":"/dev/ttyS0","baud_rate":0,"data_bits":9,)"
                R"("parity":"mark","stop_bits":0,"flow_control":"x"})",
                ""},
        ArgCase{"DataBitsAboveU8",
                R"(["modbus_rtu","/dev/ttyS0",9600,256,"none",1,"none",1,100,0])", "",
                "invalid value: integer `256`, expected u8"},
        ArgCase{"BaudAboveU32", R"(["serial","/dev/ttyS0",4294967296,8,"none",1,"none"])", "",
                "invalid value: integer `4294967296`, expected u32"},
        ArgCase{"TimeoutZero", modbus_tcp("0"), modbus_tcp("0"), ""},
        ArgCase{"TimeoutMax", modbus_tcp("18446744073709551615"),
                modbus_tcp("18446744073709551615"), ""},
        ArgCase{"TimeoutBeyond64Bits", modbus_tcp("18446744073709551616"), "",
                "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        ArgCase{"CleanSessionTrue", mqtt("true"), mqtt("true"), ""},
        ArgCase{"CleanSessionAsNumber", mqtt("1"), "",
                "invalid type: integer `1`, expected a boolean"},
        ArgCase{"CleanSessionAsText", mqtt(R"("true")"), "",
                R"(invalid type: string "true", expected a boolean)"}),
    [](const auto& info) { return info.param.name; });

// The same readers over text in order: members met as written, repeats refused, positions added.
class ConfigFromText : public ::testing::TestWithParam<ArgCase> {};

// Reads straight from the text. After a successful read, the reader's finish() must also succeed
// before the writing is compared.
TEST_P(ConfigFromText, ReadsOrRefusesWithPosition) {
  const ArgCase& c = GetParam();
  json::TextReader r(c.text);
  auto config = read_session_config(r);
  if (c.error.empty()) {
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(session_config_to_json(*config), c.written);
  } else {
    ASSERT_FALSE(config) << session_config_to_json(*config);
    EXPECT_EQ(config.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, ConfigFromText,
    ::testing::Values(
        ArgCase{"KindLast", R"({"host":"h","port":1,"kind":"tcp_client"})",
                R"({"kind":"tcp_client","host":"h","port":1})", ""},
        ArgCase{
            "ArrayForm", "[\"udp\", \"0.0.0.0\", 1, \"h\", 2]",
            R"({"kind":"udp","bind_host":"0.0.0.0","bind_port":1,"remote_host":"h","remote_port":2})",
            ""},
        // Members in text order: port comes before host here.
        ArgCase{"FirstFaultInTextOrder", R"({"kind":"tcp_client","port":"x","host":5})", "",
                R"(invalid type: string "x", expected u16 at line 1 column 41)"},
        ArgCase{"RepeatedField", R"({"kind":"tcp_client","host":"a","host":"b","port":1})", "",
                "duplicate field `host` at line 1 column 52"},
        ArgCase{"RepeatedKind", R"({"kind":"tcp_client","kind":"udp"})", "",
                "duplicate field `kind` at line 1 column 27"},
        // The tag is judged at once, before the broken rest of the text.
        ArgCase{"UnknownKindBeforeSyntaxError", "{\"kind\":\"nope\",\"host\":", "",
                std::string("unknown variant `nope`, expected one of ") + kKinds +
                    " at line 1 column 14"},
        // A tag that is an object or an array is refused at its bracket, unread.
        ArgCase{"KindIsMap", R"({"kind": {"x":tru}})", "",
                "invalid type: map, expected variant identifier at line 1 column 10"},
        ArgCase{"FirstElementIsList", R"([["tcp_client"], "h", 1])", "",
                "invalid type: sequence, expected variant identifier at line 1 column 2"},
        ArgCase{"MissingKind", "{\n  \"host\": \"h\"\n}", "",
                "missing field `kind` at line 3 column 1"},
        ArgCase{"EmptyArray", "[ ]", "", "missing field `kind` at line 1 column 3"},
        ArgCase{"Null", "null", "",
                "invalid type: null, expected internally tagged enum SessionConfig at line 1 "
                "column 4"},
        ArgCase{"SyntaxErrorInField", R"({"kind":"tcp_client","host":"h","port":01})", "",
                "invalid number at line 1 column 41"}),
    [](const auto& info) { return info.param.name; });

// Every variant, written compactly, in the array form and pretty, reads back equal.
struct RoundTripCase {
  std::string name;
  SessionConfig config;
  // The exact text the compact writer must give for config.
  std::string compact;
  // The positional form; it is only read back, never compared with writer output.
  std::string array;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.compact;
}

class ConfigRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ConfigRoundTrip, BothFormsReadBackEqual) {
  const RoundTripCase& c = GetParam();
  // The compact writing is checked first. The loop then reads back the compact text, the array
  // text and a fresh pretty writing through both readers.
  EXPECT_EQ(session_config_to_json(c.config), c.compact);

  for (const std::string& text :
       {c.compact, c.array, session_config_to_json(c.config, json::Layout::Pretty)}) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error();
    auto from_value = read_session_config(*v);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, c.config) << text;

    // The text reader must give the same config as the value reader, for all three layouts.
    json::TextReader r(text);
    auto from_text = read_session_config(r);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, c.config) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ConfigRoundTrip,
    ::testing::Values(
        RoundTripCase{"TcpClient", TcpClientConfig{"192.168.1.20", 502},
                      R"({"kind":"tcp_client","host":"192.168.1.20","port":502})",
                      R"(["tcp_client","192.168.1.20",502])"},
        RoundTripCase{"TcpServer", TcpServerConfig{" 0.0.0.0 ", 65535},
                      R"({"kind":"tcp_server","bind_host":" 0.0.0.0 ","port":65535})",
                      R"(["tcp_server"," 0.0.0.0 ",65535])"},
        RoundTripCase{
            "Udp", UdpConfig{"", 0, "h\"\\", 9},
            R"({"kind":"udp","bind_host":"","bind_port":0,"remote_host":"h\"\\","remote_port":9})",
            R"(["udp","",0,"h\"\\",9])"},
        RoundTripCase{
            "Serial", SerialConfig{"/dev/ttyUSB0", 4294967295u, 8, "even", 2, "hardware"},
            R"({"kind":"serial","port":"/dev/ttyUSB0","baud_rate":4294967295,"data_bits":8,"parity":"even","stop_bits":2,"flow_control":"hardware"})",
            R"(["serial","/dev/ttyUSB0",4294967295,8,"even",2,"hardware"])"},
        RoundTripCase{
            "Mqtt", MqttConfig{"broker", 1883, "id\n1", "user", "\xE5\xAF\x86\xE7\xA0\x81", true},
            "{\"kind\":\"mqtt\",\"host\":\"broker\",\"port\":1883,\"client_id\":\"id\\n1\","
            "\"username\":\"user\",\"password\":\"\xE5\xAF\x86\xE7\xA0\x81\",\"clean_session\":"
            "true}",
            "[\"mqtt\",\"broker\",1883,\"id\\n1\",\"user\",\"\xE5\xAF\x86\xE7\xA0\x81\",true]"},
        RoundTripCase{
            "ModbusTcp", ModbusTcpConfig{"plc", 502, 255, 18446744073709551615u},
            R"({"kind":"modbus_tcp","host":"plc","port":502,"unit_id":255,"timeout_ms":18446744073709551615})",
            R"(["modbus_tcp","plc",502,255,18446744073709551615])"},
        RoundTripCase{
            "ModbusRtu",
            ModbusRtuConfig{"/dev/ttyS1", 19200, 7, "odd", 1, "software", 247, 1000, 5},
            R"({"kind":"modbus_rtu","port":"/dev/ttyS1","baud_rate":19200,"data_bits":7,"parity":"odd","stop_bits":1,"flow_control":"software","slave_id":247,"timeout_ms":1000,"inter_frame_ms":5})",
            R"(["modbus_rtu","/dev/ttyS1",19200,7,"odd",1,"software",247,1000,5])"}),
    [](const auto& info) { return info.param.name; });

// write_session_config writes into a writer already inside an array, so the object opens one level
// in at two spaces. Its members sit at four spaces, with ": " after each key.
TEST(ConfigWriter, PrettyIndentsAtTheWritersLevel) {
  std::string out;
  json::Writer w(out, json::Layout::Pretty);
  w.begin_array();
  write_session_config(w, TcpClientConfig{"h", 1});
  w.end_array();
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"kind\": \"tcp_client\",\n"
            "    \"host\": \"h\",\n"
            "    \"port\": 1\n"
            "  }\n"
            "]");
}

}  // namespace
}  // namespace tarnwick

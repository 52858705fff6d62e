/*
 * Checks the JSON writers and the profile-file reader and writer. A table of writer cases compares
 * to_json output, character for character with compact text, for frame, state, broker,
 * Modbus-read, serial-port, local-address and profile values. A separate test appends a long frame
 * to a non-empty buffer and parses it back. Profile reading is checked for refusals, each carrying
 * a line and column, from fixture files and from inline text. A mixed-form file is read, written
 * in pretty form and read back equal, and name generators label each case so a failure points at
 * it.
 */
#include "model/payloads.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace tarnwick {
namespace {

// name labels the instance and write builds a value and returns its JSON, running only when the
// test body calls it. expected is the exact text.
struct WriteCase {
  std::string name;
  std::function<std::string()> write;
  std::string expected;
};

// Failure output shows the expected JSON instead of the struct's raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.expected;
}

class WritePayload : public ::testing::TestWithParam<WriteCase> {};

// Whole strings are compared, so key order, spacing, and the choice between null and an omitted
// key all count.
TEST_P(WritePayload, WritesExactCompactText) {
  EXPECT_EQ(GetParam().write(), GetParam().expected);
}

// The trailing lambda names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Payloads, WritePayload,
    ::testing::Values(
        WriteCase{
            "FrameWithBytes",
            [] {
              // FrameEvent is written as session_id, ts, direction, bytes, text, peer. The
              // direction enum becomes lower-case text, bytes become a number array, and an empty
              // optional becomes null.
              return to_json(FrameEvent{"tab-1",
                                        "08:15:02.007",
                                        FrameDirection::Rx,
                                        {1, 3, 255},
                                        std::nullopt,
                                        "192.168.1.20:502"});
            },
            R"({"session_id":"tab-1","ts":"08:15:02.007","direction":"rx","bytes":[1,3,255],"text":null,"peer":"192.168.1.20:502"})"},
        WriteCase{"InfoFrameWithoutBytes",
                  [] {
                    // An info frame carries text and no bytes. The empty vector is written as [],
                    // and non-ASCII UTF-8 text passes through unescaped.
                    return to_json(FrameEvent{"tab-1",
                                              "08:15:02.010",
                                              FrameDirection::Info,
                                              {},
                                              "\xE5\xAF\xB9\xE7\xAB\xAF\xE5\xB7\xB2\xE5\x85\xB3"
                                              "\xE9\x97\xAD\xE8\xBF\x9E\xE6\x8E\xA5",
                                              "192.168.1.20:502"});
                  },
                  "{\"session_id\":\"tab-1\",\"ts\":\"08:15:02.010\",\"direction\":\"info\","
                  "\"bytes\":[],\"text\":\"\xE5\xAF\xB9\xE7\xAB\xAF\xE5\xB7\xB2\xE5\x85\xB3\xE9"
                  "\x97\xAD\xE8\xBF\x9E\xE6\x8E\xA5\",\"peer\":\"192.168.1.20:502\"}"},
        WriteCase{
            "FrameEscapesAndNulls",
            [] {
              // A quote, a newline and a tab in strings are written as backslash escapes. A zero
              // byte becomes the number 0, and an empty ts stays an empty string, not null.
              return to_json(
                  FrameEvent{"a\"b", "", FrameDirection::Error, {0}, "line\n\ttab", std::nullopt});
            },
            R"({"session_id":"a\"b","ts":"","direction":"error","bytes":[0],"text":"line\n\ttab","peer":null})"},
        WriteCase{
            "FrameTx",
            [] {
              // With both optionals empty, text and peer are null, and the empty bytes list is
              // still [].
              return to_json(
                  FrameEvent{"s", "t", FrameDirection::Tx, {}, std::nullopt, std::nullopt});
            },
            R"({"session_id":"s","ts":"t","direction":"tx","bytes":[],"text":null,"peer":null})"},
        WriteCase{"StateWithClient",
                  [] {
                    // Each client pair becomes an object with id and peer inside the clients
                    // array, and listen_addr comes last.
                    return to_json(StateEvent{"tab-2",
                                              SessionState::Connected,
                                              "\xE6\xAD\xA3\xE5\x9C\xA8\xE7\x9B\x91\xE5\x90\xAC"
                                              " 0.0.0.0:9000",
                                              {{"c1", "192.168.1.30:51000"}},
                                              "0.0.0.0:9000"});
                  },
                  "{\"session_id\":\"tab-2\",\"state\":\"connected\",\"message\":\"\xE6\xAD\xA3"
                  "\xE5\x9C\xA8\xE7\x9B\x91\xE5\x90\xAC 0.0.0.0:9000\",\"clients\":[{\"id\":\"c1\","
                  "\"peer\":\"192.168.1.30:51000\"}],\"listen_addr\":\"0.0.0.0:9000\"}"},
        WriteCase{
            "StateDisconnecting",
            [] {
              // An empty message and listen_addr become null, and an empty client list becomes [].
              return to_json(
                  StateEvent{"s", SessionState::Disconnecting, std::nullopt, {}, std::nullopt});
            },
            R"({"session_id":"s","state":"disconnecting","message":null,"clients":[],"listen_addr":null})"},
        WriteCase{"NoBroker", [] { return to_json(BrokerStatus{}); },
                  R"({"running":false,"port":0,"addresses":[]})"},
        WriteCase{"Broker",
                  [] {
                    // BrokerStatus is written as running, port, then the address list. The
                    // default-built status in the row above gives false, 0 and [].
                    return to_json(BrokerStatus{true, 1883, {"10.0.0.2", "172.17.0.1"}});
                  },
                  R"({"running":true,"port":1883,"addresses":["10.0.0.2","172.17.0.1"]})"},
        WriteCase{"HoldingRegisters",
                  [] {
                    // Registers are unsigned 16-bit values, so 65535 is written as is. The absent
                    // bits list is null.
                    return to_json(ModbusReadResult{3, 0, std::nullopt, {{1, 65535}}});
                  },
                  R"({"function":3,"address":0,"bits":null,"registers":[1,65535]})"},
        WriteCase{"Coils",
                  [] {
                    // For coil reads, bits holds booleans and registers is null. An address of
                    // 65535 shows the address field is written unsigned as well.
                    return to_json(ModbusReadResult{1, 65535, {{true, false}}, std::nullopt});
                  },
                  R"({"function":1,"address":65535,"bits":[true,false],"registers":null})"},
        WriteCase{
            "EmptyPresentList",
            [] {
              // A present but empty registers list is written as [], unlike an absent one, which
              // is null.
              return to_json(ModbusReadResult{23, 1, std::nullopt, std::vector<std::uint16_t>{}});
            },
            R"({"function":23,"address":1,"bits":null,"registers":[]})"},
        WriteCase{
            "SerialPorts",
            [] {
              // The kind text itself holds quotes and backslashes. The writer must double each
              // backslash and put a backslash before each quote.
              std::vector<SerialPortEntry> ports{
                  {"/dev/ttyUSB0",
                   "UsbPort(UsbPortInfo { vid: 291, pid: 69, serial_number: None, "
                   "manufacturer: Some(\"A \\\"B\\\"\"), product: None })"},
                  {"/dev/ttyS0", "Unknown"}};
              // The span overload writes a JSON array of name and kind objects in vector order.
              // The expected raw literal uses a J delimiter because the text contains )".
              return to_json(std::span<const SerialPortEntry>(ports));
            },
            R"J([{"name":"/dev/ttyUSB0","kind":"UsbPort(UsbPortInfo { vid: 291, pid: 69, serial_number: None, manufacturer: Some(\"A \\\"B\\\"\"), product: None })"},{"name":"/dev/ttyS0","kind":"Unknown"}])J"},
        // Interface names are bytes from the system and need not be UTF-8.
        WriteCase{"LocalAddressWithInvalidName",
                  [] {
                    // The literal is split so that the 0 is not read into the \xFF escape. The
                    // name then holds one byte that is not valid UTF-8.
                    std::vector<LocalAddress> addresses{{"169.254.10.20",
                                                         "eth\xFF"
                                                         "0"}};
                    // The writer puts U+FFFD, whose UTF-8 form is EF BF BD, in place of that byte
                    // and keeps the rest of the name.
                    return to_json(std::span<const LocalAddress>(addresses));
                  },
                  "[{\"address\":\"169.254.10.20\",\"name\":\"eth\xEF\xBF\xBD"
                  "0\"}]"},
        WriteCase{"NoAddresses", [] { return to_json(std::span<const LocalAddress>()); }, "[]"},
        WriteCase{"ProfileWithoutSetup",
                  [] {
                    // Without a setup, the modbus key is left out entirely rather than written as
                    // null. config starts with its kind tag, followed by the variant's own fields.
                    return to_json(Profile{"p1", "n", TcpClientConfig{"h", 1}, std::nullopt});
                  },
                  R"({"id":"p1","name":"n","config":{"kind":"tcp_client","host":"h","port":1}})"},
        WriteCase{
            "ProfileWithSetup",
            [] {
              // The setup's keys come out sorted by byte order rather than in parsed order, and
              // 1.0 keeps its decimal point.
              auto setup = json::parse(R"({"version":1,"log":true,"polls":[1.0]})");
              return to_json(Profile{"p1", "n", TcpClientConfig{"h", 1}, *setup});
            },
            R"({"id":"p1","name":"n","config":{"kind":"tcp_client","host":"h","port":1},"modbus":{"log":true,"polls":[1.0],"version":1}})"}),
    [](const auto& info) { return info.param.name; });

TEST(FrameEventWriter, AppendsToABufferAndEveryByteValueReadsBack) {
  FrameEvent e{"s", "00:00:00.000", FrameDirection::Rx, {}, std::nullopt, std::nullopt};
  // 32 rounds of every byte value from 0 to 255 give 8192 bytes in one array.
  for (int round = 0; round < 32; ++round) {
    for (int b = 0; b < 256; ++b) e.bytes.push_back(static_cast<std::uint8_t>(b));
  }
  // The leading x shows that append_json adds to the buffer instead of replacing it.
  std::string out = "x";
  append_json(out, e);
  ASSERT_EQ(out[0], 'x');
  // Parsing starts after the x, so the appended text must form exactly one JSON value.
  auto v = json::parse(std::string_view(out).substr(1));
  ASSERT_TRUE(v) << v.error();
  const json::Array& bytes = *v->as_object()->at("bytes").as_array();
  ASSERT_EQ(bytes.size(), e.bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each element must read back as an unsigned number equal to the byte at the same place.
    ASSERT_EQ(*bytes[i].as_unsigned(), e.bytes[i]) << "at " << i;
  }
}

// Reads a fixture from the profiles folder under the TARNWICK_FIXTURES path. Binary mode passes
// every byte, a byte-order mark included, to the reader unchanged. A missing file fails the
// current test and yields empty text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_FIXTURES) + "/profiles/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// file names a fixture, and error is the exact refusal text, ending with its line and column.
struct FileCase {
  std::string file;
  std::string error;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.file;
}

class ProfileFileFaults : public ::testing::TestWithParam<FileCase> {};

TEST_P(ProfileFileFaults, RefusedWithPosition) {
  auto profiles = read_profiles_file(fixture(GetParam().file));
  ASSERT_FALSE(profiles);
  EXPECT_EQ(profiles.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ProfileFileFaults,
    ::testing::Values(FileCase{"missing_config.json", "missing field `config` at line 5 column 3"},
                      FileCase{"duplicate_id.json", "duplicate field `id` at line 4 column 8"},
                      FileCase{"bom.json", "expected value at line 1 column 1"},
                      FileCase{"trailing_characters.json",
                               "trailing characters at line 4 column 1"}),
    [](const auto& info) {
      // Names the instance after the file name up to its first dot, with each underscore turned
      // into X, so missing_config.json becomes missingXconfig.
      std::string n = info.param.file.substr(0, info.param.file.find('.'));
      for (char& c : n) {
        if (c == '_') c = 'X';
      }
      return n;
    });

struct TextCase {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.text;
}

class ProfileFileText : public ::testing::TestWithParam<TextCase> {};

// Makes the same check as ProfileFileFaults, but on inline text.
TEST_P(ProfileFileText, RefusedWithPosition) {
  auto profiles = read_profiles_file(GetParam().text);
  ASSERT_FALSE(profiles);
  EXPECT_EQ(profiles.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProfileFileText,
    ::testing::Values(
        // An object or an array in the wrong place is refused at its opening bracket, before
        // anything inside it (even a fault of the text) is met.
        TextCase{"NotAList", R"({"id":"p"})",
                 "invalid type: map, expected a sequence at line 1 column 1"},
        TextCase{"EmptyObject", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
        TextCase{"UnfinishedObject",
                 "\n  {\"id\":", "invalid type: map, expected a sequence at line 2 column 3"},
        TextCase{"IdIsMalformedMap", R"([{"id":{"x":tru}}])",
                 "invalid type: map, expected a string at line 1 column 8"},
        TextCase{"NameIsList", R"([{"id":"p","name": [1,2]}])",
                 "invalid type: sequence, expected a string at line 1 column 20"},
        TextCase{"ArrayFormIdIsMap", R"([[{}]])",
                 "invalid type: map, expected a string at line 1 column 3"},
        TextCase{"ElementNotProfile", "[5]",
                 "invalid type: integer `5`, expected struct Profile at line 1 column 2"},
        TextCase{"ArrayTooShort", R"([["p","n"]])",
                 "invalid length 2, expected struct Profile with 4 elements at line 1 column 10"},
        TextCase{"ArrayTooLong", R"([["p","n",["udp","",0,"",0],null,1]])",
                 "trailing characters at line 1 column 34"},
        TextCase{"IdNotText", R"([{"id":7,"name":"n","config":["udp","",0,"",0]}])",
                 "invalid type: integer `7`, expected a string at line 1 column 8"},
        TextCase{"DuplicateModbus", R"([{"modbus":1,"modbus":null}])",
                 "duplicate field `modbus` at line 1 column 21"},
        TextCase{"MissingIdFirst", R"([{}])", "missing field `id` at line 1 column 3"},
        TextCase{
            "ConfigFaultInside",
            "[{\"id\":\"p\",\"name\":\"n\",\n\"config\":{\"kind\":\"tcp_client\",\"host\":1}}]",
            "invalid type: integer `1`, expected a string at line 2 column 39"},
        TextCase{"UnfinishedFile", R"([{"id":"p")",
                 "EOF while parsing an object at line 1 column 10"}),
    [](const auto& info) { return info.param.name; });

// mixed_forms.json holds three profiles in both the object and the array form, and they must come
// back in file order.
TEST(ProfileFile, ReadsBothFormsInTextOrderAndWritesPretty) {
  auto profiles = read_profiles_file(fixture("mixed_forms.json"));
  ASSERT_TRUE(profiles) << profiles.error();
  ASSERT_EQ(profiles->size(), 3u);

  const Profile& first = (*profiles)[0];
  EXPECT_EQ(first.id, "p1");
  EXPECT_EQ(first.name, "PLC \xE4\xB8\xAD");
  // The fields of ModbusTcpConfig map to host, port, unit_id and timeout_ms, as the written text
  // below shows.
  EXPECT_EQ(first.config, SessionConfig(ModbusTcpConfig{"10.0.0.5", 502, 1, 1000}));
  ASSERT_TRUE(first.modbus);
  // Within "modbus" a repeated key keeps its last value, and keys come out in byte order.
  EXPECT_EQ(json::to_string(*first.modbus), R"({"Polls":[],"log":false,"version":1})");

  // Profiles compare by value. p2 carries no modbus setup, so its optional is empty.
  EXPECT_EQ((*profiles)[1], (Profile{"p2", "", TcpServerConfig{"0.0.0.0", 9000}, std::nullopt}));
  // The MQTT config holds host, port, client_id, username, password and clean_session, and the
  // name keeps its spaces.
  EXPECT_EQ((*profiles)[2],
            (Profile{"p3", " x ", MqttConfig{"b", 1883, "c", "u", "", false}, std::nullopt}));

  // The written text uses two-space indents and a space after each colon, puts kind first inside
  // config, has no modbus key where the setup is absent, and ends at the final bracket with no
  // newline.
  std::string written = write_profiles_file(*profiles);
  EXPECT_EQ(written,
            "[\n"
            "  {\n"
            "    \"id\": \"p1\",\n"
            "    \"name\": \"PLC \xE4\xB8\xAD\",\n"
            "    \"config\": {\n"
            "      \"kind\": \"modbus_tcp\",\n"
            "      \"host\": \"10.0.0.5\",\n"
            "      \"port\": 502,\n"
            "      \"unit_id\": 1,\n"
            "      \"timeout_ms\": 1000\n"
            "    },\n"
            "    \"modbus\": {\n"
            "      \"Polls\": [],\n"
            "      \"log\": false,\n"
            "      \"version\": 1\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"p2\",\n"
            "    \"name\": \"\",\n"
            "    \"config\": {\n"
            "      \"kind\": \"tcp_server\",\n"
            "      \"bind_host\": \"0.0.0.0\",\n"
            "      \"port\": 9000\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"p3\",\n"
            "    \"name\": \" x \",\n"
            "    \"config\": {\n"
            "      \"kind\": \"mqtt\",\n"
            "      \"host\": \"b\",\n"
            "      \"port\": 1883,\n"
            "      \"client_id\": \"c\",\n"
            "      \"username\": \"u\",\n"
            "      \"password\": \"\",\n"
            "      \"clean_session\": false\n"
            "    }\n"
            "  }\n"
            "]");

  // Reading the written text back gives profiles equal to the first read, so writing keeps every
  // field.
  auto again = read_profiles_file(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *profiles);
}

TEST(ProfileFile, EmptyListIsBrackets) {
  // An empty list is written as [] with no line breaks, unlike the pretty layout of a non-empty
  // list.
  EXPECT_EQ(write_profiles_file({}), "[]");
  // Whitespace around and inside the brackets is accepted.
  auto none = read_profiles_file(" [ ] \n");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tarnwick

/*
 * Reads and writes the SessionConfig variant as JSON tagged by "kind". For each alternative, a
 * Variant specialisation holds its tag, its array-form expectation text and a tuple of F entries
 * pairing a JSON key with a member pointer. specs_of turns that tuple into json field specs, and
 * kinds_of builds the kKinds table in variant order. Reading finds the tag, looks it up in kKinds
 * and hands the other members or elements to that row's function pointers. Writing visits the
 * variant and walks the same tuple, so one list defines both directions. The Value reader gives
 * messages without a position; the TextReader reader adds them.
 */
#include "model/session_config_json.hpp"

#include "json/struct_reader.hpp"

#include <array>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {

using Fail = std::unexpected<std::string>;
using json::Value;

// One field of a variant: its JSON key and its member, so that one list drives reading and
// writing.
template <auto Member>
struct F {
  // Static, so both directions reach it through decltype(f)::member; each F object stores only its
  // key.
  static constexpr auto member = Member;
  std::string_view key;
};

// Left undefined: only the seven specialisations exist, so an alternative added without one fails
// to compile at kinds_of.
template <class C>
struct Variant;

template <>
struct Variant<TcpClientConfig> {
  static constexpr std::string_view kind = "tcp_client";
  // Used in the array-form length error; the count in the text must match the size of fields.
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::TcpClient with 2 elements";
  static constexpr auto fields =
      std::tuple{F<&TcpClientConfig::host>{"host"}, F<&TcpClientConfig::port>{"port"}};
};

template <>
struct Variant<TcpServerConfig> {
  static constexpr std::string_view kind = "tcp_server";
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::TcpServer with 2 elements";
  static constexpr auto fields =
      std::tuple{F<&TcpServerConfig::bind_host>{"bind_host"}, F<&TcpServerConfig::port>{"port"}};
};

template <>
struct Variant<UdpConfig> {
  static constexpr std::string_view kind = "udp";
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::Udp with 4 elements";
  static constexpr auto fields = std::tuple{
      F<&UdpConfig::bind_host>{"bind_host"}, F<&UdpConfig::bind_port>{"bind_port"},
      F<&UdpConfig::remote_host>{"remote_host"}, F<&UdpConfig::remote_port>{"remote_port"}};
};

template <>
struct Variant<SerialConfig> {
  static constexpr std::string_view kind = "serial";
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::Serial with 6 elements";
  static constexpr auto fields = std::tuple{
      F<&SerialConfig::port>{"port"},           F<&SerialConfig::baud_rate>{"baud_rate"},
      F<&SerialConfig::data_bits>{"data_bits"}, F<&SerialConfig::parity>{"parity"},
      F<&SerialConfig::stop_bits>{"stop_bits"}, F<&SerialConfig::flow_control>{"flow_control"}};
};

template <>
struct Variant<MqttConfig> {
  static constexpr std::string_view kind = "mqtt";
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::Mqtt with 6 elements";
  static constexpr auto fields = std::tuple{
      F<&MqttConfig::host>{"host"},           F<&MqttConfig::port>{"port"},
      F<&MqttConfig::client_id>{"client_id"}, F<&MqttConfig::username>{"username"},
      F<&MqttConfig::password>{"password"},   F<&MqttConfig::clean_session>{"clean_session"}};
};

template <>
struct Variant<ModbusTcpConfig> {
  static constexpr std::string_view kind = "modbus_tcp";
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::ModbusTcp with 4 elements";
  static constexpr auto fields = std::tuple{
      F<&ModbusTcpConfig::host>{"host"}, F<&ModbusTcpConfig::port>{"port"},
      F<&ModbusTcpConfig::unit_id>{"unit_id"}, F<&ModbusTcpConfig::timeout_ms>{"timeout_ms"}};
};

template <>
struct Variant<ModbusRtuConfig> {
  static constexpr std::string_view kind = "modbus_rtu";
  static constexpr std::string_view array_text =
      "struct variant SessionConfig::ModbusRtu with 9 elements";
  static constexpr auto fields = std::tuple{F<&ModbusRtuConfig::port>{"port"},
                                            F<&ModbusRtuConfig::baud_rate>{"baud_rate"},
                                            F<&ModbusRtuConfig::data_bits>{"data_bits"},
                                            F<&ModbusRtuConfig::parity>{"parity"},
                                            F<&ModbusRtuConfig::stop_bits>{"stop_bits"},
                                            F<&ModbusRtuConfig::flow_control>{"flow_control"},
                                            F<&ModbusRtuConfig::slave_id>{"slave_id"},
                                            F<&ModbusRtuConfig::timeout_ms>{"timeout_ms"},
                                            F<&ModbusRtuConfig::inter_frame_ms>{"inter_frame_ms"}};
};

template <class C>
constexpr auto specs_of() {
  // std::apply unpacks the tuple into a std::array of json field specs in tuple order, which is
  // also the order array elements are matched.
  return std::apply(
      [](auto... f) { return std::array{json::field<decltype(f)::member>(f.key)...}; },
      Variant<C>::fields);
}

// One constant per type, so the spans handed to read_members and read_elements point at storage
// that never goes away.
template <class C>
constexpr auto kSpecs = specs_of<C>();

template <class C>
std::expected<SessionConfig, std::string> from_members(std::span<const json::Member> members) {
  auto r = json::read_members<C>(members, std::span(kSpecs<C>));
  if (!r) return Fail(std::move(r.error()));
  return SessionConfig(std::move(*r));
}

template <class C>
std::expected<SessionConfig, std::string> from_elements(std::span<const Value> elements) {
  auto r = json::read_elements<C>(elements, std::span(kSpecs<C>), Variant<C>::array_text,
                                  json::TooLong::ElementsInSequence);
  if (!r) return Fail(std::move(r.error()));
  return SessionConfig(std::move(*r));
}

// One row per alternative, holding the tag and the two readers, so dispatching on the tag is a
// table search, not a switch.
struct Kind {
  std::string_view name;
  std::expected<SessionConfig, std::string> (*members)(std::span<const json::Member>);
  std::expected<SessionConfig, std::string> (*elements)(std::span<const Value>);
};

template <class... C>
constexpr std::array<Kind, sizeof...(C)> kinds_of(std::variant<C...>*) {
  // The pack expands in variant order, so kKinds[i] belongs to alternative i; session_kind depends
  // on this.
  return {Kind{Variant<C>::kind, &from_members<C>, &from_elements<C>}...};
}

// The null pointer only carries the variant type so that C... can be deduced.
constexpr auto kKinds = kinds_of(static_cast<SessionConfig*>(nullptr));

constexpr std::string_view kTagExpected = "variant identifier";

// The tag, judged as soon as it is met.
std::expected<const Kind*, std::string> judge_tag(const Value& tag) {
  const std::string* s = tag.as_string();
  // A tag that is not a string fails with invalid_type naming "variant identifier".
  if (!s) return Fail(json::invalid_type(tag, kTagExpected));
  for (const Kind& k : kKinds) {
    if (k.name == *s) return &k;
  }
  // This list of names is written out separately from kKinds and must be kept in the same set.
  return Fail(json::unknown_variant(
      *s, {"tcp_client", "tcp_server", "udp", "serial", "mqtt", "modbus_tcp", "modbus_rtu"}));
}

template <class T>
void write_value(json::Writer& w, const T& v) {
  // Every config field is a std::string, a bool or an unsigned integer; the unsigned ones all go
  // through uint.
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else {
    w.uint(v);
  }
}

constexpr std::string_view kExpected = "internally tagged enum SessionConfig";

}  // namespace

std::string_view session_kind(const SessionConfig& config) {
  // Valid for any held alternative, because kKinds has one row per alternative in the same order.
  return kKinds[config.index()].name;
}

std::expected<SessionConfig, std::string> read_session_config(const Value& v) {
  if (const json::Object* obj = v.as_object()) {
    // "kind" may stand anywhere among the members. If it appears more than once, each one is
    // judged and the last one met is used.
    const Kind* kind = nullptr;
    std::vector<json::Member> kept;
    kept.reserve(obj->size());
    for (const auto& [key, value] : *obj) {
      if (key == "kind") {
        auto k = judge_tag(value);
        if (!k) return Fail(std::move(k.error()));
        kind = *k;
      } else {
        // kept holds pointers into obj, so the result must be built before v goes away, as it is
        // here.
        kept.push_back({key, &value});
      }
    }
    if (!kind) return Fail(json::missing_field("kind"));
    return kind->members(kept);
  }
  if (const json::Array* arr = v.as_array()) {
    // An empty array has no tag, so it is reported as a missing "kind", the same as an object
    // without one.
    if (arr->empty()) return Fail(json::missing_field("kind"));
    auto k = judge_tag(arr->front());
    if (!k) return Fail(std::move(k.error()));
    return (*k)->elements(std::span(*arr).subspan(1));
  }
  return Fail(json::invalid_type(v, kExpected));
}

std::expected<SessionConfig, std::string> read_session_config(json::TextReader& r) {
  auto c = r.peek();
  if (c == '{') {
    if (auto e = r.enter_object(); !e) return Fail(std::move(e.error()));
    const Kind* kind = nullptr;
    std::vector<std::pair<std::string, Value>> kept;
    for (bool first = true;; first = false) {
      auto key = r.next_key(first);
      if (!key) return Fail(std::move(key.error()));
      if (!*key) break;
      // Only "kind" is checked for repeats here; repeats of other keys are kept and left for the
      // kind's reader to judge.
      if (**key == "kind" && kind) return Fail(r.error_here(json::duplicate_field("kind")));
      if (auto col = r.take_colon(); !col) return Fail(std::move(col.error()));
      if (**key == "kind") {
        // Refused before reading, so an object or array used as the tag fails at its opening.
        if (auto refused = r.refuse_container(kTagExpected)) return Fail(std::move(*refused));
      }
      auto value = r.read_value();
      if (!value) return Fail(std::move(value.error()));
      if (**key == "kind") {
        auto k = judge_tag(*value);
        // The tag is judged right after it is read, so its error points just past it, before later
        // members.
        if (!k) return Fail(r.error_here(k.error()));
        kind = *k;
      } else {
        // Values are moved into owned storage, because unlike the Value overload there is no
        // parsed tree to point into.
        kept.emplace_back(std::move(**key), std::move(*value));
      }
    }
    if (auto e = r.leave_object(); !e) return Fail(std::move(e.error()));
    if (!kind) return Fail(r.error_here(json::missing_field("kind")));
    // The pointer list is built only after kept has stopped growing; pointers taken during the
    // loop could dangle when the vector reallocated.
    std::vector<json::Member> members;
    members.reserve(kept.size());
    for (const auto& [key, value] : kept) members.push_back({key, &value});
    auto config = kind->members(members);
    // Field errors are reported at the position past the '}', since fields are judged only once
    // the whole object is read.
    if (!config) return Fail(r.error_here(config.error()));
    return config;
  }
  if (c == '[') {
    if (auto e = r.enter_array(); !e) return Fail(std::move(e.error()));
    const Kind* kind = nullptr;
    std::vector<Value> rest;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) return Fail(std::move(more.error()));
      if (!*more) break;
      // first is true only on the first pass, so only the first element is taken as the tag.
      if (first) {
        if (auto refused = r.refuse_container(kTagExpected)) return Fail(std::move(*refused));
      }
      auto value = r.read_value();
      if (!value) return Fail(std::move(value.error()));
      if (first) {
        auto k = judge_tag(*value);
        if (!k) return Fail(r.error_here(k.error()));
        kind = *k;
      } else {
        rest.push_back(std::move(*value));
      }
    }
    if (auto e = r.leave_array(); !e) return Fail(std::move(e.error()));
    // "[]" ends the loop without a tag and gives a missing "kind" after the ']'.
    if (!kind) return Fail(r.error_here(json::missing_field("kind")));
    auto config = kind->elements(rest);
    if (!config) return Fail(r.error_here(config.error()));
    return config;
  }
  auto value = r.read_value();
  if (!value) return Fail(std::move(value.error()));
  return Fail(r.error_here(json::invalid_type(*value, kExpected)));
}

void write_session_config(json::Writer& w, const SessionConfig& config) {
  std::visit(
      [&w]<class C>(const C& c) {
        w.begin_object();
        w.key("kind");
        w.string(Variant<C>::kind);
        std::apply(
            [&](auto... f) { ((w.key(f.key), write_value(w, c.*decltype(f)::member)), ...); },
            Variant<C>::fields);
        w.end_object();
      },
      config);
}

std::string session_config_to_json(const SessionConfig& config, json::Layout layout) {
  std::string out;
  json::Writer w(out, layout);
  write_session_config(w, config);
  return out;
}

}  // namespace tarnwick

namespace tarnwick::json {
template <>
std::expected<SessionConfig, std::string> read_field<SessionConfig>(const Value& v) {
  return read_session_config(v);
}
}  // namespace tarnwick::json

/*
 * Turns the app's event and answer payloads into JSON text, and reads and writes the profile file.
 * Each payload type has a write_json that emits its members in a fixed order to a json::Writer.
 * to_json wraps that into a fresh string, directly or through compact and compact_list, and
 * append_json adds onto a caller's buffer. Reading uses a json::TextReader: read_profiles_file
 * expects a top-level array, read_profile picks the object or array form from the next character,
 * and the config member goes to read_session_config. Every reader stops at the first fault and
 * returns it as a positioned message.
 */
#include "model/payloads.hpp"

#include "json/fields.hpp"
#include "json/reader.hpp"
#include "model/session_config_json.hpp"

#include <array>

namespace tarnwick {

namespace {

using Fail = std::unexpected<std::string>;

// Writes any type that has a write_json overload into a new string, through a writer given only
// the buffer.
template <class T>
std::string compact(const T& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

// Wraps the items in one array, in span order; an empty span still gives an array.
template <class T>
std::string compact_list(std::span<const T> items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
  return out;
}

// Expectation text for the length error of the array form; it names four elements, though only
// three are required.
constexpr std::string_view kProfileArray = "struct Profile with 4 elements";

// A text member or element of a profile: a scalar is read whole, then judged, so a fault is placed
// after it.
std::expected<std::string, std::string> read_text(json::TextReader& r) {
  // Objects and arrays are refused at their opening, before anything is read; only scalars are
  // read whole and then judged.
  if (auto refused = r.refuse_container("a string")) return Fail(std::move(*refused));
  auto v = r.read_value();
  if (!v) return Fail(std::move(v.error()));
  auto s = json::read_field<std::string>(*v);
  // error_here runs after read_value, so a wrong scalar is reported at the position just past it.
  if (!s) return Fail(r.error_here(s.error()));
  return s;
}

// A setup of null is none.
std::expected<void, std::string> read_setup(json::TextReader& r, std::optional<json::Value>& out) {
  auto v = r.read_value();
  if (!v) return Fail(std::move(v.error()));
  // Null and absent are one state: "modbus": null and a null fourth array element both leave no
  // setup. The writer then omits the key, so a null is not kept when the file is written back.
  if (v->is_null()) {
    out.reset();
  } else {
    out.emplace(std::move(*v));
  }
  return {};
}

std::expected<Profile, std::string> read_profile_object(json::TextReader& r) {
  if (auto e = r.enter_object(); !e) return Fail(std::move(e.error()));
  std::optional<std::string> id, name;
  std::optional<SessionConfig> config;
  std::optional<json::Value> modbus;
  // Kept apart from modbus because a null setup leaves modbus empty; without this flag a second
  // "modbus" after "modbus": null would pass the duplicate check.
  bool modbus_seen = false;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return Fail(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    // The duplicate check runs before the colon is taken, so the error is placed at the repeated
    // key, not after its value.
    bool seen = (k == "id" && id) || (k == "name" && name) || (k == "config" && config) ||
                (k == "modbus" && modbus_seen);
    if (seen) return Fail(r.error_here(json::duplicate_field(k)));
    if (auto c = r.take_colon(); !c) return Fail(std::move(c.error()));
    if (k == "id" || k == "name") {
      auto s = read_text(r);
      if (!s) return Fail(std::move(s.error()));
      (k == "id" ? id : name) = std::move(*s);
    } else if (k == "config") {
      auto c = read_session_config(r);
      if (!c) return Fail(std::move(c.error()));
      config = std::move(*c);
    } else if (k == "modbus") {
      if (auto m = read_setup(r, modbus); !m) return Fail(std::move(m.error()));
      modbus_seen = true;
    } else if (auto s = r.skip_value(); !s) {
      return Fail(std::move(s.error()));
    }
  }
  // The object is closed before the required members are checked, so a missing-member error points
  // past the '}'. When several are missing, id is reported first, then name, then config.
  if (auto e = r.leave_object(); !e) return Fail(std::move(e.error()));
  if (!id) return Fail(r.error_here(json::missing_field("id")));
  if (!name) return Fail(r.error_here(json::missing_field("name")));
  if (!config) return Fail(r.error_here(json::missing_field("config")));
  return Profile{std::move(*id), std::move(*name), std::move(*config), std::move(modbus)};
}

std::expected<Profile, std::string> read_profile_array(json::TextReader& r) {
  if (auto e = r.enter_array(); !e) return Fail(std::move(e.error()));
  Profile p;
  // Steps 0..2 are required; a missing one is an invalid length once the ']' is taken.
  for (std::size_t i = 0; i < 4; ++i) {
    auto more = r.next_element(i == 0);
    if (!more) return Fail(std::move(more.error()));
    if (!*more) {
      if (auto e = r.leave_array(); !e) return Fail(std::move(e.error()));
      // For ["a","b"] the bracket is met at i == 2, giving invalid_length(2, ...) after the ']'.
      if (i < 3) return Fail(r.error_here(json::invalid_length(i, kProfileArray)));
      // Reached only at i == 3: three elements were read and modbus stays empty.
      return p;
    }
    if (i == 0 || i == 1) {
      auto s = read_text(r);
      if (!s) return Fail(std::move(s.error()));
      (i == 0 ? p.id : p.name) = std::move(*s);
    } else if (i == 2) {
      auto c = read_session_config(r);
      if (!c) return Fail(std::move(c.error()));
      p.config = std::move(*c);
    } else {
      if (auto m = read_setup(r, p.modbus); !m) return Fail(std::move(m.error()));
    }
  }
  // After four elements the next thing must be ']'; a fifth element fails inside leave_array.
  if (auto e = r.leave_array(); !e) return Fail(std::move(e.error()));
  return p;
}

std::expected<Profile, std::string> read_profile(json::TextReader& r) {
  // peek chooses the form. Any other value is read whole only so that the message can name its
  // type.
  auto c = r.peek();
  if (c == '{') return read_profile_object(r);
  if (c == '[') return read_profile_array(r);
  auto v = r.read_value();
  if (!v) return Fail(std::move(v.error()));
  return Fail(r.error_here(json::invalid_type(*v, "struct Profile")));
}

}  // namespace

std::string_view to_word(FrameDirection d) {
  static constexpr std::array<std::string_view, 4> kWords = {"tx", "rx", "info", "error"};
  // The enumerator values 0..3 are the array indices, so the array order must follow the enum.
  return kWords[static_cast<std::size_t>(d)];
}

std::string_view to_word(SessionState s) {
  static constexpr std::array<std::string_view, 5> kWords = {"disconnected", "connecting",
                                                             "connected", "disconnecting", "error"};
  return kWords[static_cast<std::size_t>(s)];
}

// All six keys are always written; text and peer are written as null when absent.
void write_json(json::Writer& w, const FrameEvent& e) {
  w.begin_object();
  w.key("session_id");
  w.string(e.session_id);
  w.key("ts");
  w.string(e.ts);
  w.key("direction");
  w.string(to_word(e.direction));
  w.key("bytes");
  w.byte_array(e.bytes);
  w.key("text");
  w.optional_string(e.text);
  w.key("peer");
  w.optional_string(e.peer);
  w.end_object();
}

void write_json(json::Writer& w, const ClientInfo& c) {
  w.begin_object();
  w.key("id");
  w.string(c.id);
  w.key("peer");
  w.string(c.peer);
  w.end_object();
}

void write_json(json::Writer& w, const StateEvent& e) {
  w.begin_object();
  w.key("session_id");
  w.string(e.session_id);
  w.key("state");
  w.string(to_word(e.state));
  w.key("message");
  w.optional_string(e.message);
  w.key("clients");
  w.begin_array();
  for (const ClientInfo& c : e.clients) write_json(w, c);
  w.end_array();
  w.key("listen_addr");
  w.optional_string(e.listen_addr);
  w.end_object();
}

void write_json(json::Writer& w, const BrokerStatus& s) {
  w.begin_object();
  w.key("running");
  w.boolean(s.running);
  w.key("port");
  w.uint(s.port);
  w.key("addresses");
  w.begin_array();
  for (const std::string& a : s.addresses) w.string(a);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const ModbusReadResult& r) {
  w.begin_object();
  w.key("function");
  w.uint(r.function);
  w.key("address");
  w.uint(r.address);
  w.key("bits");
  // bits and registers are each written as null when absent. Nothing here checks that exactly one
  // of them is set.
  if (r.bits) {
    w.begin_array();
    for (bool b : *r.bits) w.boolean(b);
    w.end_array();
  } else {
    w.null();
  }
  w.key("registers");
  if (r.registers) {
    w.u16_array(*r.registers);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const SerialPortEntry& e) {
  w.begin_object();
  w.key("name");
  w.string(e.name);
  w.key("kind");
  w.string(e.kind);
  w.end_object();
}

void write_json(json::Writer& w, const LocalAddress& a) {
  w.begin_object();
  w.key("address");
  w.string(a.address);
  w.key("name");
  w.string(a.name);
  w.end_object();
}

void write_json(json::Writer& w, const Profile& p) {
  w.begin_object();
  w.key("id");
  w.string(p.id);
  w.key("name");
  w.string(p.name);
  w.key("config");
  write_session_config(w, p.config);
  // Unlike the event payloads, the key is left out rather than written as null, so the file never
  // holds "modbus": null.
  if (p.modbus) {
    w.key("modbus");
    w.value(*p.modbus);
  }
  w.end_object();
}

void append_json(std::string& out, const FrameEvent& e) {
  json::Writer w(out);
  write_json(w, e);
}

void append_json(std::string& out, const StateEvent& e) {
  json::Writer w(out);
  write_json(w, e);
}

std::string to_json(const FrameEvent& e) {
  std::string out;
  // Room for the bytes at their longest ("255,") and the texts, so writing never regrows.
  out.reserve(96 + e.session_id.size() + e.ts.size() + e.bytes.size() * 4 +
              (e.text ? e.text->size() : 0) + (e.peer ? e.peer->size() : 0));
  append_json(out, e);
  return out;
}

std::string to_json(const StateEvent& e) {
  return compact(e);
}
std::string to_json(const BrokerStatus& s) {
  return compact(s);
}
std::string to_json(const ModbusReadResult& r) {
  return compact(r);
}
std::string to_json(const Profile& p) {
  return compact(p);
}
std::string to_json(std::span<const SerialPortEntry> entries) {
  return compact_list(entries);
}
std::string to_json(std::span<const LocalAddress> addresses) {
  return compact_list(addresses);
}
std::string to_json(std::span<const Profile> profiles) {
  return compact_list(profiles);
}

std::expected<std::vector<Profile>, std::string> read_profiles_file(std::string_view text) {
  json::TextReader r(text);
  const auto c = r.peek();
  // The dereference relies on refuse_container returning a message whenever the next character is
  // '{', as peek has just shown. The message names "a sequence".
  if (c == '{') return Fail(*r.refuse_container("a sequence"));
  if (c != '[') {
    auto v = r.read_value();
    if (!v) return Fail(std::move(v.error()));
    // Scalars at the top level are read whole, so the message can name what was found.
    return Fail(r.error_here(json::invalid_type(*v, "a sequence")));
  }
  if (auto e = r.enter_array(); !e) return Fail(std::move(e.error()));
  std::vector<Profile> out;
  for (bool first = true;; first = false) {
    auto more = r.next_element(first);
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    auto p = read_profile(r);
    if (!p) return Fail(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  if (auto e = r.leave_array(); !e) return Fail(std::move(e.error()));
  // The list is returned only if finish also succeeds after the closing bracket.
  if (auto e = r.finish(); !e) return Fail(std::move(e.error()));
  return out;
}

std::string write_profiles_file(std::span<const Profile> profiles) {
  std::string out;
  // Uses the same per-profile writer as to_json, so file entries and command answers agree member
  // for member; only the layout differs.
  json::Writer w(out, json::Layout::Pretty);
  w.begin_array();
  for (const Profile& p : profiles) write_json(w, p);
  w.end_array();
  return out;
}

}  // namespace tarnwick

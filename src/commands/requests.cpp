/*
 * Reads command arguments into their request structs. Each request type has a Request
 * specialisation holding its field readers and the type names for messages. read_request hands
 * these to json::read_struct. take_request first requires an object holding a "request" key, and
 * wraps any failure with that key and the command name. take_port reads a top-level "port" the
 * same way. Both templates are instantiated here for each request type.
 */
#include "commands/requests.hpp"

#include "json/struct_reader.hpp"
#include "model/session_config_json.hpp"

#include <fmt/format.h>

namespace tarnwick {

namespace {

using Fail = std::unexpected<std::string>;
using json::field;
using json::Presence;

// The primary template is declared only, so read_request on a type with no specialisation below
// fails to compile.
template <class T>
struct Request;

template <>
struct Request<OpenRequest> {
  // Both strings go to json::read_struct as they are. The count in array matches the number of
  // fields listed for every type here, so it must change whenever a field is added or removed.
  static constexpr std::string_view type = "struct OpenRequest";
  static constexpr std::string_view array = "struct OpenRequest with 2 elements";
  static constexpr json::FieldSpec<OpenRequest> fields[] = {
      field<&OpenRequest::id>("id"),
      field<&OpenRequest::config>("config"),
  };
};

template <>
struct Request<SessionIdRequest> {
  static constexpr std::string_view type = "struct SessionIdRequest";
  static constexpr std::string_view array = "struct SessionIdRequest with 1 element";
  static constexpr json::FieldSpec<SessionIdRequest> fields[] = {
      field<&SessionIdRequest::session_id>("session_id"),
  };
};

template <>
struct Request<SendRequest> {
  static constexpr std::string_view type = "struct SendRequest";
  static constexpr std::string_view array = "struct SendRequest with 5 elements";
  static constexpr json::FieldSpec<SendRequest> fields[] = {
      field<&SendRequest::session_id>("session_id"),
      field<&SendRequest::mode>("mode"),
      field<&SendRequest::payload>("payload"),
      field<&SendRequest::append_crc16>("append_crc16", Presence::Default),
      field<&SendRequest::target>("target", Presence::Optional),
  };
};

template <>
struct Request<MqttSubscribeRequest> {
  static constexpr std::string_view type = "struct MqttSubscribeRequest";
  static constexpr std::string_view array = "struct MqttSubscribeRequest with 3 elements";
  static constexpr json::FieldSpec<MqttSubscribeRequest> fields[] = {
      field<&MqttSubscribeRequest::session_id>("session_id"),
      field<&MqttSubscribeRequest::topic>("topic"),
      field<&MqttSubscribeRequest::qos>("qos"),
  };
};

template <>
struct Request<MqttPublishRequest> {
  static constexpr std::string_view type = "struct MqttPublishRequest";
  static constexpr std::string_view array = "struct MqttPublishRequest with 6 elements";
  static constexpr json::FieldSpec<MqttPublishRequest> fields[] = {
      field<&MqttPublishRequest::session_id>("session_id"),
      field<&MqttPublishRequest::topic>("topic"),
      field<&MqttPublishRequest::qos>("qos"),
      field<&MqttPublishRequest::retain>("retain", Presence::Default),
      field<&MqttPublishRequest::mode>("mode"),
      field<&MqttPublishRequest::payload>("payload"),
  };
};

template <>
struct Request<ModbusReadRequest> {
  static constexpr std::string_view type = "struct ModbusReadRequest";
  static constexpr std::string_view array = "struct ModbusReadRequest with 8 elements";
  static constexpr json::FieldSpec<ModbusReadRequest> fields[] = {
      field<&ModbusReadRequest::session_id>("session_id"),
      field<&ModbusReadRequest::slave>("slave"),
      field<&ModbusReadRequest::function>("function"),
      field<&ModbusReadRequest::address>("address"),
      field<&ModbusReadRequest::quantity>("quantity"),
      field<&ModbusReadRequest::log>("log", Presence::Default),
      field<&ModbusReadRequest::write_address>("write_address", Presence::Default),
      field<&ModbusReadRequest::write_registers>("write_registers", Presence::Default),
  };
};

template <>
struct Request<ModbusWriteRequest> {
  static constexpr std::string_view type = "struct ModbusWriteRequest";
  static constexpr std::string_view array = "struct ModbusWriteRequest with 6 elements";
  static constexpr json::FieldSpec<ModbusWriteRequest> fields[] = {
      field<&ModbusWriteRequest::session_id>("session_id"),
      field<&ModbusWriteRequest::slave>("slave"),
      field<&ModbusWriteRequest::function>("function"),
      field<&ModbusWriteRequest::address>("address"),
      field<&ModbusWriteRequest::coils>("coils", Presence::Default),
      field<&ModbusWriteRequest::registers>("registers", Presence::Default),
  };
};

template <>
struct Request<ProfileSaveRequest> {
  static constexpr std::string_view type = "struct ProfileSaveRequest";
  static constexpr std::string_view array = "struct ProfileSaveRequest with 4 elements";
  static constexpr json::FieldSpec<ProfileSaveRequest> fields[] = {
      field<&ProfileSaveRequest::id>("id", Presence::Optional),
      field<&ProfileSaveRequest::name>("name"),
      field<&ProfileSaveRequest::config>("config"),
      field<&ProfileSaveRequest::modbus>("modbus", Presence::OptionalDefault),
  };
};

template <>
struct Request<ProfileIdRequest> {
  static constexpr std::string_view type = "struct ProfileIdRequest";
  static constexpr std::string_view array = "struct ProfileIdRequest with 1 element";
  static constexpr json::FieldSpec<ProfileIdRequest> fields[] = {
      field<&ProfileIdRequest::id>("id"),
  };
};

// Every argument failure has this shape. For example: invalid args `port` for command
// `mqtt_broker_start`: command mqtt_broker_start missing required key port.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// Steps shared by every argument: the key must be there, in an object; then its reader.
template <class T, class Read>
std::expected<T, std::string> take(const json::Value& args, std::string_view command,
                                   std::string_view key, Read read) {
  // Args that are not an object (an array, a number) are reported as a missing key, the same as an
  // object that lacks it.
  const json::Object* obj = args.as_object();
  // When obj is null, the default iterator is never compared or read, because the test below
  // checks !obj first.
  auto it = obj ? obj->find(key) : json::Object::const_iterator{};
  if (!obj || it == obj->end()) {
    return Fail(invalid_args(key, command,
                             fmt::format("command {} missing required key {}", command, key)));
  }
  // The reader sees only the value under key, not the whole args object.
  std::expected<T, std::string> r = read(it->second);
  // The reader's own text is wrapped, so a nested failure still names the key and the command it
  // came from.
  if (!r) return Fail(invalid_args(key, command, r.error()));
  return r;
}

}  // namespace

// The specialisation's field list and names drive the generic struct reader.
template <class T>
std::expected<T, std::string> read_request(const json::Value& request) {
  return json::read_struct<T>(request, Request<T>::fields, Request<T>::type, Request<T>::array);
}

template <class T>
std::expected<T, std::string> take_request(const json::Value& args, std::string_view command) {
  // Request fields sit under the "request" key of the args, as in {"request": {"session_id":
  // ...}}.
  return take<T>(args, command, "request", &read_request<T>);
}

std::expected<std::uint16_t, std::string> take_port(const json::Value& args,
                                                    std::string_view command) {
  // The port is a top-level key, and json::read_field<std::uint16_t> decides which values it
  // accepts.
  return take<std::uint16_t>(args, command, "port", &json::read_field<std::uint16_t>);
}

// Explicit instantiations: the templates are defined only in this file. A request type used
// through requests.hpp therefore needs a line here, as well as a Request specialisation.
#define TARNWICK_REQUEST(T)                                                   \
  template std::expected<T, std::string> read_request<T>(const json::Value&); \
  template std::expected<T, std::string> take_request<T>(const json::Value&, std::string_view);
TARNWICK_REQUEST(OpenRequest)
TARNWICK_REQUEST(SessionIdRequest)
TARNWICK_REQUEST(SendRequest)
TARNWICK_REQUEST(MqttSubscribeRequest)
TARNWICK_REQUEST(MqttPublishRequest)
TARNWICK_REQUEST(ModbusReadRequest)
TARNWICK_REQUEST(ModbusWriteRequest)
TARNWICK_REQUEST(ProfileSaveRequest)
TARNWICK_REQUEST(ProfileIdRequest)
#undef TARNWICK_REQUEST

}  // namespace tarnwick

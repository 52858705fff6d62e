// A command's argument text read as every kind of request the page sends, as the dispatcher reads
// it. A session configuration that a request carried must survive being written and read again:
// saved profiles and the page's copies are made that way.

#include "commands/requests.hpp"
#include "common/fuzz_input.hpp"
#include "json/reader.hpp"
#include "model/session_config_json.hpp"

using namespace tarnwick;

namespace {

void require_config_round_trip(const SessionConfig& config) {
  const auto text = session_config_to_json(config);
  const auto value = json::parse(text);
  fuzz::require(value.has_value(), "a written configuration is JSON");
  const auto again = read_session_config(*value);
  fuzz::require(again.has_value(), "a written configuration reads back");
  fuzz::require(*again == config, "a written configuration reads back the same");
}

template <class T>
void take(const json::Value& args) {
  auto request = take_request<T>(args, "fuzz");
  if constexpr (requires { request->config; }) {
    if (request) require_config_round_trip(request->config);
  }
  // The request as the whole value, in object or array form.
  (void)read_request<T>(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = json::parse(fuzz::as_text(data, size));
  if (!args) return 0;
  take<OpenRequest>(*args);
  take<SessionIdRequest>(*args);
  take<SendRequest>(*args);
  take<MqttSubscribeRequest>(*args);
  take<MqttPublishRequest>(*args);
  take<ModbusReadRequest>(*args);
  take<ModbusWriteRequest>(*args);
  take<ProfileSaveRequest>(*args);
  take<ProfileIdRequest>(*args);
  (void)take_port(*args, "fuzz");
  return 0;
}

#pragma once

#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "model/session_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tarnwick {

// The "kind" tag of the variant held.
std::string_view session_kind(const SessionConfig& config);

// From a parsed value (command arguments): the reader's message on failure, without position.
std::expected<SessionConfig, std::string> read_session_config(const json::Value& v);

// From text in order (the profile file), the reader standing before the value. Members are met in
// text order and a repeated one is refused; the message carries the position.
std::expected<SessionConfig, std::string> read_session_config(json::TextReader& reader);

// An object with "kind" first, then the variant's fields in declaration order; the layout is the
// writer's (compact or pretty at its current level).
void write_session_config(json::Writer& w, const SessionConfig& config);
std::string session_config_to_json(const SessionConfig& config,
                                   json::Layout layout = json::Layout::Compact);

}  // namespace tarnwick

namespace tarnwick::json {
// Lets requests hold a SessionConfig field.
template <>
std::expected<SessionConfig, std::string> read_field<SessionConfig>(const Value& v);
}  // namespace tarnwick::json

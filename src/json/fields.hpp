#pragma once

#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {

// The reading messages. describe() is the "value found" part: null, boolean `true`,
// integer `-1`, floating point `1.0`, string "a\"b", sequence, map.
std::string describe(const Value& found);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view given, std::initializer_list<std::string_view> known);

// Reads one field value as the kind T. Defined for std::string ("a string"), bool
// ("a boolean"), std::uint8_t/16/32/64 ("u8" ...), std::optional<std::string> (a string or
// null), std::vector<bool> and std::vector<std::uint16_t> ("a sequence", then each element),
// std::optional<Value> (any value, null for none) and Value (any value). Other modules add their
// own types (SessionConfig).
template <class T>
std::expected<T, std::string> read_field(const Value& v);

template <>
std::expected<std::string, std::string> read_field<std::string>(const Value& v);
template <>
std::expected<bool, std::string> read_field<bool>(const Value& v);
template <>
std::expected<std::uint8_t, std::string> read_field<std::uint8_t>(const Value& v);
template <>
std::expected<std::uint16_t, std::string> read_field<std::uint16_t>(const Value& v);
template <>
std::expected<std::uint32_t, std::string> read_field<std::uint32_t>(const Value& v);
template <>
std::expected<std::uint64_t, std::string> read_field<std::uint64_t>(const Value& v);
template <>
std::expected<std::optional<std::string>, std::string> read_field<std::optional<std::string>>(
    const Value& v);
template <>
std::expected<std::vector<bool>, std::string> read_field<std::vector<bool>>(const Value& v);
template <>
std::expected<std::vector<std::uint16_t>, std::string> read_field<std::vector<std::uint16_t>>(
    const Value& v);
template <>
std::expected<std::optional<Value>, std::string> read_field<std::optional<Value>>(const Value& v);
template <>
std::expected<Value, std::string> read_field<Value>(const Value& v);

}  // namespace tarnwick::json

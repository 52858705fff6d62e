/*
 * Builds the error messages for reading requests and reads single JSON field values into C++
 * types. Each read_field specialisation checks the Value's kind through its as_ accessors. On a
 * mismatch it returns invalid_type or invalid_value text built from describe(), which names the
 * kind found and, for scalars, its value. The unsigned readers share one range check, and the two
 * vector readers share one element loop that passes the first bad element's message on unchanged.
 */
#include "json/fields.hpp"

#include <fmt/format.h>

#include <limits>

namespace tarnwick::json {

namespace {

using Fail = std::unexpected<std::string>;

std::string describe_float(double d) {
  std::string s = fmt::format("{}", d);
  // fmt prints the double 1.0 as "1", so ".0" is appended when there is no point or exponent; this
  // gives "floating point `1.0`", which cannot be mistaken for "integer `1`".
  if (s.find_first_of(".en") == std::string::npos) s += ".0";  // "n": inf and nan stay as they are
  return s;
}

// Quoted, with quotes, backslashes and control characters escaped by a backslash.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// An unsigned value above U's maximum is an invalid value, e.g. 300 read as a u8 gives "invalid
// value: integer `300`, expected u8". A value as_negative accepts is also an invalid value, and
// any other kind is an invalid type.
template <class U>
std::expected<U, std::string> read_unsigned(const Value& v, std::string_view name) {
  if (const std::uint64_t* u = v.as_unsigned()) {
    if (*u > std::numeric_limits<U>::max()) return Fail(invalid_value(v, name));
    return static_cast<U>(*u);
  }
  if (v.as_negative()) return Fail(invalid_value(v, name));
  return Fail(invalid_type(v, name));
}

// The whole value must be an array, or the message is e.g. "invalid type: map, expected a
// sequence". Reading stops at the first element that fails and returns that element's message
// alone, without its index.
template <class E>
std::expected<std::vector<E>, std::string> read_list(const Value& v) {
  const Array* a = v.as_array();
  if (!a) return Fail(invalid_type(v, "a sequence"));
  std::vector<E> out;
  out.reserve(a->size());
  for (const Value& e : *a) {
    auto r = read_field<E>(e);
    if (!r) return Fail(std::move(r.error()));
    out.push_back(*r);
  }
  return out;
}

}  // namespace

std::string describe(const Value& found) {
  struct Visit {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const {
      return fmt::format("floating point `{}`", describe_float(d));
    }
    std::string operator()(const std::string& s) const { return "string " + quote(s); }
    // Containers are named by kind only; their contents never appear in a message.
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visit{}, found.storage());
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

// The known names are listed in the order given, each in backticks and separated by ", ". An empty
// list leaves the text ending in "expected one of ".
std::string unknown_variant(std::string_view given, std::initializer_list<std::string_view> known) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", given);
  bool first = true;
  for (std::string_view k : known) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    out += k;
    out += '`';
  }
  return out;
}

template <>
std::expected<std::string, std::string> read_field<std::string>(const Value& v) {
  // Only a JSON string is accepted; numbers and booleans are not turned into text.
  if (const std::string* s = v.as_string()) return *s;
  return Fail(invalid_type(v, "a string"));
}

template <>
std::expected<bool, std::string> read_field<bool>(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return Fail(invalid_type(v, "a boolean"));
}

template <>
std::expected<std::uint8_t, std::string> read_field<std::uint8_t>(const Value& v) {
  return read_unsigned<std::uint8_t>(v, "u8");
}

template <>
std::expected<std::uint16_t, std::string> read_field<std::uint16_t>(const Value& v) {
  return read_unsigned<std::uint16_t>(v, "u16");
}

template <>
std::expected<std::uint32_t, std::string> read_field<std::uint32_t>(const Value& v) {
  return read_unsigned<std::uint32_t>(v, "u32");
}

template <>
std::expected<std::uint64_t, std::string> read_field<std::uint64_t>(const Value& v) {
  return read_unsigned<std::uint64_t>(v, "u64");
}

template <>
std::expected<std::optional<std::string>, std::string> read_field<std::optional<std::string>>(
    const Value& v) {
  // null gives none, but the error for any other kind still says it expected "a string".
  if (v.is_null()) return std::optional<std::string>();
  if (const std::string* s = v.as_string()) return std::optional<std::string>(*s);
  return Fail(invalid_type(v, "a string"));
}

template <>
std::expected<std::vector<bool>, std::string> read_field<std::vector<bool>>(const Value& v) {
  return read_list<bool>(v);
}

template <>
std::expected<std::vector<std::uint16_t>, std::string> read_field<std::vector<std::uint16_t>>(
    const Value& v) {
  return read_list<std::uint16_t>(v);
}

template <>
std::expected<std::optional<Value>, std::string> read_field<std::optional<Value>>(const Value& v) {
  // Unlike read_field<Value>, a JSON null becomes none here, so a stored null cannot be told apart
  // from none.
  if (v.is_null()) return std::optional<Value>();
  return std::optional<Value>(v);
}

template <>
std::expected<Value, std::string> read_field<Value>(const Value& v) {
  // Any value is accepted, so this reader never fails.
  return v;
}

}  // namespace tarnwick::json

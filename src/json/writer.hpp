#pragma once

#include "json/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::json {

enum class Layout { Compact, Pretty };

// Appends JSON to a string as it goes. Compact: no white space. Pretty: one member or element per
// line, two spaces per level, ": " after a name, empty containers as [] and {}.
//
// Strings: only '"', '\\' and the control characters are escaped; other text is written as UTF-8,
// and bytes that are not valid UTF-8 become U+FFFD, so any byte string can be written.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact)
      : out_(out), pretty_(layout == Layout::Pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void uint(std::uint64_t u);
  void int64(std::int64_t i);
  // Shortest digits that read back as the same number, ".0" kept on whole numbers so the text
  // reads back as a float; a non-finite number (never produced by the reader) as null.
  void number(double d);
  void string(std::string_view s);
  void optional_string(const std::optional<std::string>& s);
  void value(const Value& v);

  // An array of small integers, the hot path of frame events.
  void byte_array(std::span<const std::uint8_t> bytes);
  void u16_array(std::span<const std::uint16_t> values);

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::size_t depth_ = 0;
};

// Appends s as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

std::string to_string(const Value& v, Layout layout = Layout::Compact);

}  // namespace tarnwick::json

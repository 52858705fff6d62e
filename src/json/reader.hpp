#pragma once

#include "json/value.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::json {

// Deeper nesting is refused ("recursion limit exceeded") so that no input can exhaust the stack
// of a reader, a writer or a destructor.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a whole text into one value, as command arguments are read: a key repeated in an object
// keeps its last value, and only white space may follow the value. The error is the reader's
// message followed by " at line {} column {}".
std::expected<Value, std::string> parse(std::string_view text);

// Reads a text in order, for readers that must meet members as the text gives them (and refuse a
// repeated one). Every error it returns already carries " at line {} column {}".
//
// Positions: lines and columns count from 1, columns in bytes. A fault in a value that was read is
// placed at its last byte ("where reading stopped"); a fault in the byte that comes next (a
// syntax error) at that byte.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space and shows the next byte without taking it; nullopt at the end of the text.
  std::optional<char> peek();

  // The message placed after the last byte taken, or at the next byte.
  std::string error_here(std::string_view message) const;
  std::string error_next(std::string_view message) const;

  // An object or an array next where `expected` is needed: the invalid-type message at its opening
  // bracket, nothing of it read, since any fault inside comes later in the text. nullopt when
  // another value comes next.
  std::optional<std::string> refuse_container(std::string_view expected);

  // One whole value; a repeated key keeps its last value.
  std::expected<Value, std::string> read_value();
  // One whole value, checked and dropped.
  std::expected<void, std::string> skip_value();

  // Walking an object: enter_object takes '{'; next_key takes the separating ',' (unless first)
  // and the key, leaving the ':' for take_colon; it gives nullopt when '}' comes next, which
  // leave_object then takes.
  std::expected<void, std::string> enter_object();
  std::expected<std::optional<std::string>, std::string> next_key(bool first);
  std::expected<void, std::string> take_colon();
  std::expected<void, std::string> leave_object();

  // Walking an array: next_element takes the separating ',' (unless first) and tells whether an
  // element follows. leave_array takes ']' and refuses elements left over.
  std::expected<void, std::string> enter_array();
  std::expected<bool, std::string> next_element(bool first);
  std::expected<void, std::string> leave_array();

  // Only white space may remain.
  std::expected<void, std::string> finish();

  std::size_t offset() const { return pos_; }

 private:
  friend class Parser;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace tarnwick::json

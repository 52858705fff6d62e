/*
 * Parses JSON text into Value trees and, through TextReader, lets callers walk objects and arrays
 * step by step. Parser holds a reference to the reader's position, so the whole-value grammar and
 * the reader's stepwise methods move the same cursor and count the same nesting depth. object()
 * and array() reuse TextReader's next_key and next_element for their separators. Strings are
 * checked as UTF-8 and their escapes decoded, and numbers are kept as unsigned, signed or double.
 * Every error carries a line and column worked out from the text.
 */
#include "json/reader.hpp"

#include "json/fields.hpp"
#include "system/c_locale.hpp"
#include "system/utf8.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tarnwick::json {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string at_position(std::string_view text, std::size_t index, std::string_view message) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, index - line_start);
}

// strtod for the rare number that from_chars calls out of range: tells overflow (an error) from
// underflow (a tiny number or zero), without depending on the process locale.
double strtod_c(const std::string& token) {
  return strtod_l(token.c_str(), nullptr, system::c_locale());
}

// Writes cp as one to four UTF-8 bytes chosen by its range, e.g. U+00E9 becomes 0xC3 0xA9. The
// callers pass only values below 0x110000 that are not lone surrogates.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

using Fail = std::unexpected<std::string>;

// The grammar, shared by parse() and TextReader.
class Parser {
 public:
  // Parser is a short-lived view: pos_ is a reference to the reader's position, so each step here
  // also moves the reader, and a Parser must not outlive its TextReader.
  explicit Parser(TextReader& r) : r_(r), text_(r.text_), pos_(r.pos_) {}

  std::expected<Value, std::string> value() {
    auto c = r_.peek();
    if (!c) return Fail(r_.error_next("EOF while parsing a value"));
    switch (*c) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        ++pos_;
        auto s = string_body();
        if (!s) return Fail(std::move(s.error()));
        return Value(std::move(*s));
      }
      case 't':
        if (auto e = literal("true"); !e) return Fail(std::move(e.error()));
        return Value(true);
      case 'f':
        if (auto e = literal("false"); !e) return Fail(std::move(e.error()));
        return Value(false);
      case 'n':
        if (auto e = literal("null"); !e) return Fail(std::move(e.error()));
        return Value(nullptr);
      default:
        // Any character that can start a number goes to number(), which does its own checking of
        // the whole token.
        if (*c == '-' || (*c >= '0' && *c <= '9')) return number();
        return Fail(r_.error_next("expected value"));
    }
  }

  // After the opening quote.
  std::expected<std::string, std::string> string_body() {
    std::string out;
    for (;;) {
      // Runs of plain ASCII are copied with a single append. The scan stops at a quote, a
      // backslash, a control byte or a non-ASCII byte, and each of these is handled on its own
      // below.
      std::size_t start = pos_;
      while (pos_ < text_.size()) {
        auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++pos_;
      }
      out.append(text_.substr(start, pos_ - start));
      if (pos_ >= text_.size()) return Fail(r_.error_next("EOF while parsing a string"));
      auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return out;
      }
      // The cursor moves past the raw control byte first, so error_here reports that byte's own
      // 1-based column.
      if (b < 0x20) {
        ++pos_;
        return Fail(
            r_.error_here("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (b >= 0x80) {
        std::size_t bad = 0;
        // A length of 0 marks a malformed UTF-8 sequence. A valid sequence of n bytes is copied
        // whole, so the output holds only valid UTF-8.
        std::size_t n = system::utf8_sequence_length(text_, pos_, bad);
        if (n == 0) {
          pos_ += 1;
          return Fail(r_.error_here("invalid unicode code point"));
        }
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // A backslash.
      ++pos_;
      if (pos_ >= text_.size()) return Fail(r_.error_next("EOF while parsing a string"));
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return Fail(std::move(cp.error()));
          char32_t c = *cp;
          // A trailing surrogate (DC00 to DFFF) cannot start a character on its own.
          if (c >= 0xDC00 && c <= 0xDFFF) {
            return Fail(r_.error_here("lone leading surrogate in hex escape"));
          }
          if (c >= 0xD800 && c <= 0xDBFF) {
            // Only a trailing surrogate may follow; anything else would store invalid UTF-8.
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return Fail(r_.error_here("lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            auto low = hex4();
            if (!low) return Fail(std::move(low.error()));
            if (*low < 0xDC00 || *low > 0xDFFF) {
              return Fail(r_.error_here("lone leading surrogate in hex escape"));
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, c);
          break;
        }
        default:
          return Fail(r_.error_here("invalid escape"));
      }
    }
  }

 private:
  // Reads exactly four hex digits in either case, e.g. "00e9" gives 0xE9, and leaves the cursor
  // after the fourth. If the text ends before four digits, this is an EOF error, and a non-hex
  // character is an invalid escape.
  std::expected<char32_t, std::string> hex4() {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return Fail(r_.error_next("EOF while parsing a string"));
      char c = text_[pos_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Fail(r_.error_here("invalid escape"));
      }
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  // Matches word one character at a time from its first letter; a mismatch moves past the wrong
  // character and reports "expected ident". The following character is not checked, so in "truex"
  // the "x" is left for the caller to refuse.
  std::expected<void, std::string> literal(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= text_.size()) return Fail(r_.error_next("EOF while parsing a value"));
      if (text_[pos_] != expected) {
        ++pos_;
        return Fail(r_.error_here("expected ident"));
      }
      ++pos_;
    }
    return {};
  }

  bool digit_next() const {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }

  std::expected<Value, std::string> bad_number() {
    if (pos_ >= text_.size()) return Fail(r_.error_next("EOF while parsing a value"));
    return Fail(r_.error_next("invalid number"));
  }

  // A leading 0 may not be followed by another digit, so "01" is refused, while "0.5" and "0e1"
  // are fine.
  std::expected<Value, std::string> number() {
    std::size_t start = pos_;
    bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (!digit_next()) return bad_number();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (text_[pos_] == '0') {
      ++pos_;
      if (digit_next()) return Fail(r_.error_next("invalid number"));
    } else {
      while (digit_next()) {
        auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
        // Checks before multiplying that magnitude * 10 + d still fits in 64 bits. Once it would
        // not, the remaining digits are still consumed and the token is read as a double.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + d;
        ++pos_;
      }
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!digit_next()) return bad_number();
      while (digit_next()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit_next()) return bad_number();
      while (digit_next()) ++pos_;
    }
    if (!is_float && !overflow) {
      if (!negative) return Value(magnitude);
      // -0 is a float; so is anything below the 64-bit range.
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        return Value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
    std::string_view token = text_.substr(start, pos_ - start);
    double d = 0;
    // Floats, overflowed integers, -0 and negatives beyond the int64 range are all parsed here as
    // doubles. Anything left after the token's end is an invalid number.
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // "Out of range" covers both overflow and underflow, so strtod_c decides between them: 1e400
    // gives infinity and fails, while 1e-400 reads as zero or a tiny number.
    if (ec == std::errc::result_out_of_range) {
      d = strtod_c(std::string(token));
      if (std::isinf(d)) return Fail(r_.error_here("number out of range"));
    } else if (ec != std::errc() || ptr != token.data() + token.size()) {
      return Fail(r_.error_here("invalid number"));
    }
    return Value(d);
  }

  // Raises the shared depth before stepping over the bracket, so a container nested one level past
  // kMaxDepth is refused at its opening bracket.
  std::expected<void, std::string> enter() {
    if (++r_.depth_ > kMaxDepth) return Fail(r_.error_next("recursion limit exceeded"));
    ++pos_;
    return {};
  }

  std::expected<Value, std::string> object() {
    if (auto e = enter(); !e) return Fail(std::move(e.error()));
    Object obj;
    for (bool first = true;; first = false) {
      auto key = r_.next_key(first);
      if (!key) return Fail(std::move(key.error()));
      if (!*key) break;
      if (auto c = r_.take_colon(); !c) return Fail(std::move(c.error()));
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      // A repeated key overwrites the earlier entry rather than failing, e.g. {"a":1,"a":2} reads
      // as a = 2.
      obj.insert_or_assign(std::move(**key), std::move(*v));
    }
    // next_key and next_element return at the end without taking the closing bracket, which is
    // stepped over here before the depth is given back.
    ++pos_;
    --r_.depth_;
    return Value(std::move(obj));
  }

  std::expected<Value, std::string> array() {
    if (auto e = enter(); !e) return Fail(std::move(e.error()));
    Array arr;
    for (bool first = true;; first = false) {
      auto more = r_.next_element(first);
      if (!more) return Fail(std::move(more.error()));
      if (!*more) break;
      auto v = value();
      if (!v) return Fail(std::move(v.error()));
      arr.push_back(std::move(*v));
    }
    ++pos_;
    --r_.depth_;
    return Value(std::move(arr));
  }

  TextReader& r_;
  std::string_view text_;
  std::size_t& pos_;
};

std::optional<char> TextReader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

std::string TextReader::error_here(std::string_view message) const {
  return at_position(text_, pos_, message);
}

// Points one past the cursor, capped at the text length. With at_position's column, the message
// names the 1-based column of the character at the cursor, or the place just past the end at EOF.
std::string TextReader::error_next(std::string_view message) const {
  return at_position(text_, std::min(text_.size(), pos_ + 1), message);
}

// Lets a reader that wants a scalar refuse an object or array up front, with the same wording a
// Value would get, e.g. "invalid type: map, expected …". Any other value gives none, and the
// cursor stays on the bracket.
std::optional<std::string> TextReader::refuse_container(std::string_view expected) {
  const auto c = peek();
  if (c == '{') return error_next(invalid_type(Value(Object{}), expected));
  if (c == '[') return error_next(invalid_type(Value(Array{}), expected));
  return std::nullopt;
}

std::expected<Value, std::string> TextReader::read_value() {
  return Parser(*this).value();
}

// The skipped value is read in full and then discarded, so its text is checked and the depth limit
// still applies.
std::expected<void, std::string> TextReader::skip_value() {
  auto v = read_value();
  if (!v) return Fail(std::move(v.error()));
  return {};
}

// The stepwise twin of Parser::enter. After next_key returns none, the cursor is on the '}', which
// leave_object takes before giving back the depth counted here.
std::expected<void, std::string> TextReader::enter_object() {
  if (peek() != '{') return Fail(error_next("expected value"));
  if (++depth_ > kMaxDepth) return Fail(error_next("recursion limit exceeded"));
  ++pos_;
  return {};
}

// On the first call, '}' ends the object or a key must follow. Later calls need ',' and then a
// key, or '}' to end, and a ',' followed by '}' is a trailing comma. The end returns none without
// taking '}'. Keys are read by Parser::string_body, so they follow the same escape and UTF-8 rules
// as values.
std::expected<std::optional<std::string>, std::string> TextReader::next_key(bool first) {
  auto c = peek();
  if (!c) return Fail(error_next("EOF while parsing an object"));
  if (!first) {
    if (*c == '}') return std::nullopt;
    if (*c != ',') return Fail(error_next("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (!c) return Fail(error_next("EOF while parsing a value"));
    if (*c == '}') return Fail(error_next("trailing comma"));
  } else if (*c == '}') {
    return std::nullopt;
  }
  if (*c != '"') return Fail(error_next("key must be a string"));
  ++pos_;
  auto key = Parser(*this).string_body();
  if (!key) return Fail(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

std::expected<void, std::string> TextReader::take_colon() {
  auto c = peek();
  if (!c) return Fail(error_next("EOF while parsing an object"));
  if (*c != ':') return Fail(error_next("expected `:`"));
  ++pos_;
  return {};
}

std::expected<void, std::string> TextReader::leave_object() {
  auto c = peek();
  if (!c) return Fail(error_next("EOF while parsing an object"));
  if (*c != '}') return Fail(error_next("expected `,` or `}`"));
  ++pos_;
  --depth_;
  return {};
}

std::expected<void, std::string> TextReader::enter_array() {
  if (peek() != '[') return Fail(error_next("expected value"));
  if (++depth_ > kMaxDepth) return Fail(error_next("recursion limit exceeded"));
  ++pos_;
  return {};
}

// Unlike next_key, a ']' ends the array on any call. On the first call nothing is taken, and true
// leaves the cursor on the next element's first character.
std::expected<bool, std::string> TextReader::next_element(bool first) {
  auto c = peek();
  if (!c) return Fail(error_next("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) return true;
  if (*c != ',') return Fail(error_next("expected `,` or `]`"));
  ++pos_;
  c = peek();
  if (!c) return Fail(error_next("EOF while parsing a value"));
  if (*c == ']') return Fail(error_next("trailing comma"));
  return true;
}

// Called where no more elements are expected. A comma here means more elements follow, reported as
// "trailing characters", or as "trailing comma" when a ']' comes next.
std::expected<void, std::string> TextReader::leave_array() {
  auto c = peek();
  if (!c) return Fail(error_next("EOF while parsing a list"));
  if (*c == ',') {
    ++pos_;
    c = peek();
    return Fail(error_next(c == ']' ? "trailing comma" : "trailing characters"));
  }
  if (*c != ']') return Fail(error_next("expected `,` or `]`"));
  ++pos_;
  --depth_;
  return {};
}

// Only whitespace may follow the top-level value.
std::expected<void, std::string> TextReader::finish() {
  if (peek()) return Fail(error_next("trailing characters"));
  return {};
}

std::expected<Value, std::string> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto f = r.finish(); !f) return Fail(std::move(f.error()));
  return v;
}

}  // namespace tarnwick::json

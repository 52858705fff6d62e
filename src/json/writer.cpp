/*
 * Appends JSON text to a caller's string. append_string writes string bodies: runs of plain bytes
 * are copied whole, quotes, backslashes and control bytes are escaped, and bytes of 0x80 and above
 * are copied only when they form a valid UTF-8 sequence, otherwise replaced by U+FFFD. Writer
 * keeps need_comma_, after_key_ and depth_ so that each begin, key and value call places its own
 * comma, newline and indent. value walks a Value's variant recursively through these calls.
 * byte_array formats bytes from a precomputed table, bypassing the per-element calls.
 */
#include "json/writer.hpp"

#include "system/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tarnwick::json {

namespace {

// 0: written as it is; 1: escaped; 2: first byte of a multi-byte sequence, checked.
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}();

// Each byte's decimal digits and a comma, so an array of bytes is one copy of four bytes per
// element: frame events carry up to 8 KiB of them.
struct ByteText {
  char text[4];
  std::uint8_t length;
};
// Each entry holds the digits, a comma and space padding, so four bytes can always be copied; for
// example 7 is "7,  " with length 2, and 255 is "255," with length 4.
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (int i = 0; i < 256; ++i) {
    char digits[3];
    int n = 0;
    if (i >= 100) digits[n++] = static_cast<char>('0' + i / 100);
    if (i >= 10) digits[n++] = static_cast<char>('0' + i / 10 % 10);
    digits[n++] = static_cast<char>('0' + i % 10);
    for (int k = 0; k < n; ++k) t[i].text[k] = digits[k];
    t[i].text[n] = ',';
    for (int k = n + 1; k < 4; ++k) t[i].text[k] = ' ';
    t[i].length = static_cast<std::uint8_t>(n + 1);
  }
  return t;
}();

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(u, 6);
    }
  }
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t start = i;
    while (i < n && kClass[static_cast<unsigned char>(s[i])] == 0) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (kClass[b] == 1) {
      append_escape(out, b);
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = system::utf8_sequence_length(s, i, bad);
    if (len) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      // A zero length means the bytes at i are not a valid sequence; the bad bytes reported are
      // dropped and replaced by this one U+FFFD.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(depth_ * 2, ' ');
}

// Right after a key the value follows the colon directly. Otherwise a comma separates it from an
// earlier sibling, and in pretty layout it starts an indented line, except at top level where no
// container holds it.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
  if (pretty_ && depth_ > 0) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  need_comma_ = false;
}

void Writer::end_object() {
  --depth_;
  // need_comma_ is still false only when nothing was written inside, so an empty container stays
  // {} with no line break. Setting it true afterwards marks the container itself as a value of its
  // parent.
  if (pretty_ && need_comma_) newline_indent();
  out_ += '}';
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  need_comma_ = false;
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && need_comma_) newline_indent();
  out_ += ']';
  need_comma_ = true;
}

// A key does not pass through before_value; in pretty layout it always starts a new line, since
// keys occur only inside objects.
void Writer::key(std::string_view name) {
  if (need_comma_) out_ += ',';
  if (pretty_) newline_indent();
  append_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::uint(std::uint64_t u) {
  before_value();
  append_int(out_, u);
  need_comma_ = true;
}

void Writer::int64(std::int64_t i) {
  before_value();
  append_int(out_, i);
  need_comma_ = true;
}

void Writer::number(double d) {
  before_value();
  need_comma_ = true;
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  std::size_t start = out_.size();
  fmt::format_to(std::back_inserter(out_), "{}", d);
  // Shortest formatting writes 3.0 as "3", which becomes "3.0"; a result that already has a point
  // or an exponent is left as it is.
  if (out_.find_first_of(".e", start) == std::string::npos) out_ += ".0";
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  need_comma_ = true;
}

void Writer::optional_string(const std::optional<std::string>& s) {
  if (s) {
    string(*s);
  } else {
    null();
  }
}

void Writer::value(const Value& v) {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) { w.null(); }
    void operator()(bool b) { w.boolean(b); }
    void operator()(std::int64_t i) { w.int64(i); }
    void operator()(std::uint64_t u) { w.uint(u); }
    void operator()(double d) { w.number(d); }
    void operator()(const std::string& s) { w.string(s); }
    void operator()(const Array& a) {
      w.begin_array();
      for (const Value& e : a) w.value(e);
      w.end_array();
    }
    void operator()(const Object& o) {
      w.begin_object();
      for (const auto& [k, e] : o) {
        w.key(k);
        w.value(e);
      }
      w.end_object();
    }
  };
  std::visit(Visit{*this}, v.storage());
}

void Writer::byte_array(std::span<const std::uint8_t> bytes) {
  // An empty span takes the general path: the fast path puts ']' over the last byte written, which
  // with no elements would be the '['.
  if (pretty_ || bytes.empty()) {
    begin_array();
    for (std::uint8_t b : bytes) uint(b);
    end_array();
    return;
  }
  before_value();
  std::size_t old = out_.size();
  // Four bytes are copied per element whatever its length; the string is cut to size after.
  out_.resize_and_overwrite(old + 2 + bytes.size() * 4, [&](char* p, std::size_t) {
    char* q = p + old;
    *q++ = '[';
    for (std::uint8_t b : bytes) {
      const ByteText& t = kByteText[b];
      std::memcpy(q, t.text, 4);
      q += t.length;
    }
    q[-1] = ']';  // over the last comma
    return static_cast<std::size_t>(q - p);
  });
  need_comma_ = true;
}

void Writer::u16_array(std::span<const std::uint16_t> values) {
  begin_array();
  for (std::uint16_t v : values) uint(v);
  end_array();
}

std::string to_string(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  return out;
}

}  // namespace tarnwick::json

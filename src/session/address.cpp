/*
 * Turns a host text and a port into a numeric socket address without name resolution. parse_addr
 * trims the host, brackets a bare IPv6 literal and formats "host:port". parse_socket_text then
 * splits that text again and parses each part strictly.
 */
#include "session/address.hpp"

#include "codec/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace tarnwick::session {

namespace {

// "a.b.c.d:port" or "[v6]:port", exactly.
std::optional<SocketAddress> parse_socket_text(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool v6 = !text.empty() && text.front() == '[';
  if (v6) {
    // For "[::1]:80", close is 4, giving host "::1" and port text "80".
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars fails on values above 65535, the end test refuses trailing characters such as
  // "80x", and an empty port text is refused too.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty())
    return std::nullopt;
  // Scope ids would need an interface name resolved; only plain literals are accepted.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  std::string host_text(host);
  asio::ip::address address;
  if (v6) {
    address = asio::ip::make_address_v6(host_text, error);
  } else {
    address = asio::ip::make_address_v4(host_text, error);
  }
  if (error) return std::nullopt;
  return SocketAddress{address, port};
}

}  // namespace

std::expected<SocketAddress, std::string> parse_addr(std::string_view host, std::uint16_t port) {
  std::string_view trimmed = codec::trim_white_space(host);
  if (trimmed.empty()) return std::unexpected("主机不能为空");
  // A colon without a leading bracket marks a bare IPv6 literal, so "::1" with port 80 becomes
  // "[::1]:80".
  bool bare_v6 = trimmed.find(':') != std::string_view::npos && trimmed.front() != '[';
  std::string text =
      bare_v6 ? fmt::format("[{}]:{}", trimmed, port) : fmt::format("{}:{}", trimmed, port);
  auto address = parse_socket_text(text);
  if (!address)
    return std::unexpected(fmt::format("地址无效 {}: invalid socket address syntax", text));
  return *address;
}

}  // namespace tarnwick::session

// What the user typed into the send box, as the session commands encode it. The first byte picks
// the mode and whether a CRC is appended; the rest is the payload text.
//
// Hex text that encodes is written back as hex and must give the same bytes, and text without a
// backslash is sent as its own bytes.

#include "codec/crc16.hpp"
#include "codec/payload_codec.hpp"
#include "common/fuzz_input.hpp"

#include <fmt/format.h>

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputCursor input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string_view mode = choice & 1 ? "hex" : "ascii";
  const bool crc = choice & 2;
  const auto rest = input.rest();
  const std::string_view payload(reinterpret_cast<const char*>(rest.data()), rest.size());

  const auto bytes = codec::encode_payload(mode, payload, crc);
  if (!bytes) return 0;
  if (crc) {
    fuzz::require(bytes->size() >= 2, "a CRC is appended");
    const auto body = std::span(*bytes).first(bytes->size() - 2);
    const std::uint16_t sum = codec::crc16_modbus(body);
    fuzz::require((*bytes)[bytes->size() - 2] == (sum & 0xFF) && bytes->back() == (sum >> 8),
                  "the CRC is of the bytes before it, low byte first");
  }
  if (mode == "hex") {
    const auto body = std::span(*bytes).first(bytes->size() - (crc ? 2 : 0));
    const auto again =
        codec::encode_payload("hex", fmt::format("{:02X}", fmt::join(body, " ")), false);
    fuzz::require(again.has_value() && std::ranges::equal(*again, body),
                  "hex written back encodes to the same bytes");
  } else if (payload.find('\\') == std::string_view::npos && !crc) {
    fuzz::require(std::ranges::equal(*bytes, rest), "text without escapes is sent as it is");
  }
  return 0;
}

#pragma once
// Turns what the user typed into the bytes a session sends: hexadecimal digits, or text with
// backslash escapes, optionally followed by a CRC-16/MODBUS.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::codec {

// mode is "hex" or "ascii" exactly. The error is the text the command answers with.
std::expected<std::vector<std::uint8_t>, std::string> encode_payload(std::string_view mode,
                                                                     std::string_view payload,
                                                                     bool append_crc16);

}  // namespace tarnwick::codec

/*
 * Finds the serial ports of a Linux machine by walking the tty class directory in sysfs and
 * describes each as a name and a kind text. find_serial_ports follows each entry's device link and
 * resolves its bus through classify; for USB ports, read_usb_info reads the numbers and strings
 * from the device directory. list_serial_ports turns the result into sorted SerialPortEntry
 * values. Attribute text must pass a UTF-8 check and is trimmed before it is kept, and
 * port_kind_text quotes it through append_quoted so that any content prints on one line.
 */
#include "system/serial_ports.hpp"

#include "system/os_error.hpp"
#include "system/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <tuple>

namespace tarnwick::system {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute as text with the white space around it removed; none when the file is
// missing, unreadable or not UTF-8.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(content)) return std::nullopt;
  return std::string(trim_unicode_whitespace(content));
}

std::optional<std::uint16_t> read_hex_u16(const fs::path& file) {
  const auto text = read_attribute(file);
  if (!text || text->empty()) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = text->data() + text->size();
  // In base 16, from_chars takes no "0x" prefix and no sign, and the ptr test rejects trailing
  // text. Example: "0123" gives 291, while "12345" overflows 16 bits and gives none.
  const auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// `interface_dir` is the USB interface the tty hangs off; the numbers and texts live on the
// device one level up.
std::optional<UsbPortInfo> read_usb_info(const fs::path& interface_dir) {
  const fs::path device_dir = interface_dir.parent_path();
  const auto vid = read_hex_u16(device_dir / "idVendor");
  const auto pid = read_hex_u16(device_dir / "idProduct");
  if (!vid || !pid) return std::nullopt;
  return UsbPortInfo{*vid, *pid, read_attribute(device_dir / "serial"),
                     read_attribute(device_dir / "manufacturer"),
                     read_attribute(device_dir / "product")};
}

std::optional<SerialPortInfo> classify(const fs::path& device_link) {
  std::error_code ec;
  const fs::path device = fs::canonical(device_link, ec);
  if (ec) return std::nullopt;
  const fs::path subsystem_dir = fs::canonical(device / "subsystem", ec);
  if (ec) return std::nullopt;
  const std::string subsystem = subsystem_dir.filename().string();
  SerialPortInfo port;
  // For "usb", the resolved device is the interface itself; for "usb-serial", it is one level
  // lower, so its parent is passed and read_usb_info climbs once more to reach idVendor. A USB
  // port without both numbers is dropped, not listed as unknown.
  if (subsystem == "usb" || subsystem == "usb-serial") {
    // A usb-serial port sits one level below its interface.
    const auto usb = read_usb_info(subsystem == "usb" ? device : device.parent_path());
    if (!usb) return std::nullopt;
    port.kind = PortKind::usb;
    port.usb = *usb;
  } else if (subsystem == "pci") {
    port.kind = PortKind::pci;
  } else if (subsystem == "bluetooth") {
    port.kind = PortKind::bluetooth;
  } else if (subsystem == "pnp" || subsystem == "amba") {
    port.kind = PortKind::unknown;
  } else {
    return std::nullopt;
  }
  return port;
}

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;                      // controls
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return false;  // odd blanks
  if (c == 0x202F || c == 0x205F || c == 0x3000) return false;
  if (c == 0x2028 || c == 0x2029) return false;  // separators
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
      c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE007F))
    return false;  // format characters
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF))
    return false;  // combining marks would glue onto the quote or the previous escape
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;            // private use
  // The mask test catches the last two code points of every plane, for example 0x1FFFE and
  // 0x2FFFF.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  return true;
}

// The text in double quotes with the escapes of a debug print.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the length, and the mask keeps its payload bits. For "é" (C3 A9),
    // the length is 2 and the mask 0x1F leaves 0x03; adding the low six bits of A9 gives 0xE9,
    // which is printable and copied as its two bytes.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_printable(c))
          out.append(text.substr(i, length));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += length;
  }
  out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *text);
  out += ')';
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, std::string> find_serial_ports(
    const SerialScanRoots& roots) {
  std::vector<SerialPortInfo> ports;
  std::error_code ec;
  fs::directory_iterator it(roots.tty_class, ec);
  if (ec) {
    // A root that is missing or not a directory means no ports rather than an error.
    if (ec.value() == ENOENT || ec.value() == ENOTDIR) return ports;
    return std::unexpected(os_error_text(ec.value()));
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const fs::path entry = it->path();
    const fs::path device_link = entry / "device";
    // Entries without a device link are skipped; an error from the check also counts as no
    // directory.
    if (!fs::is_directory(device_link, ec)) continue;
    auto port = classify(device_link);
    if (!port) continue;
    const std::string name = entry.filename().string();
    // The device file is looked for under roots.dev, but the stored path is always built on
    // "/dev/" with the name repaired to UTF-8.
    if (!fs::exists(roots.dev / name, ec)) continue;
    port->device_path = "/dev/" + utf8_lossy(name);
    ports.push_back(std::move(*port));
  }
  return ports;
}

std::string port_kind_text(const SerialPortInfo& port) {
  switch (port.kind) {
    case PortKind::usb: {
      std::string out = fmt::format(
          "UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: ", port.usb.vid, port.usb.pid);
      append_optional(out, port.usb.serial_number);
      out += ", manufacturer: ";
      append_optional(out, port.usb.manufacturer);
      out += ", product: ";
      append_optional(out, port.usb.product);
      out += " })";
      return out;
    }
    case PortKind::pci:
      return "PciPort";
    case PortKind::bluetooth:
      return "BluetoothPort";
    case PortKind::unknown:
      break;
  }
  return "Unknown";
}

SerialPortEntry to_serial_port_entry(const SerialPortInfo& port) {
  return {port.device_path, port_kind_text(port)};
}

std::expected<std::vector<SerialPortEntry>, std::string> list_serial_ports(
    const SerialScanRoots& roots) {
  auto ports = find_serial_ports(roots);
  if (!ports) return std::unexpected(std::move(ports.error()));
  std::vector<SerialPortEntry> entries;
  entries.reserve(ports->size());
  for (const auto& port : *ports) entries.push_back(to_serial_port_entry(port));
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp). File names
  // differ unless the UTF-8 repair makes two alike, and the kind orders those, so the order is
  // whole without a stable sort (whose libstdc++ 12 buffer is deprecated).
  std::ranges::sort(entries, [](const SerialPortEntry& a, const SerialPortEntry& b) {
    return std::tie(a.name, a.kind) < std::tie(b.name, b.kind);
  });
  return entries;
}

}  // namespace tarnwick::system

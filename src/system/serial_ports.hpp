#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::system {

struct UsbPortInfo {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

enum class PortKind { usb, pci, bluetooth, unknown };

struct SerialPortInfo {
  std::string device_path;  // "/dev/" + the device's name
  PortKind kind = PortKind::unknown;
  UsbPortInfo usb;  // meaningful for PortKind::usb only
};

struct SerialPortEntry {
  std::string name;
  std::string kind;
};

// Where the walk looks; tests point both at a tree of their own.
struct SerialScanRoots {
  std::filesystem::path tty_class = "/sys/class/tty";
  std::filesystem::path dev = "/dev";
};

// The serial ports present: every tty class entry whose device belongs to a bus we can name
// (USB, PCI, Bluetooth, PNP, AMBA) and whose device file exists. Virtual terminals, ptys and the
// placeholder UARTs of the 8250 driver have no such device and are left out. A machine without
// the tty class directory has no ports.
std::expected<std::vector<SerialPortInfo>, std::string> find_serial_ports(
    const SerialScanRoots& roots);

// "UsbPort(UsbPortInfo { vid: 291, pid: 69, serial_number: None, ... })", "PciPort",
// "BluetoothPort" or "Unknown".
std::string port_kind_text(const SerialPortInfo& port);

SerialPortEntry to_serial_port_entry(const SerialPortInfo& port);

// Entries sorted by name, byte by byte.
std::expected<std::vector<SerialPortEntry>, std::string> list_serial_ports(
    const SerialScanRoots& roots = {});

}  // namespace tarnwick::system

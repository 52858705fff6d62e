/*
 * Checks list_serial_ports against a fake sysfs tree in a temporary directory, plus
 * port_kind_text, which renders a port's kind as text. The fixture creates bus directories and
 * links each device's subsystem entry to one of them. It then adds tty class entries with device
 * links and optional /dev nodes, and SerialScanRoots points the scanner at this tree. Ports are
 * chosen and typed by the bus behind each device's subsystem link.
 */
#include "system/serial_ports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::system {
namespace {

namespace fs = std::filesystem;

// A small sysfs and /dev of our own: the tty class links each port to a device whose subsystem
// link names its bus, as the kernel lays it out.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tarnwick-sysfs-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    for (const char* bus :
         {"bus/usb", "bus/usb-serial", "bus/pci", "bus/pnp", "bus/serial-base", "class/bluetooth"})
      fs::create_directories(root_ / bus);
    fs::create_directories(roots().tty_class);
    fs::create_directories(roots().dev);
  }
  void TearDown() override { fs::remove_all(root_); }

  SerialScanRoots roots() const { return {root_ / "class/tty", root_ / "dev"}; }

  // A device directory under devices/ belonging to `bus`.
  fs::path device(const std::string& path, const std::string& bus) {
    const fs::path dir = root_ / "devices" / path;
    fs::create_directories(dir);
    // The symlink's target is a directory named after the bus, the way the subsystem links of real
    // sysfs devices point at their bus.
    fs::create_directory_symlink(root_ / bus, dir / "subsystem");
    return dir;
  }
  static void attribute(const fs::path& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  // A tty class entry pointing at `device_dir` (none: a virtual tty), with or without /dev node.
  void tty(const std::string& name, const fs::path& device_dir, bool with_node = true) {
    const fs::path entry = roots().tty_class / name;
    fs::create_directories(entry);
    // An empty device_dir leaves no device link, which makes the entry a virtual tty.
    if (!device_dir.empty()) fs::create_directory_symlink(device_dir, entry / "device");
    // The node is an empty regular file; ttyS3 below shows that a port whose node is missing is
    // not listed.
    if (with_node) std::ofstream(roots().dev / name) << "";
  }
  fs::path usb_device(const std::string& path, const std::string& vid, const std::string& pid) {
    const fs::path dir = device(path, "bus/usb");
    // The IDs end in a newline as sysfs attribute files do, so the scanner has to trim before
    // parsing them.
    attribute(dir, "idVendor", vid + "\n");
    attribute(dir, "idProduct", pid + "\n");
    return dir;
  }

  fs::path root_;
};

TEST_F(FakeSysfs, ListsKnownBusesSortedByteByByte) {
  // CDC-ACM: the tty hangs off the USB interface.
  usb_device("pci0/usb1/1-2", "0123", "0045");
  tty("ttyACM0", device("pci0/usb1/1-2/1-2:1.0", "bus/usb"));
  // usb-serial: one level below the interface; texts with white space around them.
  const fs::path ftdi = usb_device("pci0/usb1/1-3", "0403", "6001");
  attribute(ftdi, "manufacturer", "FTDI\n");
  attribute(ftdi, "product", "  FT232R USB UART \n");
  device("pci0/usb1/1-3/1-3:1.0", "bus/usb");
  tty("ttyUSB0", device("pci0/usb1/1-3/1-3:1.0/ttyUSB0", "bus/usb-serial"));
  tty("ttyS10", device("pci0/0000:00:16.3", "bus/pci"));
  tty("ttyS2", device("pnp0/00:02", "bus/pnp"));
  tty("rfcomm0", device("pci0/usb1/1-4/bluetooth/hci0", "class/bluetooth"));
  // Left out: a placeholder UART, a virtual terminal, a port without its /dev node, and a USB
  // device whose numbers cannot be read.
  tty("ttyS0", device("platform/serial8250/serial8250:0/serial8250:0.0", "bus/serial-base"));
  tty("tty1", {});
  tty("ttyS3", device("pci0/0000:00:16.4", "bus/pci"), /*with_node=*/false);
  device("pci0/usb1/1-5", "bus/usb");
  tty("ttyACM1", device("pci0/usb1/1-5/1-5:1.0", "bus/usb"));

  auto listed = list_serial_ports(roots());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *listed) got.emplace_back(e.name, e.kind);
  // IDs are read as hex: 0123 is 291, 0045 is 69, 0403 is 1027 and 6001 is 24577. Names sort byte
  // by byte, so ttyS10 comes before ttyS2 because '1' < '2'. The product text loses its
  // surrounding blanks.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/dev/rfcomm0", "BluetoothPort"},
      {"/dev/ttyACM0",
       "UsbPort(UsbPortInfo { vid: 291, pid: 69, serial_number: None, manufacturer: None, "
       "product: None })"},
      {"/dev/ttyS10", "PciPort"},
      {"/dev/ttyS2", "Unknown"},
      {"/dev/ttyUSB0",
       "UsbPort(UsbPortInfo { vid: 1027, pid: 24577, serial_number: None, manufacturer: "
       "Some(\"FTDI\"), product: Some(\"FT232R USB UART\") })"},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(FakeSysfs, NoPortsGiveAnEmptyList) {
  tty("tty0", {});
  auto listed = list_serial_ports(roots());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(FakeSysfs, MissingTtyClassDirectoryIsNoPorts) {
  // Neither a missing directory nor a path through a regular file (ENOTDIR) is an error; both give
  // an empty list.
  for (const fs::path& missing : {root_ / "nothing/here", root_ / "dev/file/under"}) {
    std::ofstream(root_ / "dev/file") << "";  // ENOTDIR for the second path
    auto listed = list_serial_ports({missing, roots().dev});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_TRUE(listed->empty()) << missing;
  }
}

struct KindCase {
  const char* label;
  std::optional<std::string> serial;
  std::string expected_serial_field;
};

class UsbKindText : public ::testing::TestWithParam<KindCase> {};

TEST_P(UsbKindText, QuotesWithDebugEscapes) {
  // vid 65535 and pid 0 are the ends of the 16-bit range; each case varies only the serial number.
  SerialPortInfo port{"/dev/ttyUSB0", PortKind::usb, {65535, 0, GetParam().serial, {}, {}}};
  EXPECT_EQ(port_kind_text(port), "UsbPort(UsbPortInfo { vid: 65535, pid: 0, serial_number: " +
                                      GetParam().expected_serial_field +
                                      ", manufacturer: None, product: None })");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbKindText,
    ::testing::Values(
        KindCase{"none", std::nullopt, "None"}, KindCase{"empty_text", std::string(), "Some(\"\")"},
        KindCase{"quote_and_backslash", std::string("a\"b\\c"), "Some(\"a\\\"b\\\\c\")"},
        KindCase{"named_controls", std::string("\t\r\n\0", 4), "Some(\"\\t\\r\\n\\0\")"},
        KindCase{"other_controls_as_code_points", std::string("\x01\x1b\x7f"),
                 "Some(\"\\u{1}\\u{1b}\\u{7f}\")"},
        KindCase{"single_quote_and_chinese_unchanged", std::string("it's 串口"),
                 "Some(\"it's 串口\")"},
        KindCase{"invisible_format_character", std::string("a\xE2\x80\x8B"),
                 "Some(\"a\\u{200b}\")"}),
    [](const auto& info) { return std::string(info.param.label); });

// This machine's own /sys: whatever it holds, the walk answers, sorted, with device paths.
TEST(SerialPortsOfThisMachine, AnswerSortedDevicePaths) {
  // Whatever the real /sys holds, every name must start with /dev/ and each must be strictly
  // greater than the one before, so there are no repeats either.
  auto listed = list_serial_ports();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_TRUE((*listed)[i].name.starts_with("/dev/")) << (*listed)[i].name;
    if (i > 0) EXPECT_LT((*listed)[i - 1].name, (*listed)[i].name);
  }
}

TEST(PortKindText, OtherKinds) {
  // Kinds other than USB print only their name, whatever the info field holds.
  EXPECT_EQ(port_kind_text({"/dev/ttyS4", PortKind::pci, {}}), "PciPort");
  EXPECT_EQ(port_kind_text({"/dev/rfcomm1", PortKind::bluetooth, {}}), "BluetoothPort");
  EXPECT_EQ(port_kind_text({"/dev/ttyAMA0", PortKind::unknown, {}}), "Unknown");
}

}  // namespace
}  // namespace tarnwick::system

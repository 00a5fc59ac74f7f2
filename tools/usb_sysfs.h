#pragma once

// The USB devices that the system lists, read from its device folder
// (on Linux /sys/bus/usb/devices, one folder or link per device).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zerafin::tools {

struct UsbDevice {
    std::string name;                  // the entry's name, e.g. "1-1.2"
    std::filesystem::path folder;      // the entry itself (links followed when read)
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::string> manufacturer;  // string descriptors as the system holds them
    std::optional<std::string> productName;
    std::optional<std::string> speed;         // the system's speed text, in Mbit/s
    std::optional<std::vector<std::uint8_t>> descriptors;  // raw device + configuration descriptors
};

// The folder that lists the devices: ZERAFIN_USB_SYSFS when set (tests point
// it at a fake), else the system's own.
std::filesystem::path usbDevicesRoot();

// Every USB device under `root`, ordered by entry name. Entries that are no
// device (interfaces, files without a valid vendor id) are passed over.
// On failure to list the folder, returns nothing and sets `error`.
std::vector<UsbDevice> listUsbDevices(const std::filesystem::path& root, std::string& error);

// A whole attribute file without its trailing line ends; none when it cannot be read.
std::optional<std::string> readAttribute(const std::filesystem::path& file);
std::optional<std::vector<std::uint8_t>> readBytes(const std::filesystem::path& file);

// Exactly four hexadecimal digits, either case.
std::optional<std::uint16_t> parseHexId(const std::string& text);
std::string hex4(std::uint16_t value);  // four upper-case digits

// 2 for high speed (480 Mbit/s) or slower, 3 for SuperSpeed (5000) and faster,
// 0 when the speed is unknown or unreadable.
int usbGeneration(const std::optional<std::string>& speed);

// The raw descriptors start with a well-formed device descriptor.
bool hasDeviceDescriptor(const std::optional<std::vector<std::uint8_t>>& descriptors);

// The four camera makers' vendor ids.
bool isCameraVendor(std::uint16_t vendor);

}  // namespace zerafin::tools

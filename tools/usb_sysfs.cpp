/*
 * Reads the system's USB device folder into UsbDevice records and supplies the small parsers that
 * pa_scan and the probes apply to them. listUsbDevices walks each entry of the given root, skips
 * interface entries and entries without two readable four-digit ids, and fills the rest through
 * readAttribute and readBytes. hex4, usbGeneration, hasDeviceDescriptor and isCameraVendor then
 * turn those fields into output values. No state is kept between calls, and the list comes back
 * sorted by entry name.
 */
#include "usb_sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zerafin::tools {

fs::path usbDevicesRoot() {
    // An empty ZERAFIN_USB_SYSFS counts as unset, so the system folder is used.
    const char* over = std::getenv("ZERAFIN_USB_SYSFS");
    if (over && *over) return fs::path(over);
    return fs::path("/sys/bus/usb/devices");
}

std::optional<std::vector<std::uint8_t>> readBytes(const fs::path& file) {
    // Plain read(2), so that a read error (a folder in place of the file, a
    // device that stopped answering) counts as unreadable, not as empty.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried instead of being reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Only the n bytes actually read are appended, and the loop runs until end of file (n ==
        // 0), so a file of any size is read whole.
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> readAttribute(const fs::path& file) {
    auto bytes = readBytes(file);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::optional<std::uint16_t> parseHexId(const std::string& text) {
    // The length check rejects "4b4" or "04b4 " before any digit is looked at. Four digits always
    // fit in 16 bits, e.g. "03c3" gives 0x03C3.
    if (text.size() != 4) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

std::string hex4(std::uint16_t value) {
    char buf[8];
    // Four upper-case digits with leading zeros, e.g. 0x3c3 gives "03C3".
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(value));
    return buf;
}

int usbGeneration(const std::optional<std::string>& speed) {
    if (!speed || speed->empty()) return 0;
    char* end = nullptr;
    errno = 0;
    double mbits = std::strtod(speed->c_str(), &end);
    // The whole text must be one positive number: "480" passes, while "480 Mbit" and "0" give 0.
    if (errno != 0 || end == speed->c_str() || *end != '\0' || !(mbits > 0)) return 0;
    // "1.5", "12" and "480" count as USB 2 and "5000" or "10000" as USB 3. A value between the two
    // gives 0.
    if (mbits <= 480) return 2;
    if (mbits >= 5000) return 3;
    return 0;
}

bool hasDeviceDescriptor(const std::optional<std::vector<std::uint8_t>>& descriptors) {
    // A device descriptor is 18 bytes long with type 1, so the first byte must be 18 and the
    // second 1. A missing or shorter file gives false.
    return descriptors && descriptors->size() >= 18 && (*descriptors)[0] == 18 && (*descriptors)[1] == 1;
}

bool isCameraVendor(std::uint16_t vendor) {
    return vendor == 0x03C3 || vendor == 0xA0A0 || vendor == 0x1618 || vendor == 0x0547;
}

std::vector<UsbDevice> listUsbDevices(const fs::path& root, std::string& error) {
    std::vector<UsbDevice> devices;
    std::error_code ec;
    // The error_code overloads turn a missing or unreadable root into the `error` text instead of
    // an exception.
    fs::directory_iterator it(root, ec);
    if (ec) {
        error = "cannot read " + root.string() + ": " + ec.message();
        return devices;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            error = "cannot read " + root.string() + ": " + ec.message();
            // A failure part way through drops the devices already gathered, so the caller gets
            // either the whole list or none of it.
            return {};
        }
        const fs::path folder = it->path();
        const std::string name = folder.filename().string();
        // Interfaces ("1-1:1.0") carry no device ids of their own.
        if (name.find(':') != std::string::npos) continue;
        std::error_code dirEc;
        // Links are followed, so per-device links count as folders, while a plain file or a broken
        // link is passed over.
        if (!fs::is_directory(folder, dirEc)) continue;
        auto vendorText = readAttribute(folder / "idVendor");
        auto productText = readAttribute(folder / "idProduct");
        if (!vendorText || !productText) continue;
        auto vendor = parseHexId(*vendorText);
        auto product = parseHexId(*productText);
        if (!vendor || !product) continue;
        UsbDevice d;
        d.name = name;
        d.folder = folder;
        d.vendor = *vendor;
        d.product = *product;
        // Each of these stays none when its file is missing or unreadable, which callers can tell
        // apart from an empty string.
        d.manufacturer = readAttribute(folder / "manufacturer");
        d.productName = readAttribute(folder / "product");
        d.speed = readAttribute(folder / "speed");
        d.descriptors = readBytes(folder / "descriptors");
        devices.push_back(std::move(d));
    }
    // Directory order is unspecified, so sorting by name gives a stable result, e.g. "1-1" before
    // "1-1.2" before "2-1".
    std::sort(devices.begin(), devices.end(), [](const UsbDevice& a, const UsbDevice& b) { return a.name < b.name; });
    return devices;
}

}  // namespace zerafin::tools

// Stand-in vendor probe for this platform (built as asi_probe, p1_probe,
// qhy_probe and toup_probe). The vendors' SDKs do not exist here, so it does
// what can honestly be done without them: it opens the camera through the
// IOKit-style plug-in interface and reads the camera's own USB descriptors
// with GET_DESCRIPTOR control requests. Loaded with libusbtap, those
// requests land in the USB trace.
//
// Environment: PROBE_USB_VENDOR and PROBE_PRODUCT (four hex digits each),
// PROBE_OUT (findings go to its probe-out folder), PROBE_VENDOR, PROBE_NAME.
// It never reads the camera's serial number.

#include "iokit_standin.h"
#include "usb_sysfs.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Used as the prefix of the first line and of error messages. main replaces it with the file name
// of argv[0], so each build names itself.
std::string g_name = "probe";

// An unset variable gives none. Otherwise the text must be exactly four hex digits, so "3c3" is
// rejected.
std::optional<UInt16> hexId(const char* text) {
    if (!text) return std::nullopt;
    return zerafin::tools::parseHexId(text);
}

// Two lower-case digits per byte, so {0x12, 0x01} gives "1201".
std::string hex(const std::vector<UInt8>& bytes) {
    std::string out;
    char buf[4];
    for (UInt8 b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts longer text at 511 bytes and always terminates buf.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// One output line. Control characters from device strings are replaced, so a
// string can never start a line of its own (and end the dump early).
void line(std::string text) {
    // Only bytes below 0x20 and DEL become '?'. Bytes from 0x80 up are kept, so UTF-8 device
    // strings pass through unchanged.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    std::printf("%s\n", text.c_str());
}

int fail(int status, const std::string& text) {
    // stdout is flushed first so that, when both streams share a terminal or pipe, the error comes
    // after every line already printed.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", g_name.c_str(), text.c_str());
    return status;
}

const char* speedName(UInt8 speed) {
    // Maps GetDeviceSpeed's codes to text. Any other value gives "unknown".
    switch (speed) {
    case kUSBDeviceSpeedLow: return "low speed (1.5 Mbit/s)";
    case kUSBDeviceSpeedFull: return "full speed (12 Mbit/s)";
    case kUSBDeviceSpeedHigh: return "high speed (480 Mbit/s)";
    case kUSBDeviceSpeedSuper: return "SuperSpeed (5 Gbit/s)";
    case kUSBDeviceSpeedSuperPlus: return "SuperSpeed+ (10 Gbit/s)";
    case kUSBDeviceSpeedSuperPlusBy2: return "SuperSpeed+ x2 (20 Gbit/s)";
    default: return "unknown";
    }
}

const char* transferName(UInt8 attributes) {
    // The low two bits of an endpoint's bmAttributes select its transfer type, where 3 means
    // interrupt.
    switch (attributes & 3) {
    case 0: return "control";
    case 1: return "isochronous";
    case 2: return "bulk";
    default: return "interrupt";
    }
}

// One GET_DESCRIPTOR request; the bytes moved, or none when it failed.
std::optional<std::vector<UInt8>> getDescriptor(IOUSBDeviceInterface** dev, UInt8 type, UInt8 index, UInt16 language,
                                                UInt16 length, IOReturn* code = nullptr) {
    // The buffer is sized to the length asked for and is later cut back to what the device
    // returned.
    std::vector<UInt8> buffer(length);
    IOUSBDevRequest req{};
    // 0x80 makes a standard device-to-host request to the device, and request 6 is GET_DESCRIPTOR.
    req.bmRequestType = 0x80;
    req.bRequest = 6;
    // The descriptor type goes in the high byte and the index in the low byte, e.g. type 2 with
    // index 1 gives 0x0201.
    req.wValue = static_cast<UInt16>((type << 8) | index);
    // The language id is used only for string descriptors and is 0 otherwise.
    req.wIndex = language;
    req.wLength = length;
    req.pData = buffer.data();
    IOReturn kr = (*dev)->DeviceRequest(dev, &req);
    if (code) *code = kr;
    if (kr != kIOReturnSuccess) return std::nullopt;
    // wLenDone can be shorter than asked. For example, a 255-byte request for a 20-byte string
    // leaves 20 bytes.
    buffer.resize(req.wLenDone);
    return buffer;
}

std::optional<std::string> utf8FromStringDescriptor(const std::vector<UInt8>& d) {
    // A string descriptor has type 3. Its first byte is the length the device claims, and text is
    // read up to that length or up to the bytes received, whichever is less.
    if (d.size() < 2 || d[1] != 3) return std::nullopt;
    std::size_t end = d[0] < d.size() ? d[0] : d.size();
    std::string out;
    // Each UTF-16LE unit is two bytes, starting at offset 2. An odd trailing byte is ignored.
    for (std::size_t i = 2; i + 1 < end; i += 2) {
        std::uint32_t cp = d[i] | (d[i + 1] << 8);
        // A high surrogate followed by a low one joins into a single code point, e.g. D83D DE00
        // gives 0x1F600, and the loop then skips the second unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < end) {
            std::uint32_t low = d[i + 2] | (d[i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A surrogate left unpaired becomes U+FFFD, so the output stays valid UTF-8.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        // The code point is encoded in one byte up to 0x7F, two up to 0x7FF, three up to 0xFFFF
        // and four above that. For example, 0xE9 becomes C3 A9.
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) {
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
    return out;
}

// Interfaces and endpoints of one configuration descriptor block; the dump
// lines go to `dump`.
Json describeConfiguration(const std::vector<UInt8>& c, bool superSpeed, std::vector<std::string>& dump) {
    Json config;
    // These come from the 9-byte configuration header: bConfigurationValue at offset 5,
    // bNumInterfaces at 4, bmAttributes at 7 and bMaxPower at 8.
    config["value"] = c[5];
    config["interfaces"] = c[4];
    config["self_powered"] = (c[7] & 0x40) != 0;
    config["remote_wakeup"] = (c[7] & 0x20) != 0;
    // bMaxPower counts in 8 mA units at SuperSpeed and 2 mA otherwise, so 0x32 gives 400 mA or 100
    // mA.
    config["max_power_ma"] = c[8] * (superSpeed ? 8 : 2);
    config["descriptors_hex"] = hex(c);
    dump.push_back(format("Configuration %u: %u interface(s), %s, up to %d mA", c[5], c[4],
                          (c[7] & 0x40) ? "self-powered" : "bus-powered", c[8] * (superSpeed ? 8 : 2)));
    Json settings = Json::array();
    Json* current = nullptr;
    // Walks the descriptors that follow the header, whose own length is c[0]. Each entry starts
    // with its length and type, and the walk ends when fewer than two bytes remain.
    for (std::size_t at = c[0]; at + 2 <= c.size();) {
        const UInt8 len = c[at], type = c[at + 1];
        // A length under 2 would never advance, and an entry running past the end would read
        // outside the block, so either case ends the walk.
        if (len < 2 || at + len > c.size()) {
            dump.push_back("  (the descriptor list ends in a malformed entry)");
            break;
        }
        // Each interface descriptor (type 4) is one alternate setting, and the endpoints that
        // follow attach to the latest one.
        if (type == 4 && len >= 9) {
            Json s;
            s["number"] = c[at + 2];
            s["alternate"] = c[at + 3];
            s["class"] = c[at + 5];
            s["subclass"] = c[at + 6];
            s["protocol"] = c[at + 7];
            s["endpoints"] = Json::array();
            settings.push_back(std::move(s));
            // current is reset after every push_back into settings, because a push can move the
            // earlier entries.
            current = &settings.back();
            dump.push_back(format("  Interface %u alternate %u: class %02X/%02X/%02X, %u endpoint(s)", c[at + 2],
                                  c[at + 3], c[at + 5], c[at + 6], c[at + 7], c[at + 4]));
        } else if (type == 5 && len >= 7) {
            const UInt8 address = c[at + 2], attributes = c[at + 3];
            // In wMaxPacketSize, bits 0-10 hold the packet size and bits 11-12 the extra
            // transactions. For example, 0x1400 gives 1024 bytes with 2 extra.
            const unsigned packet = static_cast<unsigned>(c[at + 4] | (c[at + 5] << 8));
            Json e;
            e["address"] = format("0x%02x", address);
            e["direction"] = (address & 0x80) ? "in" : "out";
            e["transfer"] = transferName(attributes);
            e["max_packet"] = packet & 0x7FF;
            e["extra_transactions"] = (packet >> 11) & 3;
            e["interval"] = c[at + 6];
            // An endpoint that comes before any interface descriptor is still dumped, but it is
            // left out of the JSON.
            if (current) (*current)["endpoints"].push_back(std::move(e));
            dump.push_back(format("    Endpoint 0x%02x %s %s, max packet %u bytes, interval %u", address,
                                  (address & 0x80) ? "IN" : "OUT", transferName(attributes), packet & 0x7FF,
                                  c[at + 6]));
        } else if (type == 0x30 && len >= 6) {
            // The SuperSpeed companion (type 0x30) belongs to the endpoint just before it. Its
            // bMaxBurst counts the extra packets, so 15 means bursts of 16.
            if (current && !(*current)["endpoints"].empty()) (*current)["endpoints"].back()["max_burst"] = c[at + 2] + 1;
            dump.push_back(format("      SuperSpeed companion: bursts of up to %u packets", c[at + 2] + 1));
        }
        // Other descriptor types, such as class-specific ones, are stepped over by their length.
        at += len;
    }
    config["settings"] = std::move(settings);
    return config;
}

bool writeFile(const fs::path& path, const std::string& text) {
    // The text is written to a ".partial" file that is then renamed over the target, so a reader
    // never sees a half-written file.
    fs::path partial = path;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        // The stream is checked again after the flush, so a failed write is reported and not only
        // a failed open.
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(partial, path, ec);
    return !ec;
}

int probe() {
    line(g_name +
         ": stand-in probe for this platform, without the vendor's SDK: it reads the camera's own USB descriptors "
         "and does not operate the camera.");

    const char* outEnv = std::getenv("PROBE_OUT");
    // Exit status 2 means the environment is wrong, and 1 means the device or the output failed.
    if (!outEnv || !*outEnv) return fail(2, "PROBE_OUT is not set");
    auto vendor = hexId(std::getenv("PROBE_USB_VENDOR"));
    auto product = hexId(std::getenv("PROBE_PRODUCT"));
    if (!vendor || !product) return fail(2, "PROBE_USB_VENDOR and PROBE_PRODUCT must each be four hex digits");
    // create_directories also succeeds when the folder already exists.
    const fs::path out = fs::path(outEnv) / "probe-out";
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) return fail(1, "cannot make " + out.string() + ": " + ec.message());

    line(format("Looking for USB device %04X:%04X", *vendor, *product));
    io_service_t service = StandinFindUSBDevice(*vendor, *product);
    if (!service) return fail(1, format("no USB device %04X:%04X is attached", *vendor, *product));

    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    IOReturn kr = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                    &plugin, &score);
    // The service handle is needed only to create the plug-in, so it is released right away,
    // whatever the outcome.
    IOObjectRelease(service);
    if (kr != kIOReturnSuccess || !plugin) return fail(1, format("cannot reach the device (kr=0x%08x)", kr));

    IOUSBDeviceInterface** dev = nullptr;
    HRESULT hr = (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                           reinterpret_cast<LPVOID*>(&dev));
    // The plug-in is destroyed whatever QueryInterface answered, since only dev is used after this
    // point.
    IODestroyPlugInInterface(plugin);
    if (hr != S_OK || !dev) return fail(1, format("the device offers no USB device interface (0x%08x)", hr));

    // On every later return this releases the interface, and it also closes the device once
    // opened. open is set only after USBDeviceOpen succeeds, so a failed open is never closed.
    struct Closer {
        IOUSBDeviceInterface** dev;
        bool open = false;
        ~Closer() {
            if (open) (*dev)->USBDeviceClose(dev);
            (*dev)->Release(dev);
        }
    } closer{dev};

    line("Opening the device");
    kr = (*dev)->USBDeviceOpen(dev);
    if (kr != kIOReturnSuccess) return fail(1, format("cannot open the device (kr=0x%08x)", kr));
    closer.open = true;

    UInt16 seenVendor = 0, seenProduct = 0;
    // Checks that the opened device is the one asked for. When a call fails, its id shows as 0000
    // in the message.
    if ((*dev)->GetDeviceVendor(dev, &seenVendor) != kIOReturnSuccess ||
        (*dev)->GetDeviceProduct(dev, &seenProduct) != kIOReturnSuccess || seenVendor != *vendor ||
        seenProduct != *product)
        return fail(1, format("the device answers as %04X:%04X, not as the camera asked for", seenVendor, seenProduct));

    // 0xFF stands until GetDeviceSpeed succeeds. It is read only when speedKnown is true.
    UInt8 speed = 0xFF;
    const bool speedKnown = (*dev)->GetDeviceSpeed(dev, &speed) == kIOReturnSuccess;
    line(std::string("Device speed: ") + (speedKnown ? speedName(speed) : "not reported"));

    line("Reading the device descriptor");
    // Asks for exactly the 18 bytes of the device descriptor. A shorter reply or a wrong type
    // fails the probe.
    auto device = getDescriptor(dev, 1, 0, 0, 18, &kr);
    if (!zerafin::tools::hasDeviceDescriptor(device))
        return fail(1, format("the device descriptor could not be read (kr=0x%08x)", kr));
    const auto& d = *device;
    // bcdUSB (bytes 2-3) and bcdDevice (bytes 12-13) are little-endian, e.g. bytes 10 02 give
    // 0x0210. Bytes 14-16 are string indexes, with 0 meaning none, and byte 17 is the
    // configuration count.
    const unsigned bcdUsb = d[2] | (d[3] << 8), bcdDevice = d[12] | (d[13] << 8);
    const UInt8 iManufacturer = d[14], iProduct = d[15], iSerial = d[16], configurations = d[17];
    // The 8 mA unit applies only when the device claims USB 3 and really runs at SuperSpeed or
    // faster. A USB 3 device held to high speed keeps 2 mA.
    const bool superSpeed = bcdUsb >= 0x0300 && speedKnown && speed >= kUSBDeviceSpeedSuper;
    // From USB 3 on, the control endpoint's packet size is given as a power of two.
    const unsigned controlPacket = (bcdUsb >= 0x0300 && d[7] < 16) ? (1u << d[7]) : d[7];

    Json configs = Json::array();
    std::vector<std::string> configDump;
    // Each configuration index is read twice: first the 9-byte header to learn wTotalLength, then
    // the whole block.
    for (UInt8 i = 0; i < configurations; ++i) {
        line(format("Reading configuration %u of %u", i + 1, configurations));
        auto head = getDescriptor(dev, 2, i, 0, 9, &kr);
        if (!head || head->size() < 9 || (*head)[1] != 2)
            return fail(1, format("configuration %u could not be read (kr=0x%08x)", i + 1, kr));
        // wTotalLength covers the header and every descriptor after it, e.g. bytes 20 00 give 32.
        const UInt16 total = static_cast<UInt16>((*head)[2] | ((*head)[3] << 8));
        auto whole = getDescriptor(dev, 2, i, 0, total, &kr);
        // A short read fails the probe, so describeConfiguration always gets the full block the
        // header announced.
        if (!whole || whole->size() != total)
            return fail(1, format("configuration %u could not be read whole (kr=0x%08x)", i + 1, kr));
        configs.push_back(describeConfiguration(*whole, superSpeed, configDump));
    }

    // String descriptors are read only for the maker and the product; the
    // serial number is left out of everything this probe writes.
    auto readString = [&](UInt8 index, const char* what) -> Json {
        // An index of 0 means the device has no such string, so no request is made.
        if (index == 0) {
            line(format("The device has no %s string", what));
            return nullptr;
        }
        line(format("Reading the %s string", what));
        // Asks for US English (0x0409) at 255 bytes, the largest length a descriptor can have. kr
        // is shared with probe, so the message below shows this request's code.
        auto s = getDescriptor(dev, 3, index, 0x0409, 255, &kr);
        // A failed request and a reply that is not a string descriptor both end as JSON null.
        auto text = s ? utf8FromStringDescriptor(*s) : std::nullopt;
        if (!text) {
            line(format("The %s string is not available (kr=0x%08x)", what, kr));
            return nullptr;
        }
        return *text;
    };
    Json maker = readString(iManufacturer, "maker");
    Json productName = readString(iProduct, "product");

    Json findings;
    findings["stand_in"] = true;
    findings["note"] =
        "Stand-in probe without the vendor's SDK: only the camera's standard USB descriptors were read. "
        "Strings are the ones the system read from the device; the serial number is left out.";
    findings["probe"] = g_name;
    // This is empty when PROBE_VENDOR is unset, while probe_name is left out entirely when
    // PROBE_NAME is unset.
    findings["vendor_tag"] = std::getenv("PROBE_VENDOR") ? std::getenv("PROBE_VENDOR") : "";
    if (const char* name = std::getenv("PROBE_NAME")) findings["probe_name"] = name;
    findings["vendor"] = zerafin::tools::hex4(*vendor);
    findings["product"] = zerafin::tools::hex4(*product);
    findings["maker_string"] = maker;
    findings["product_string"] = productName;
    // Only whether the device has a serial-number index is recorded. The string itself is never
    // requested.
    findings["serial_number"] = iSerial ? "present, not read" : "none";
    findings["speed"] = speedKnown ? Json(speedName(speed)) : Json(nullptr);
    // Printing the BCD with %x shows its digits as written, e.g. 0x0320 gives "3.20".
    findings["usb_version"] = format("%x.%02x", bcdUsb >> 8, bcdUsb & 0xFF);
    findings["device_release"] = format("%x.%02x", bcdDevice >> 8, bcdDevice & 0xFF);
    findings["device_class"] = format("%02X/%02X/%02X", d[4], d[5], d[6]);
    findings["control_max_packet"] = controlPacket;
    findings["device_descriptor_hex"] = hex(d);
    findings["configurations"] = std::move(configs);

    const fs::path file = out / "capabilities.json";
    // The file is written before the summary, so "Done" appears only once it exists. The replace
    // handler keeps dump from throwing on device strings that are not UTF-8.
    if (!writeFile(file, findings.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"))
        return fail(1, "cannot write " + file.string() + ": " + std::strerror(errno));

    line("==== Camera capabilities (USB descriptors; stand-in probe, no vendor SDK) ====");
    line(format("Device %04X:%04X, USB %x.%02x, release %x.%02x, class %02X/%02X/%02X", *vendor, *product,
                bcdUsb >> 8, bcdUsb & 0xFF, bcdDevice >> 8, bcdDevice & 0xFF, d[4], d[5], d[6]));
    line("Maker: " + (maker.is_string() ? maker.get<std::string>() : std::string("(not available)")));
    line("Product: " + (productName.is_string() ? productName.get<std::string>() : std::string("(not available)")));
    line(std::string("Serial number: ") + (iSerial ? "present, not read" : "none"));
    line(std::string("Speed: ") + (speedKnown ? speedName(speed) : "not reported"));
    line(format("Control endpoint: max packet %u bytes", controlPacket));
    // These lines were gathered while reading and are printed only now, under the summary heading.
    for (const auto& l : configDump) line(l);
    line("Done. Findings written to probe-out/capabilities.json");
    return 0;
}

}  // namespace

int main(int, char** argv) {
    // Lines go out as they are made, so the launcher can stream them.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Only the last part of argv[0] is kept, e.g. "/opt/tools/qhy_probe" gives "qhy_probe".
    if (argv && argv[0]) g_name = fs::path(argv[0]).filename().string();
    int status = probe();
    // Flushed before returning so the last lines reach the launcher.
    std::fflush(stdout);
    return status;
}

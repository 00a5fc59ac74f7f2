// The stand-in IOKit of this platform's vendor probes (see iokit_standin.h).
//
// A device object answers standard GET_DESCRIPTOR requests from the
// descriptors that the system read from the device when it was attached.
// Every other request is refused: nothing is sent to the device. The
// serial number is never read and its string is never served.

#include "iokit_standin.h"
#include "usb_sysfs.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using zerafin::tools::UsbDevice;

// These sizes and offsets pin the tables to the layout callers index into; a mismatch would put a
// caller's slot on the wrong function, so the build fails instead.
static_assert(sizeof(IOCFPlugInInterface) == 64, "plug-in table layout");
static_assert(sizeof(IOUSBDeviceInterface) == 232, "device table layout");
static_assert(offsetof(IOUSBDeviceInterface, DeviceRequest) == 208, "device table layout");
static_assert(offsetof(IOUSBDevRequest, pData) == 8 && offsetof(IOUSBDevRequest, wLenDone) == 16,
              "request record layout");

// ---- UUIDs ----

constexpr std::uint32_t kUuidMagic = 0x55554944;  // tells our UUID objects from stray pointers

// Every UUID handed out here is one of these; magic marks it, and constant says it is interned and
// must never be freed.
struct UuidObject {
    std::uint32_t magic;
    bool constant;
    CFUUIDBytes bytes;
};

bool sameBytes(const CFUUIDBytes& a, const CFUUIDBytes& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A pointer whose first word is not the marker counts as no UUID, so the lookups below give zero
// bytes or false for it; null gives null.
const UuidObject* asUuid(CFTypeRef ref) {
    auto* u = static_cast<const UuidObject*>(ref);
    return (u && u->magic == kUuidMagic) ? u : nullptr;
}

std::mutex g_constantsLock;
// Allocated once and never freed, so interned constants stay valid for the whole process, through
// static destruction too.
std::vector<UuidObject*>& constants() {
    static auto* list = new std::vector<UuidObject*>;  // lives as long as the process
    return *list;
}

// Refs that are not UUIDs give all-zero bytes.
CFUUIDBytes bytesOf(CFUUIDRef ref) {
    const UuidObject* u = asUuid(ref);
    return u ? u->bytes : CFUUIDBytes{};
}

// Both sides must be UUID objects; equality is by bytes, so an interned constant and a created
// copy with the same bytes match.
bool isUuid(CFUUIDRef ref, CFUUIDRef expected) {
    const UuidObject* u = asUuid(ref);
    const UuidObject* e = asUuid(expected);
    return u && e && sameBytes(u->bytes, e->bytes);
}

// ---- Devices as the system lists them ----

struct DeviceSnapshot {
    UsbDevice device;
};

std::mutex g_servicesLock;
// Service handles are 1-based indices into this list: handle n is entry n-1, and 0 means none.
std::vector<std::shared_ptr<DeviceSnapshot>>& services() {
    static auto* list = new std::vector<std::shared_ptr<DeviceSnapshot>>;
    return *list;
}

// Returns a shared copy taken under the lock, so the snapshot stays alive for the caller even if
// the handle is released right after; out-of-range or released handles give null.
std::shared_ptr<DeviceSnapshot> serviceAt(io_service_t service) {
    std::lock_guard<std::mutex> lock(g_servicesLock);
    auto& list = services();
    if (service == 0 || service > list.size()) return nullptr;
    return list[service - 1];
}

// ---- COM-style objects ----
//
// Every object keeps its state behind its second word. libusbtap hands the
// caller a wrapper that copies the first two words, and functions it does
// not replace are called with the wrapper as their object: reading the
// state through the second word works for both.

struct ObjectState {
    // Starts at 1 for the reference newObject hands out, and is shared by every wrapper that
    // copies the state pointer.
    std::atomic<ULONG> refs{1};
    // Shared with the service list and with other objects, so the device data outlives whichever
    // of them is released first.
    std::shared_ptr<DeviceSnapshot> snapshot;
    // Set by open and cleared by close; close refuses when it is not set.
    bool open = false;
};

// The table pointer comes first, so an Object* is also a pointer to a pointer to the function
// table, the shape callers receive as an interface.
struct Object {
    const void* table;
    ObjectState* state;
};

ObjectState* stateOf(void* self) { return self ? static_cast<Object*>(self)->state : nullptr; }

// Null gives 0 and changes nothing.
ULONG addRef(void* self) {
    ObjectState* s = stateOf(self);
    return s ? ++s->refs : 0;
}

// When the count reaches 0 the state and the object are deleted, and the state's share of the
// snapshot goes with them.
ULONG release(void* self) {
    ObjectState* s = stateOf(self);
    if (!s) return 0;
    ULONG left = --s->refs;
    if (left == 0) {
        delete s;
        delete static_cast<Object*>(self);
    }
    return left;
}

// Allocation failure returns null without throwing; if the object cannot be made, the state is
// freed.
Object* newObject(const void* table, std::shared_ptr<DeviceSnapshot> snapshot) {
    auto* state = new (std::nothrow) ObjectState;
    if (!state) return nullptr;
    state->snapshot = std::move(snapshot);
    auto* object = new (std::nothrow) Object{table, state};
    if (!object) delete state;
    return object;
}

extern const IOUSBDeviceInterface g_deviceTable;

// Compares the raw bytes of the requested id with the known UUID's bytes.
bool isIid(REFIID iid, CFUUIDRef known) { return sameBytes(iid, bytesOf(known)); }

// Answers to IUnknown and the device interface by returning itself with one more reference;
// anything else gets null and E_NOINTERFACE.
HRESULT deviceQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    if (!ppv) return E_NOINTERFACE;
    if (isIid(iid, IUnknownUUID) || isIid(iid, kIOUSBDeviceInterfaceID)) {
        addRef(self);
        *ppv = self;
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The plug-in returns itself for IUnknown and its own interface, but for the device interface it
// builds a new device object sharing its snapshot, and the caller owns that object's one
// reference.
HRESULT pluginQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    if (!ppv) return E_NOINTERFACE;
    if (isIid(iid, IUnknownUUID) || isIid(iid, kIOCFPlugInInterfaceID)) {
        addRef(self);
        *ppv = self;
        return S_OK;
    }
    ObjectState* s = stateOf(self);
    if (s && isIid(iid, kIOUSBDeviceInterfaceID)) {
        Object* device = newObject(&g_deviceTable, s->snapshot);
        *ppv = device;
        return device ? S_OK : E_NOINTERFACE;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Slots in order: reserved, QueryInterface, AddRef, Release, version 1, revision 0, and no Probe,
// Start or Stop.
const IOCFPlugInInterface g_pluginTable = {
    nullptr, pluginQueryInterface, addRef, release, 1, 0, nullptr, nullptr, nullptr,
};

// Null unless the snapshot holds descriptors that begin with a device descriptor; the byte readers
// below rely on that.
const std::vector<std::uint8_t>* descriptorsOf(void* self) {
    ObjectState* s = stateOf(self);
    if (!s || !s->snapshot || !zerafin::tools::hasDeviceDescriptor(s->snapshot->device.descriptors)) return nullptr;
    return &*s->snapshot->device.descriptors;
}

// Opening again just keeps the flag set.
IOReturn deviceOpen(void* self) {
    ObjectState* s = stateOf(self);
    if (!s) return kIOReturnBadArgument;
    s->open = true;
    return kIOReturnSuccess;
}

IOReturn deviceClose(void* self) {
    ObjectState* s = stateOf(self);
    if (!s) return kIOReturnBadArgument;
    if (!s->open) return kIOReturnNotOpen;
    s->open = false;
    return kIOReturnSuccess;
}

// Reads one field of the standard 18-byte device descriptor at offset at.
IOReturn descriptorByte(void* self, std::size_t at, UInt8* out) {
    const auto* d = descriptorsOf(self);
    if (!out) return kIOReturnBadArgument;
    if (!d) return kIOReturnNoDevice;
    *out = (*d)[at];
    return kIOReturnSuccess;
}

// Little-endian: bytes 0x00 then 0x02 at the offset give 0x0200.
IOReturn descriptorWord(void* self, std::size_t at, UInt16* out) {
    const auto* d = descriptorsOf(self);
    if (!out) return kIOReturnBadArgument;
    if (!d) return kIOReturnNoDevice;
    *out = static_cast<UInt16>((*d)[at] | ((*d)[at + 1] << 8));
    return kIOReturnSuccess;
}

// Offsets in the standard device descriptor: 4 class, 5 subclass, 6 protocol, 12 release number
// (two bytes), 17 number of configurations.
IOReturn getClass(void* self, UInt8* v) { return descriptorByte(self, 4, v); }
IOReturn getSubClass(void* self, UInt8* v) { return descriptorByte(self, 5, v); }
IOReturn getProtocol(void* self, UInt8* v) { return descriptorByte(self, 6, v); }
IOReturn getReleaseNumber(void* self, UInt16* v) { return descriptorWord(self, 12, v); }
IOReturn getNumberOfConfigurations(void* self, UInt8* v) { return descriptorByte(self, 17, v); }

// Vendor and product come from the device listing, not from the descriptors, so they answer even
// when no descriptors are held.
IOReturn getVendor(void* self, UInt16* v) {
    ObjectState* s = stateOf(self);
    if (!s || !s->snapshot || !v) return kIOReturnBadArgument;
    *v = s->snapshot->device.vendor;
    return kIOReturnSuccess;
}

IOReturn getProduct(void* self, UInt16* v) {
    ObjectState* s = stateOf(self);
    if (!s || !s->snapshot || !v) return kIOReturnBadArgument;
    *v = s->snapshot->device.product;
    return kIOReturnSuccess;
}

IOReturn getSpeed(void* self, UInt8* v) {
    ObjectState* s = stateOf(self);
    if (!s || !s->snapshot || !v) return kIOReturnBadArgument;
    // The listing's speed text is matched exactly against the entries below: "480" gives
    // kUSBDeviceSpeedHigh, while any other spelling or a missing speed gives kIOReturnUnsupported.
    const auto& speed = s->snapshot->device.speed;
    if (!speed) return kIOReturnUnsupported;
    static const struct {
        const char* text;
        UInt8 value;
    } names[] = {{"1.5", kUSBDeviceSpeedLow},      {"12", kUSBDeviceSpeedFull},
                 {"480", kUSBDeviceSpeedHigh},     {"5000", kUSBDeviceSpeedSuper},
                 {"10000", kUSBDeviceSpeedSuperPlus}, {"20000", kUSBDeviceSpeedSuperPlusBy2}};
    for (const auto& n : names) {
        if (*speed == n.text) {
            *v = n.value;
            return kIOReturnSuccess;
        }
    }
    return kIOReturnUnsupported;
}

// The configuration descriptor block `index` (with everything up to its
// total length), or an empty range.
std::pair<std::size_t, std::size_t> configurationBlock(const std::vector<std::uint8_t>& d, unsigned index) {
    // The first configuration starts right after the device descriptor, whose length is its first
    // byte; each block must be a configuration descriptor (type 2, at least 9 bytes) whose total
    // length fits in the data.
    std::size_t at = d[0];
    for (unsigned i = 0; at + 4 <= d.size(); ++i) {
        if (d[at] < 9 || d[at + 1] != 2) return {0, 0};
        // wTotalLength, little-endian, covers the configuration with its interfaces and endpoints,
        // so stepping by it reaches the next one. Example: an 18-byte device descriptor and a
        // first total of 32 put configuration 1 at offset 50.
        std::size_t total = d[at + 2] | (d[at + 3] << 8);
        if (total < 9 || at + total > d.size()) return {0, 0};
        if (i == index) return {at, total};
        at += total;
    }
    // An index past the last configuration, or malformed data on the way, gives the empty range
    // (0, 0).
    return {0, 0};
}

// A string descriptor (UTF-16LE) for text the system read from the device.
std::vector<std::uint8_t> stringDescriptor(const std::string& utf8) {
    // The length byte is filled in at the end; 3 is the string descriptor type.
    std::vector<std::uint8_t> out{0, 3};
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        std::size_t n;
        // Decodes UTF-8 by its lead byte: the top bits pick a sequence length of 1 to 4, and a
        // byte that starts no sequence becomes U+FFFD alone.
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
        else { cp = 0xFFFD; n = 1; }
        // A sequence cut off by the end of the text becomes one U+FFFD and consumes the rest;
        // continuation bytes contribute only their low six bits.
        if (i + n > utf8.size()) { cp = 0xFFFD; n = utf8.size() - i; }
        else for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        // A descriptor's length fits in one byte: stop before a character that does not fit.
        if (out.size() + (cp >= 0x10000 ? 4 : 2) > 254) break;
        auto push = [&](std::uint32_t unit) {
            out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        };
        // Above the basic plane the code point is split into a surrogate pair: U+1F600 becomes
        // 0xD83D then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            push(0xD800 + (cp >> 10));
            push(0xDC00 + (cp & 0x3FF));
        } else {
            push(cp);
        }
    }
    // Example: "Aé" gives 6, 3, 0x41, 0, 0xE9, 0.
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

IOReturn deviceRequest(void* self, IOUSBDevRequest* req) {
    ObjectState* s = stateOf(self);
    if (!s || !s->snapshot || !req) return kIOReturnBadArgument;
    // Cleared first, so every failure below reports no bytes transferred.
    req->wLenDone = 0;
    const auto* d = descriptorsOf(self);
    if (!d) return kIOReturnNoDevice;
    // Only standard GET_DESCRIPTOR requests to the device are answered.
    if (req->bmRequestType != 0x80 || req->bRequest != 6) return kIOReturnUnsupported;
    // wValue holds the descriptor type in its high byte and the index in its low byte.
    const unsigned type = req->wValue >> 8;
    const unsigned index = req->wValue & 0xFF;
    std::vector<std::uint8_t> answer;
    // The device descriptor is the first 18 bytes held.
    if (type == 1 && index == 0) {
        answer.assign(d->begin(), d->begin() + 18);
    } else if (type == 2) {
        auto [at, total] = configurationBlock(*d, index);
        // A missing configuration stalls the pipe, as a device does for an index it lacks.
        if (total == 0) return kIOUSBPipeStalled;
        answer.assign(d->begin() + static_cast<std::ptrdiff_t>(at), d->begin() + static_cast<std::ptrdiff_t>(at + total));
    } else if (type == 3 && index != 0) {
        // Offsets 14, 15 and 16 of the device descriptor hold the string indexes of the
        // manufacturer, the product and the serial number.
        const UInt8 iManufacturer = (*d)[14], iProduct = (*d)[15], iSerial = (*d)[16];
        const auto& dev = s->snapshot->device;
        // Checked first, so an index shared with the serial number is refused even if it also
        // names the manufacturer or product; index 0 never reaches this branch.
        if (index == iSerial) return kIOReturnNotPermitted;  // never served
        const std::optional<std::string>* text = nullptr;
        if (index == iManufacturer) text = &dev.manufacturer;
        else if (index == iProduct) text = &dev.productName;
        if (!text || !*text) return kIOUSBPipeStalled;  // the system holds no copy of it
        answer = stringDescriptor(**text);
    } else {
        // Other descriptors (the language list among them) are not held by the system.
        return kIOUSBPipeStalled;
    }
    // Copies at most wLength bytes, so a caller asking for the first 9 bytes of a 32-byte
    // configuration gets 9; wLenDone tells how many.
    std::size_t n = answer.size() < req->wLength ? answer.size() : req->wLength;
    if (n > 0) {
        // pData is needed only when something is copied, so a zero-length request succeeds without
        // a buffer.
        if (!req->pData) return kIOReturnBadArgument;
        std::memcpy(req->pData, answer.data(), n);
    }
    req->wLenDone = static_cast<UInt32>(n);
    return kIOReturnSuccess;
}

// Slots follow the layout pinned at the top: null entries have no function, and deviceRequest sits
// at offset 208.
const IOUSBDeviceInterface g_deviceTable = {
    nullptr, deviceQueryInterface, addRef, release,
    nullptr, nullptr, nullptr, nullptr,
    deviceOpen, deviceClose, getClass, getSubClass, getProtocol, getVendor, getProduct, getReleaseNumber,
    nullptr, nullptr, getSpeed, getNumberOfConfigurations,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    deviceRequest, nullptr, nullptr,
};

}  // namespace

extern "C" {

// Interns by bytes: the same sixteen bytes always return the same object, marked constant so
// CFRelease leaves it alone. The allocator is ignored.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
    const CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    std::lock_guard<std::mutex> lock(g_constantsLock);
    for (UuidObject* u : constants())
        if (sameBytes(u->bytes, bytes)) return reinterpret_cast<CFUUIDRef>(u);
    auto* u = new UuidObject{kUuidMagic, true, bytes};
    constants().push_back(u);
    return reinterpret_cast<CFUUIDRef>(u);
}

// Each call makes a new non-constant object, which CFRelease frees; allocation failure returns
// null.
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
    return reinterpret_cast<CFUUIDRef>(new (std::nothrow) UuidObject{kUuidMagic, false, bytes});
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return bytesOf(uuid); }

// Identical pointers are equal whatever they point to; otherwise only two UUID objects with the
// same bytes compare equal.
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    if (cf1 == cf2) return 1;
    const UuidObject* a = asUuid(cf1);
    const UuidObject* b = asUuid(cf2);
    return (a && b && sameBytes(a->bytes, b->bytes)) ? 1 : 0;
}

// Frees only created UUIDs; constants and anything that is not a UUID object are left alone.
void CFRelease(CFTypeRef cf) {
    const UuidObject* u = asUuid(cf);
    if (u && !u->constant) delete u;
}

// Lists the devices afresh on each call and takes the first with this vendor and product; each
// call adds a new snapshot and handle, even for a device already found. With no match it returns
// 0.
io_service_t StandinFindUSBDevice(UInt16 vendor, UInt16 product) {
    std::string error;
    auto devices = zerafin::tools::listUsbDevices(zerafin::tools::usbDevicesRoot(), error);
    for (auto& d : devices) {
        if (d.vendor != vendor || d.product != product) continue;
        auto snapshot = std::make_shared<DeviceSnapshot>();
        snapshot->device = std::move(d);
        std::lock_guard<std::mutex> lock(g_servicesLock);
        services().push_back(std::move(snapshot));
        // The handle is the new list size, the 1-based index of the snapshot just added.
        return static_cast<io_service_t>(services().size());
    }
    return 0;
}

kern_return_t IOObjectRelease(io_object_t object) {
    std::lock_guard<std::mutex> lock(g_servicesLock);
    auto& list = services();
    // The slot is emptied rather than erased, so later handles keep their indices and no handle is
    // reused; a second release of the same handle is refused.
    if (object == 0 || object > list.size() || !list[object - 1]) return kIOReturnBadArgument;
    list[object - 1].reset();  // open objects keep their own share of the snapshot
    return kIOReturnSuccess;
}

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore) {
    if (!theInterface) return kIOReturnBadArgument;
    *theInterface = nullptr;
    auto snapshot = serviceAt(service);
    if (!snapshot) return kIOReturnBadArgument;
    // Only the USB device user-client type with the plug-in interface is served.
    if (!isUuid(pluginType, kIOUSBDeviceUserClientTypeID) || !isUuid(interfaceType, kIOCFPlugInInterfaceID))
        return kIOReturnUnsupported;
    Object* plugin = newObject(&g_pluginTable, std::move(snapshot));
    if (!plugin) return kIOReturnError;
    if (theScore) *theScore = 0;
    *theInterface = reinterpret_cast<IOCFPlugInInterface**>(plugin);
    return kIOReturnSuccess;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface) {
    if (!interface || !*interface) return kIOReturnBadArgument;
    (*interface)->Release(interface);
    return kIOReturnSuccess;
}

}  // extern "C"

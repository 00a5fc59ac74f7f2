/*
 * The stand-in IOKit of this platform's vendor probes: the few IOKit and
 * CoreFoundation calls a probe makes to reach a USB device, declared with the
 * plug-in layout that libusbtap wraps (objects whose first word points at a
 * function table of 8-byte slots, each function taking the object first; the
 * first four slots are a reserved word, QueryInterface, AddRef and Release).
 *
 * The library behind it (libiokit_standin) serves the descriptors the system
 * already holds for each device (/sys/bus/usb/devices on Linux). It sends
 * nothing to the device and never reads its serial number.
 */
#ifndef ZERAFIN_IOKIT_STANDIN_H
#define ZERAFIN_IOKIT_STANDIN_H

#include "iokit_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the probes need beyond what libusbtap declares. */
typedef unsigned int io_object_t;

#define kIOReturnNoDevice ((IOReturn)0xE00002C0)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#define kIOReturnNotPermitted ((IOReturn)0xE00002E2)
#define kIOReturnNotOpen ((IOReturn)0xE00002CD)
#define kIOUSBPipeStalled ((IOReturn)0xE000404F)
#define S_OK ((HRESULT)0)

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

#define kIOUSBDeviceUserClientTypeID                                                                        \
    CFUUIDGetConstantUUIDWithBytes(0, 0x9d, 0xc7, 0xb7, 0x80, 0x9e, 0xc0, 0x11, 0xd4, 0xa5, 0x4f, 0x00, 0x0a, \
                                   0x27, 0x05, 0x28, 0x61)
#define kIOCFPlugInInterfaceID                                                                              \
    CFUUIDGetConstantUUIDWithBytes(0, 0xc2, 0x44, 0xe8, 0x58, 0x10, 0x9c, 0x11, 0xd4, 0x91, 0xd4, 0x00, 0x50, \
                                   0xe4, 0xc6, 0x42, 0x6f)
#define kIOUSBDeviceInterfaceID                                                                             \
    CFUUIDGetConstantUUIDWithBytes(0, 0x5c, 0x81, 0x87, 0xd0, 0x9e, 0xf3, 0x11, 0xd4, 0x8b, 0x45, 0x00, 0x0a, \
                                   0x27, 0x05, 0x28, 0x61)
#define IUnknownUUID                                                                                        \
    CFUUIDGetConstantUUIDWithBytes(0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, \
                                   0x00, 0x00, 0x00, 0x46)

/* USB speeds as GetDeviceSpeed reports them. */
enum { kUSBDeviceSpeedLow = 0, kUSBDeviceSpeedFull, kUSBDeviceSpeedHigh, kUSBDeviceSpeedSuper,
       kUSBDeviceSpeedSuperPlus, kUSBDeviceSpeedSuperPlusBy2 };

/* The plug-in object's table (64 bytes). */
typedef struct IOCFPlugInInterfaceStruct {
    void *_reserved;
    HRESULT (*QueryInterface)(void *self, REFIID iid, LPVOID *ppv);
    ULONG (*AddRef)(void *self);
    ULONG (*Release)(void *self);
    UInt16 version;
    UInt16 revision;
    IOReturn (*Probe)(void *self, const void *propertyTable, io_service_t service, SInt32 *order);
    IOReturn (*Start)(void *self, const void *propertyTable, io_service_t service);
    IOReturn (*Stop)(void *self);
} IOCFPlugInInterface;

/* The USB device interface's table, first revision (232 bytes). Members this
 * stand-in does not serve are left empty. */
typedef struct IOUSBDeviceStruct {
    void *_reserved;
    HRESULT (*QueryInterface)(void *self, REFIID iid, LPVOID *ppv);
    ULONG (*AddRef)(void *self);
    ULONG (*Release)(void *self);
    void *CreateDeviceAsyncEventSource;
    void *GetDeviceAsyncEventSource;
    void *CreateDeviceAsyncPort;
    void *GetDeviceAsyncPort;
    IOReturn (*USBDeviceOpen)(void *self);
    IOReturn (*USBDeviceClose)(void *self);
    IOReturn (*GetDeviceClass)(void *self, UInt8 *devClass);
    IOReturn (*GetDeviceSubClass)(void *self, UInt8 *devSubClass);
    IOReturn (*GetDeviceProtocol)(void *self, UInt8 *devProtocol);
    IOReturn (*GetDeviceVendor)(void *self, UInt16 *devVendor);
    IOReturn (*GetDeviceProduct)(void *self, UInt16 *devProduct);
    IOReturn (*GetDeviceReleaseNumber)(void *self, UInt16 *devRelNum);
    void *GetDeviceAddress;
    void *GetDeviceBusPowerAvailable;
    IOReturn (*GetDeviceSpeed)(void *self, UInt8 *devSpeed);
    IOReturn (*GetNumberOfConfigurations)(void *self, UInt8 *numConfig);
    void *GetLocationID;
    void *GetConfigurationDescriptorPtr;
    void *GetConfiguration;
    void *SetConfiguration;
    void *GetBusFrameNumber;
    void *ResetDevice;
    IOReturn (*DeviceRequest)(void *self, IOUSBDevRequest *req);
    void *DeviceRequestAsync;
    void *CreateInterfaceIterator;
} IOUSBDeviceInterface;

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface);
kern_return_t IOObjectRelease(io_object_t object);

/* In place of IOKit's matching: the first USB device with these ids that
 * the system lists, or 0. */
io_service_t StandinFindUSBDevice(UInt16 vendor, UInt16 product);

#ifdef __cplusplus
}
#endif

#endif

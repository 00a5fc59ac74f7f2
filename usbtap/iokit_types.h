/*
 * The small part of IOKit and CoreFoundation that libusbtap talks to, declared
 * here from the calling conventions the library relies on: COM-style objects
 * whose first word points at a function table of 8-byte slots, every function
 * taking the object as its first argument, the first four slots being a
 * reserved word, QueryInterface, AddRef and Release.
 *
 * On macOS these declarations must stay call-compatible with the system's;
 * on Linux a test library provides the same symbols.
 */
#ifndef USBTAP_IOKIT_TYPES_H
#define USBTAP_IOKIT_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef uint64_t UInt64;
typedef int32_t SInt32;
typedef unsigned char Boolean;

typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void *LPVOID;
typedef unsigned int io_service_t;

#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnAborted ((IOReturn)0xE00002EB)
#define E_NOINTERFACE ((HRESULT)0x80000004)

/* CoreFoundation objects are opaque references. */
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFUUID *CFUUIDRef;

/* A UUID as 16 bytes in text order; passed by value as an interface id. */
typedef struct {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;
typedef CFUUIDBytes REFIID;

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1,
                                         UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12,
                                         UInt8 byte13, UInt8 byte14, UInt8 byte15);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
void CFRelease(CFTypeRef cf);

/* One slot of a COM-style function table: a generic function pointer,
 * cast to the member's real type before it is called. */
typedef void (*usb_slot)(void);
#define USB_SLOT_BYTES 8
#define USB_SLOT_INDEX(byte_position) ((byte_position) / USB_SLOT_BYTES)

/* Every object: its first word points at its table. */
typedef struct IOCFPlugInInterfaceStruct IOCFPlugInInterface;

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface ***theInterface,
                                                SInt32 *theScore);

/* Completion of an asynchronous request: refcon, result code, and one
 * pointer-sized argument (the byte count for USB transfers). */
typedef void (*IOAsyncCallback1)(void *refcon, IOReturn result, void *arg0);

/* A USB control request record; bit 7 of bmRequestType set means IN. */
typedef struct {
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    UInt16 wLength;
    void *pData;
    UInt32 wLenDone;
} IOUSBDevRequest;

/* The same record with two time-outs behind the common fields. */
typedef struct {
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    UInt16 wLength;
    void *pData;
    UInt32 wLenDone;
    UInt32 noDataTimeout;
    UInt32 completionTimeout;
} IOUSBDevRequestTO;

/* Member types of the tables, each taking the object first. */
typedef HRESULT (*usb_query_interface_fn)(void *self, REFIID iid, LPVOID *ppv);
typedef ULONG (*usb_refcount_fn)(void *self);
typedef IOReturn (*usb_plain_fn)(void *self);
typedef IOReturn (*usb_get_u16_fn)(void *self, UInt16 *value);
typedef IOReturn (*usb_get_u8_fn)(void *self, UInt8 *value);
typedef IOReturn (*usb_set_u8_fn)(void *self, UInt8 value);
typedef IOReturn (*usb_set_u32_fn)(void *self, UInt32 value);
typedef IOReturn (*usb_device_request_fn)(void *self, IOUSBDevRequest *req);
typedef IOReturn (*usb_device_request_async_fn)(void *self, IOUSBDevRequest *req,
                                               IOAsyncCallback1 callback, void *refcon);
typedef IOReturn (*usb_device_request_to_fn)(void *self, IOUSBDevRequestTO *req);
typedef IOReturn (*usb_device_request_async_to_fn)(void *self, IOUSBDevRequestTO *req,
                                                  IOAsyncCallback1 callback, void *refcon);
typedef IOReturn (*usb_control_request_fn)(void *self, UInt8 pipeRef, IOUSBDevRequest *req);
typedef IOReturn (*usb_control_request_async_fn)(void *self, UInt8 pipeRef,
                                                IOUSBDevRequest *req,
                                                IOAsyncCallback1 callback, void *refcon);
typedef IOReturn (*usb_control_request_to_fn)(void *self, UInt8 pipeRef, IOUSBDevRequestTO *req);
typedef IOReturn (*usb_control_request_async_to_fn)(void *self, UInt8 pipeRef,
                                                   IOUSBDevRequestTO *req,
                                                   IOAsyncCallback1 callback, void *refcon);
typedef IOReturn (*usb_pipe_fn)(void *self, UInt8 pipeRef);
typedef IOReturn (*usb_get_pipe_properties_fn)(void *self, UInt8 pipeRef, UInt8 *direction,
                                              UInt8 *number, UInt8 *transferType,
                                              UInt16 *maxPacketSize, UInt8 *interval);
typedef IOReturn (*usb_read_pipe_fn)(void *self, UInt8 pipeRef, void *buf, UInt32 *size);
typedef IOReturn (*usb_write_pipe_fn)(void *self, UInt8 pipeRef, void *buf, UInt32 size);
typedef IOReturn (*usb_pipe_async_fn)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                                     IOAsyncCallback1 callback, void *refcon);
typedef IOReturn (*usb_read_pipe_to_fn)(void *self, UInt8 pipeRef, void *buf, UInt32 *size,
                                       UInt32 noDataTimeout, UInt32 completionTimeout);
typedef IOReturn (*usb_write_pipe_to_fn)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                                        UInt32 noDataTimeout, UInt32 completionTimeout);
typedef IOReturn (*usb_pipe_async_to_fn)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                                        UInt32 noDataTimeout, UInt32 completionTimeout,
                                        IOAsyncCallback1 callback, void *refcon);

/* Byte positions of the members in the tables. */
enum {
    USB_QUERY_INTERFACE = 8,
    USB_ADD_REF = 16,
    USB_RELEASE = 24,

    USB_DEVICE_OPEN = 64,
    USB_DEVICE_CLOSE = 72,
    USB_GET_DEVICE_VENDOR = 104,
    USB_GET_DEVICE_PRODUCT = 112,
    USB_GET_DEVICE_SPEED = 144,
    USB_SET_CONFIGURATION = 184,
    USB_RESET_DEVICE = 200,
    USB_DEVICE_REQUEST = 208,
    USB_DEVICE_REQUEST_ASYNC = 216,
    USB_DEVICE_OPEN_SEIZE = 232,
    USB_DEVICE_REQUEST_TO = 240,
    USB_DEVICE_REQUEST_ASYNC_TO = 248,
    USB_DEVICE_REENUMERATE = 296,

    USB_INTERFACE_OPEN = 64,
    USB_INTERFACE_CLOSE = 72,
    USB_GET_INTERFACE_NUMBER = 136,
    USB_CONTROL_REQUEST = 192,
    USB_CONTROL_REQUEST_ASYNC = 200,
    USB_GET_PIPE_PROPERTIES = 208,
    USB_ABORT_PIPE = 224,
    USB_CLEAR_PIPE_STALL = 240,
    USB_READ_PIPE = 248,
    USB_WRITE_PIPE = 256,
    USB_READ_PIPE_ASYNC = 264,
    USB_WRITE_PIPE_ASYNC = 272,
    USB_CONTROL_REQUEST_TO = 296,
    USB_CONTROL_REQUEST_ASYNC_TO = 304,
    USB_READ_PIPE_TO = 312,
    USB_WRITE_PIPE_TO = 320,
    USB_READ_PIPE_ASYNC_TO = 328,
    USB_WRITE_PIPE_ASYNC_TO = 336,
    USB_INTERFACE_OPEN_SEIZE = 352,
    USB_CLEAR_PIPE_STALL_BOTH_ENDS = 360,

    USB_PLUGIN_TABLE_BYTES = 64,
    USB_MAX_TABLE_BYTES = 616
};

#ifdef __cplusplus
}
#endif

#endif

/*
 * A scripted stand-in for the IOKit USB user-client plug-ins and the
 * CoreFoundation UUID calls, as a shared library (libfake_iokit.so).
 *
 * A program that links it can make USB devices appear as IOKit services and
 * drive them through the ordinary calls:
 *
 *     static const fake_pipe pipes[] = {{1, 1, 1, 2, 512, 0}, {2, 0, 2, 2, 512, 0}};
 *     fake_usb_device camera = {.vendor_id = 0x03c3, .product_id = 0x120a,
 *                               .speed = 2, .pipes = pipes, .npipes = 2};
 *     io_service_t dev = fake_add_service(&camera, FAKE_DEVICE_SERVICE);
 *     io_service_t intf = fake_add_service(&camera, FAKE_INTERFACE_SERVICE);
 *     IOCFPlugInInterface **plugin;
 *     SInt32 score;
 *     IOCreatePlugInInterfaceForService(dev, fake_uuid(FAKE_DEVICE_USER_CLIENT_TYPE),
 *                                       fake_uuid(FAKE_CF_PLUGIN_INTERFACE), &plugin, &score);
 *     CFUUIDBytes iid;
 *     fake_interface_id(FAKE_KIND_DEVICE, 320, &iid);     // a 320-byte device revision
 *     void **device;
 *     ((usb_query_interface_fn)(*(usb_slot **)plugin)[1])(plugin, iid, (LPVOID *)&device);
 *
 * Objects answer QueryInterface for every known device and interface
 * revision (a new object with a function table of that revision's exact
 * size), for IUnknown (the object itself) and for any other id (a bare
 * IUnknown object). Data comes from the device's hooks when set, else from a
 * fixed pattern: IN byte i is (i & 0xff). Asynchronous completions always run
 * on another thread: either before the submitting call returns
 * (`deliver_before_return`) or when fake_deliver_completions() is called.
 *
 * Every member reaches its state through the object's second word, so it
 * also works when called with a wrapper that copies the first two words.
 */
#ifndef ZERAFIN_FAKE_IOKIT_H
#define ZERAFIN_FAKE_IOKIT_H

#include "iokit_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_DEVICE_USER_CLIENT_TYPE "9DC7B780-9EC0-11D4-A54F-000A27052861"
#define FAKE_INTERFACE_USER_CLIENT_TYPE "2D9786C6-9EF3-11D4-AD51-000A27052861"
#define FAKE_CF_PLUGIN_INTERFACE "C244E858-109C-11D4-91D4-0050E4C6426F"
#define FAKE_IUNKNOWN "00000000-0000-0000-C000-000000000046"

enum { FAKE_KIND_PLUGIN = 0, FAKE_KIND_DEVICE = 1, FAKE_KIND_INTERFACE = 2, FAKE_KIND_OTHER = 3 };
enum { FAKE_DEVICE_SERVICE = 1, FAKE_INTERFACE_SERVICE = 2 };

/* One pipe of an interface; GetPipeProperties fails for a pipe not listed. */
typedef struct {
    UInt8 pipe_ref;
    UInt8 direction; /* 1 = IN */
    UInt8 number;
    UInt8 transfer_type;
    UInt16 max_packet;
    UInt8 interval;
} fake_pipe;

typedef struct {
    UInt16 vendor_id;
    UInt16 product_id;
    UInt8 speed;
    UInt8 interface_number;
    const fake_pipe *pipes;
    int npipes;
    /* Optional hooks; each returns the bytes moved (IN) or is only told (OUT). */
    UInt32 (*bulk_in)(void *user, UInt8 pipe_ref, void *buf, UInt32 len);
    void (*bulk_out)(void *user, UInt8 pipe_ref, const void *buf, UInt32 len);
    UInt32 (*control_in)(void *user, const IOUSBDevRequest *req);
    void (*control_out)(void *user, const IOUSBDevRequest *req);
    void *user;
} fake_usb_device;

/* What the fake answers; set by the program before the calls it scripts. */
typedef struct {
    kern_return_t create_result; /* IOCreatePlugInInterfaceForService */
    int create_null;             /* succeed but store a null plug-in */
    HRESULT query_result;        /* QueryInterface */
    IOReturn result;             /* every USB member, and async submissions */
    IOReturn async_result;       /* asynchronous completions */
    UInt32 moved;                /* when not 0: at most this many bytes move per transfer */
    int deliver_before_return;   /* complete on another thread before the submit returns */
} fake_script;

fake_script *fake_iokit_script(void);

/* Registers a service for a device; the device must outlive its objects. */
io_service_t fake_add_service(const fake_usb_device *device, int kind);

/* A UUID object from its text form (never released by the fake's callers). */
CFUUIDRef fake_uuid(const char *text);
int fake_uuid_bytes(const char *text, CFUUIDBytes *out);
/* The first known id of a kind with the given table size; 0 when none. */
int fake_interface_id(int kind, unsigned table_size, CFUUIDBytes *out);

/* The next n GetPipeProperties calls wait inside it until all n have come,
 * and then return together, so that what their callers do next runs at the
 * same moment. Arm it only when n calls are sure to come. */
void fake_gather_pipe_properties(int n);

/* Runs the completions waiting so far on another thread and waits for them. */
void fake_deliver_completions(void);

/* Observations for tests. */
int fake_is_object(const void *object); /* made by the fake (so not wrapped) */
const usb_slot *fake_table_template(int kind); /* 77 slots */
unsigned long fake_pipe_property_calls(void);
long fake_live_uuids(void); /* created and not yet released */

#ifdef __cplusplus
}
#endif

#endif

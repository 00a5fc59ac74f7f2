/* A vendor SDK stand-in: a library that links the IOKit provider and opens
 * a camera's interface through it. Probes either link it, so that its
 * constructor may run before the trace library's own set-up, or load it
 * with dlopen(), so that the provider arrives after the trace library. */
#include "fake_iokit.h"

#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

static const fake_pipe k_pipes[] = {{1, 1, 1, 2, 512, 0}};
static fake_usb_device g_camera = {.vendor_id = 0x03c3, .product_id = 0x120a, .speed = 2,
                                   .pipes = k_pipes, .npipes = 1};

/* Opens the interface and reads 8 bytes from it; says what the caller saw. */
EXPORT void tap_sdk_run(const char *who)
{
    io_service_t service = fake_add_service(&g_camera, FAKE_INTERFACE_SERVICE);
    IOCFPlugInInterface **plugin = NULL;
    SInt32 score = 0;
    kern_return_t kr = IOCreatePlugInInterfaceForService(
        service, fake_uuid(FAKE_INTERFACE_USER_CLIENT_TYPE), fake_uuid(FAKE_CF_PLUGIN_INTERFACE),
        &plugin, &score);
    printf("%s: plugin kr=0x%08x null=%d wrapped=%d\n", who, (unsigned)kr, plugin == NULL,
           plugin != NULL && !fake_is_object(plugin));
    if (!plugin) {
        fflush(stdout);
        return;
    }
    CFUUIDBytes iid;
    fake_interface_id(FAKE_KIND_INTERFACE, 616, &iid);
    void *object = NULL;
    usb_query_interface_fn query =
        (usb_query_interface_fn)(*(usb_slot **)plugin)[USB_SLOT_INDEX(USB_QUERY_INTERFACE)];
    HRESULT hr = query(plugin, iid, &object);
    printf("%s: qi hr=0x%08x wrapped=%d\n", who, (unsigned)hr,
           object != NULL && !fake_is_object(object));
    if (object) {
        UInt8 buf[8];
        UInt32 size = sizeof buf;
        usb_read_pipe_fn read =
            (usb_read_pipe_fn)(*(usb_slot **)object)[USB_SLOT_INDEX(USB_READ_PIPE)];
        kr = read(object, 1, buf, &size);
        printf("%s: read kr=0x%08x size=%u\n", who, (unsigned)kr, size);
    }
    fflush(stdout);
}

__attribute__((constructor)) static void sdk_loaded(void)
{
    if (getenv("TAP_SDK_CONSTRUCTOR")) tap_sdk_run("constructor");
}

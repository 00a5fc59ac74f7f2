/* Scripted stand-in for IOKit USB plug-ins and CoreFoundation UUIDs. */
#include "fake_iokit.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Keeps each marked function exported with default visibility, so it is found in the shared object
   even when the build hides other symbols. */
#define EXPORT __attribute__((visibility("default")))
/* How many function slots fit in the largest table; every template holds this many. */
#define SLOTS (USB_MAX_TABLE_BYTES / USB_SLOT_BYTES)

/* ---- CoreFoundation UUIDs ---- */

struct __CFUUID {
    /* Tag checked by as_uuid to tell this fake's UUID objects from any other pointer. */
    unsigned magic;
    /* Nonzero for interned UUIDs, which CFRelease leaves alone. */
    int constant;
    CFUUIDBytes bytes;
};
enum { UUID_MAGIC = 0x55554944 };

static pthread_mutex_t g_fake_lock = PTHREAD_MUTEX_INITIALIZER;
/* Interned UUIDs, at most 64 distinct values, never freed. */
static struct __CFUUID *g_constants[64];
static int g_nconstants;
/* UUIDs made by CFUUIDCreateFromUUIDBytes and not yet released, read through fake_live_uuids so a
   test can check that each created UUID was released. */
static long g_live_uuids;

/* Interns by value: equal 16 bytes always give the same pointer. Once 64 distinct values are
   stored, any new value gets NULL. */
EXPORT CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1,
                                                UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                                UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                                UInt8 b14, UInt8 b15)
{
    (void)alloc;
    CFUUIDBytes bytes = {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    struct __CFUUID *found = NULL;
    pthread_mutex_lock(&g_fake_lock);
    for (int i = 0; i < g_nconstants && !found; i++)
        if (memcmp(&g_constants[i]->bytes, &bytes, sizeof bytes) == 0) found = g_constants[i];
    if (!found && g_nconstants < 64) {
        found = calloc(1, sizeof *found);
        found->magic = UUID_MAGIC;
        found->constant = 1;
        found->bytes = bytes;
        g_constants[g_nconstants++] = found;
    }
    pthread_mutex_unlock(&g_fake_lock);
    return found;
}

/* Gives a fresh, counted object on each call, even for bytes already interned, so such objects
   must be compared with CFEqual, not by pointer. */
EXPORT CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes)
{
    (void)alloc;
    struct __CFUUID *uuid = calloc(1, sizeof *uuid);
    uuid->magic = UUID_MAGIC;
    uuid->bytes = bytes;
    __atomic_add_fetch(&g_live_uuids, 1, __ATOMIC_SEQ_CST);
    return uuid;
}

/* Aborts on NULL or on any object without the UUID tag, such as a fake plug-in object, so passing
   the wrong kind of reference stops at once. */
static const struct __CFUUID *as_uuid(CFTypeRef cf)
{
    const struct __CFUUID *uuid = cf;
    if (!uuid || uuid->magic != UUID_MAGIC) {
        fprintf(stderr, "fake CoreFoundation: not a UUID object\n");
        abort();
    }
    return uuid;
}

EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    /* Compares the 16 bytes, so a created UUID equals the interned one holding the same value. */
    return memcmp(&as_uuid(cf1)->bytes, &as_uuid(cf2)->bytes, sizeof(CFUUIDBytes)) == 0;
}

EXPORT void CFRelease(CFTypeRef cf)
{
    const struct __CFUUID *uuid = as_uuid(cf);
    /* Interned UUIDs outlive every release. */
    if (uuid->constant) return;
    __atomic_sub_fetch(&g_live_uuids, 1, __ATOMIC_SEQ_CST);
    free((void *)uuid);
}

EXPORT long fake_live_uuids(void) { return __atomic_load_n(&g_live_uuids, __ATOMIC_SEQ_CST); }

/* Parses hex digits of either case into 16 bytes, skipping every dash, and returns 1 only for
   exactly 32 digits. For "AB-CD" it writes 0xAB and 0xCD, then returns 0 after seeing four digits.
   On failure, bytes already written stay in `out`. */
EXPORT int fake_uuid_bytes(const char *text, CFUUIDBytes *out)
{
    UInt8 *b = &out->byte0;
    int n = 0;
    for (const char *p = text; *p; p++) {
        if (*p == '-') continue;
        /* A 33rd digit is refused before it could be written past the sixteenth byte. */
        if (n >= 32) return 0;
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else return 0;
        /* An even-numbered digit sets the high nibble and clears the low one; the next digit fills
           the low nibble. */
        if (n % 2 == 0) b[n / 2] = (UInt8)(v << 4);
        else b[n / 2] |= (UInt8)v;
        n++;
    }
    return n == 32;
}

/* Returns the interned UUID for the text, or NULL if it is not 32 hex digits. */
EXPORT CFUUIDRef fake_uuid(const char *text)
{
    CFUUIDBytes bytes;
    if (!fake_uuid_bytes(text, &bytes)) return NULL;
    const UInt8 *b = &bytes.byte0;
    return CFUUIDGetConstantUUIDWithBytes(NULL, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                                          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

/* ---- the revisions the fake knows ---- */

static const struct {
    /* Each row links an interface id to the object kind and table byte size that
       fake_query_interface hands out for it. fake_interface_id looks it up the other way. */
    const char *id;
    int kind;
    unsigned size;
} k_revisions[] = {
    {"5C8187D0-9EF3-11D4-8B45-000A27052861", 1, 232}, {"152FC496-4891-11D5-9D52-000A27801E86", 1, 296},
    {"3C9EE1EB-2402-11B2-8E7E-000A27801E86", 1, 304}, {"C809B8D8-0884-11D7-BB96-0003933E3E3E", 1, 320},
    {"FE2FD52F-3B5A-473B-977B-AD99001EB3ED", 1, 320}, {"396104F7-943D-4893-90F1-69BD6CF5C2EB", 1, 328},
    {"01A2D0E9-42F6-4A87-8B8B-77057C8CE0CE", 1, 360}, {"812493DC-9189-4C11-B136-C610086FAE41", 1, 360},
    {"A33CF047-4B5B-48E2-B57D-0207FCEAE13B", 1, 368}, {"4AAC1B2E-24C2-476A-964D-91333534F2CC", 1, 400},
    {"56AD089D-878D-4BEA-A1F5-2C8DC43E8A98", 1, 408}, {"73C97AE8-9EF3-11D4-B1D0-000A27052861", 2, 296},
    {"4923AC4C-4896-11D5-9208-000A27801E86", 2, 352}, {"1C438356-74C4-11D5-92E6-000A27801E86", 2, 360},
    {"8FDB8455-74A6-11D6-97B1-003065D3608E", 2, 392}, {"6C798A6E-D6E9-11D6-ADD6-0003933E3E3E", 2, 424},
    {"C63D3C92-0884-11D7-9692-0003933E3E3E", 2, 448}, {"770DE60C-2FE8-11D8-A582-000393DCB1D0", 2, 464},
    {"64BABDD2-0F6B-4B4F-8E3E-DC36046987AD", 2, 464}, {"BCEAADDC-884D-4F27-8340-36D69FAB90F6", 2, 472},
    {"56301DF2-72DE-404B-91ED-ED30BF705121", 2, 472}, {"2A415A15-1A7B-4B5B-869C-694FEE0C6C6B", 2, 472},
    {"6C0D38C3-B093-4EA7-809B-09FB5DDDAC16", 2, 480}, {"6AE44D3F-EB45-487F-8E8E-B93B99F8EA9E", 2, 560},
    {"08151A89-8081-4087-8F9E-0AFEDFDB5D9F", 2, 584}, {"17F9E59C-B0A1-401D-9AC0-8DE27AC6047E", 2, 592},
    {"33A85DB0-0C3B-4328-8F02-FDA81B117F4C", 2, 608}, {"8752663B-C07B-4BAE-9584-22032FAB9C5A", 2, 616},
};
enum { REVISIONS = sizeof k_revisions / sizeof k_revisions[0] };

/* Takes the first row with this kind and size, so kind 1 with size 320, which has two rows, always
   yields the first. With no match it returns 0 and leaves `out` unchanged. */
EXPORT int fake_interface_id(int kind, unsigned table_size, CFUUIDBytes *out)
{
    for (int i = 0; i < REVISIONS; i++)
        if (k_revisions[i].kind == kind && k_revisions[i].size == table_size)
            return fake_uuid_bytes(k_revisions[i].id, out);
    return 0;
}

/* ---- objects ---- */

typedef struct {
    int kind;
    unsigned table_size;
    /* Changed only by the IUnknown members; no call frees the object. */
    int refs;
    /* The device whose values and callbacks the members use, shared by every object queried from
       it. */
    const fake_usb_device *device;
} fake_state;

/* A caller holds a pointer to this struct and finds the method table in its first word. state_of
   reads the second word, so these two fields must keep this order. */
typedef struct {
    usb_slot *table;
    fake_state *state;
} fake_object;

static fake_script g_script;
/* Indexed by service handle from 1; index 0 stays unused so handle 0 can mean failure. */
static const fake_usb_device *g_services[256];
static int g_service_kinds[256];
static int g_nservices;
/* Every object ever created, kept for fake_is_object; entries are never removed. */
static const void **g_objects;
static size_t g_nobjects, g_objects_cap;
/* Counts calls to the pipe-properties member, failing ones included. */
static unsigned long g_property_calls;

/* The script is zeroed static storage, so every scripted result is 0, success, until a test sets
   it. */
EXPORT fake_script *fake_iokit_script(void) { return &g_script; }

static fake_state *state_of(void *self) { return ((fake_state **)self)[1]; }

/* Returns a new handle from 1 upward, or 0 once 255 services are registered. */
EXPORT io_service_t fake_add_service(const fake_usb_device *device, int kind)
{
    pthread_mutex_lock(&g_fake_lock);
    io_service_t handle = 0;
    if (g_nservices < 255) {
        g_nservices++;
        g_services[g_nservices] = device;
        g_service_kinds[g_nservices] = kind;
        handle = (io_service_t)g_nservices;
    }
    pthread_mutex_unlock(&g_fake_lock);
    return handle;
}

EXPORT int fake_is_object(const void *object)
{
    int found = 0;
    pthread_mutex_lock(&g_fake_lock);
    for (size_t i = 0; i < g_nobjects && !found; i++) found = g_objects[i] == object;
    pthread_mutex_unlock(&g_fake_lock);
    return found;
}

static usb_slot g_templates[4][SLOTS];
static pthread_once_t g_templates_once = PTHREAD_ONCE_INIT;
static void build_templates(void);

/* `kind` must be 0 to 3; it is not range-checked. */
EXPORT const usb_slot *fake_table_template(int kind)
{
    pthread_once(&g_templates_once, build_templates);
    return g_templates[kind];
}

/* Gives a new object with its own state and one reference. The table copies the first table_size
   bytes of the kind's template, so table_size must not exceed USB_MAX_TABLE_BYTES. The registry's
   capacity grows 64, 128, 256 and so on. */
static void *new_object(int kind, unsigned table_size, const fake_usb_device *device)
{
    pthread_once(&g_templates_once, build_templates);
    fake_object *object = calloc(1, sizeof *object);
    fake_state *state = calloc(1, sizeof *state);
    /* Exactly the revision's size, so reading past it is caught by the sanitizer. */
    object->table = malloc(table_size);
    memcpy(object->table, g_templates[kind], table_size);
    object->state = state;
    state->kind = kind;
    state->table_size = table_size;
    state->refs = 1;
    state->device = device;
    pthread_mutex_lock(&g_fake_lock);
    if (g_nobjects == g_objects_cap) {
        g_objects_cap = g_objects_cap ? g_objects_cap * 2 : 64;
        g_objects = realloc(g_objects, g_objects_cap * sizeof *g_objects);
    }
    g_objects[g_nobjects++] = object;
    pthread_mutex_unlock(&g_fake_lock);
    return object;
}

EXPORT kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                       CFUUIDRef interfaceType,
                                                       IOCFPlugInInterface ***theInterface,
                                                       SInt32 *theScore)
{
    (void)pluginType;
    (void)interfaceType;
    /* The score is always 0. */
    if (theScore) *theScore = 0;
    /* A scripted failure is returned before the arguments are checked, so it wins even for a bad
       handle. */
    if (g_script.create_result) return g_script.create_result;
    if (!theInterface) return kIOReturnError;
    /* Handles outside 1 to the number of added services fail. With create_null, the call reports
       success while handing back NULL. */
    if (service == 0 || (int)service > g_nservices) return kIOReturnError;
    *theInterface = g_script.create_null
                        ? NULL
                        : new_object(FAKE_KIND_PLUGIN, USB_PLUGIN_TABLE_BYTES, g_services[service]);
    return kIOReturnSuccess;
}

/* ---- IUnknown ---- */

static HRESULT fake_query_interface(void *self, REFIID iid, LPVOID *ppv)
{
    fake_state *state = state_of(self);
    /* A scripted result overrides every lookup. */
    if (g_script.query_result) return g_script.query_result;
    if (!ppv) return E_NOINTERFACE;
    CFUUIDBytes unknown;
    fake_uuid_bytes(FAKE_IUNKNOWN, &unknown);
    /* Asking for IUnknown gives back this same object with one more reference. */
    if (memcmp(&iid, &unknown, sizeof iid) == 0) {
        state->refs++;
        *ppv = self;
        return 0;
    }
    /* A known revision id gives a new object of that row's kind and size for the same device. Any
       other id gets a 32-byte table of kind other, so the query only fails when scripted to. */
    for (int i = 0; i < REVISIONS; i++) {
        CFUUIDBytes id;
        fake_uuid_bytes(k_revisions[i].id, &id);
        if (memcmp(&iid, &id, sizeof iid) == 0) {
            *ppv = new_object(k_revisions[i].kind, k_revisions[i].size, state->device);
            return 0;
        }
    }
    *ppv = new_object(FAKE_KIND_OTHER, 32, state->device);
    return 0;
}

/* These only count; reaching zero has no effect. */
static ULONG fake_add_ref(void *self) { return (ULONG)++state_of(self)->refs; }
static ULONG fake_release(void *self) { return (ULONG)--state_of(self)->refs; }

/* Fills every slot build_templates leaves unset, so calling a member the fake lacks aborts loudly. */
static void fake_unimplemented(void)
{
    fprintf(stderr, "fake IOKit: member not implemented\n");
    abort();
}

/* ---- device members ---- */

static IOReturn fake_plain(void *self)
{
    (void)self;
    /* Returns the scripted result, 0 unless a test set one. */
    return g_script.result;
}

static IOReturn fake_get_vendor(void *self, UInt16 *value)
{
    /* A scripted result returns without touching `value`, and a NULL `value` is tolerated. */
    if (g_script.result) return g_script.result;
    if (value) *value = state_of(self)->device->vendor_id;
    return 0;
}

static IOReturn fake_get_product(void *self, UInt16 *value)
{
    if (g_script.result) return g_script.result;
    if (value) *value = state_of(self)->device->product_id;
    return 0;
}

static IOReturn fake_get_speed(void *self, UInt8 *value)
{
    if (g_script.result) return g_script.result;
    if (value) *value = state_of(self)->device->speed;
    return 0;
}

static IOReturn fake_set_u8(void *self, UInt8 value)
{
    (void)self;
    (void)value;
    return g_script.result;
}

static IOReturn fake_set_u32(void *self, UInt32 value)
{
    (void)self;
    (void)value;
    return g_script.result;
}

static UInt32 limit(UInt32 asked)
{
    /* A nonzero `moved` caps each transfer and 0 means no cap. With moved 100, a 512-byte request
       moves 100 bytes and a 64-byte one moves 64. */
    return g_script.moved && g_script.moved < asked ? g_script.moved : asked;
}

/* Moves a control request's data stage; returns the bytes moved. */
static UInt32 control_data(const fake_usb_device *device, IOUSBDevRequest *req)
{
    /* Bit 7 of bmRequestType marks device-to-host. Without a control_in callback the data is the
       pattern 0, 1, 2…, wrapping after 255, up to the capped length. */
    if (req->bmRequestType & 0x80) {
        if (device->control_in) return device->control_in(device->user, req);
        UInt32 n = limit(req->wLength);
        for (UInt32 i = 0; i < n && req->pData; i++) ((UInt8 *)req->pData)[i] = (UInt8)i;
        return n;
    }
    /* An OUT stage always reports wLength bytes, whatever `moved` is. */
    if (device->control_out) device->control_out(device->user, req);
    return req->wLength;
}

static IOReturn control_sync(void *self, IOUSBDevRequest *req)
{
    if (g_script.result) {
        /* A failed request reports no bytes done. */
        if (req) req->wLenDone = 0;
        return g_script.result;
    }
    if (!req) return kIOReturnError;
    req->wLenDone = control_data(state_of(self)->device, req);
    return 0;
}

/* ---- asynchronous completions ---- */

typedef struct pending {
    struct pending *next;
    IOAsyncCallback1 callback;
    void *refcon;
    IOReturn result;
    const fake_usb_device *device;
    /* Non-NULL only for control requests, which is how complete tells them from bulk transfers. */
    IOUSBDevRequest *request; /* control */
    UInt8 pipe_ref;           /* bulk */
    /* For bulk: nonzero reads from the device, zero writes to it. */
    int in;
    void *buffer;
    UInt32 size;
} pending;

/* The tail points at the last entry's next field, or at the head when empty, so appending needs no
   walk. */
static pending *g_pending_head, **g_pending_tail = &g_pending_head;

/* Does the transfer when delivered, not when queued, so the request and buffer must stay valid
   until then. The count stays 0 for a scripted failure and reaches the callback as its third
   argument, cast to a pointer; the entry is freed afterwards. */
static void complete(pending *p)
{
    UInt32 count = 0;
    if (p->result == 0) {
        if (p->request) {
            count = control_data(p->device, p->request);
        } else if (p->in) {
            if (p->device->bulk_in) {
                count = p->device->bulk_in(p->device->user, p->pipe_ref, p->buffer, p->size);
            } else {
                count = limit(p->size);
                for (UInt32 i = 0; i < count; i++) ((UInt8 *)p->buffer)[i] = (UInt8)i;
            }
        } else {
            /* A write moves at most limit(size) bytes and reports that count. */
            count = limit(p->size);
            if (p->device->bulk_out) p->device->bulk_out(p->device->user, p->pipe_ref, p->buffer, count);
        }
    }
    if (p->callback) p->callback(p->refcon, p->result, (void *)(uintptr_t)count);
    free(p);
}

static void *run_completions(void *list)
{
    for (pending *p = list; p;) {
        /* `next` is saved first because complete frees p. */
        pending *next = p->next;
        complete(p);
        p = next;
    }
    return NULL;
}

/* Runs the callbacks on a new thread but joins it, so they happen off the caller's thread yet are
   all done when this returns. */
static void on_other_thread(pending *list)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, run_completions, list) != 0) abort();
    pthread_join(thread, NULL);
}

EXPORT void fake_deliver_completions(void)
{
    /* The list is taken whole under the lock and run after unlocking. A callback that submits
       another transfer can then take the lock without deadlock; that transfer waits for the next
       delivery. */
    pthread_mutex_lock(&g_fake_lock);
    pending *list = g_pending_head;
    g_pending_head = NULL;
    g_pending_tail = &g_pending_head;
    pthread_mutex_unlock(&g_fake_lock);
    if (list) on_other_thread(list);
}

static IOReturn enqueue(pending *p)
{
    /* The outcome is fixed at submit time from async_result; the submitting call itself returns 0
       either way. */
    p->result = g_script.async_result;
    /* Runs this single entry, whose next is NULL from calloc, before the submitting call returns. */
    if (g_script.deliver_before_return) {
        on_other_thread(p);
        return 0;
    }
    pthread_mutex_lock(&g_fake_lock);
    *g_pending_tail = p;
    g_pending_tail = &p->next;
    pthread_mutex_unlock(&g_fake_lock);
    return 0;
}

static IOReturn control_async(void *self, IOUSBDevRequest *req, IOAsyncCallback1 callback,
                              void *refcon)
{
    /* A scripted result refuses the request outright and queues nothing. */
    if (g_script.result) return g_script.result;
    if (!req) return kIOReturnError;
    pending *p = calloc(1, sizeof *p);
    p->callback = callback;
    p->refcon = refcon;
    p->device = state_of(self)->device;
    p->request = req;
    return enqueue(p);
}

static IOReturn fake_device_request(void *self, IOUSBDevRequest *req) { return control_sync(self, req); }
static IOReturn fake_device_request_to(void *self, IOUSBDevRequestTO *req)
{
    return control_sync(self, (IOUSBDevRequest *)req);
}
static IOReturn fake_device_request_async(void *self, IOUSBDevRequest *req,
                                          IOAsyncCallback1 callback, void *refcon)
{
    return control_async(self, req, callback, refcon);
}
static IOReturn fake_device_request_async_to(void *self, IOUSBDevRequestTO *req,
                                             IOAsyncCallback1 callback, void *refcon)
{
    return control_async(self, (IOUSBDevRequest *)req, callback, refcon);
}

/* ---- interface members ---- */

static IOReturn fake_get_interface_number(void *self, UInt8 *value)
{
    if (g_script.result) return g_script.result;
    if (value) *value = state_of(self)->device->interface_number;
    return 0;
}

static IOReturn fake_control_request(void *self, UInt8 pipe_ref, IOUSBDevRequest *req)
{
    (void)pipe_ref;
    return control_sync(self, req);
}
static IOReturn fake_control_request_to(void *self, UInt8 pipe_ref, IOUSBDevRequestTO *req)
{
    (void)pipe_ref;
    return control_sync(self, (IOUSBDevRequest *)req);
}
static IOReturn fake_control_request_async(void *self, UInt8 pipe_ref, IOUSBDevRequest *req,
                                           IOAsyncCallback1 callback, void *refcon)
{
    (void)pipe_ref;
    return control_async(self, req, callback, refcon);
}
static IOReturn fake_control_request_async_to(void *self, UInt8 pipe_ref, IOUSBDevRequestTO *req,
                                              IOAsyncCallback1 callback, void *refcon)
{
    (void)pipe_ref;
    return control_async(self, (IOUSBDevRequest *)req, callback, refcon);
}

static const fake_pipe *find_pipe(const fake_usb_device *device, UInt8 pipe_ref)
{
    /* Returns the first pipe with this reference, or NULL. */
    for (int i = 0; i < device->npipes; i++)
        if (device->pipes[i].pipe_ref == pipe_ref) return &device->pipes[i];
    return NULL;
}

/* State of the barrier armed by fake_gather_pipe_properties. */
static int g_gather_size, g_gather_arrived;

EXPORT void fake_gather_pipe_properties(int n)
{
    /* The arrival count is reset before the size is set, so a caller seeing the new size never
       sees an old count. */
    __atomic_store_n(&g_gather_arrived, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_gather_size, n, __ATOMIC_SEQ_CST);
}

/* Spins rather than sleeps, so that the gathered callers leave at once. */
static void gather(void)
{
    /* With n 3, the first two callers spin until the third arrives, then all three leave. A fourth
       sees a count above 3 and passes straight through, so each new barrier needs another arming
       call; 0 disarms. */
    int size = __atomic_load_n(&g_gather_size, __ATOMIC_SEQ_CST);
    if (!size) return;
    if (__atomic_add_fetch(&g_gather_arrived, 1, __ATOMIC_SEQ_CST) > size) return;
    while (__atomic_load_n(&g_gather_arrived, __ATOMIC_SEQ_CST) < size) {
    }
}

static IOReturn fake_get_pipe_properties(void *self, UInt8 pipe_ref, UInt8 *direction,
                                         UInt8 *number, UInt8 *transfer_type,
                                         UInt16 *max_packet, UInt8 *interval)
{
    /* Counted before the barrier and the lookup, so unknown pipes count too. */
    __atomic_add_fetch(&g_property_calls, 1, __ATOMIC_SEQ_CST);
    gather();
    const fake_pipe *pipe = find_pipe(state_of(self)->device, pipe_ref);
    /* An unknown pipe reference fails and leaves every output alone. For a known one, every output
       pointer must be non-NULL. */
    if (!pipe) return kIOReturnError;
    *direction = pipe->direction;
    *number = pipe->number;
    *transfer_type = pipe->transfer_type;
    *max_packet = pipe->max_packet;
    *interval = pipe->interval;
    return 0;
}

EXPORT unsigned long fake_pipe_property_calls(void)
{
    return __atomic_load_n(&g_property_calls, __ATOMIC_SEQ_CST);
}

static IOReturn fake_pipe_op(void *self, UInt8 pipe_ref)
{
    (void)self;
    (void)pipe_ref;
    return g_script.result;
}

static IOReturn fake_read_pipe(void *self, UInt8 pipe_ref, void *buf, UInt32 *size)
{
    if (g_script.result) return g_script.result;
    /* A NULL size is a successful no-op. */
    if (!size) return 0;
    const fake_usb_device *device = state_of(self)->device;
    if (device->bulk_in) {
        *size = device->bulk_in(device->user, pipe_ref, buf, *size);
        return 0;
    }
    /* Without a callback, the counting pattern is filled up to limit(*size). */
    UInt32 n = limit(*size);
    for (UInt32 i = 0; i < n; i++) ((UInt8 *)buf)[i] = (UInt8)i;
    *size = n;
    return 0;
}

static IOReturn fake_write_pipe(void *self, UInt8 pipe_ref, void *buf, UInt32 size)
{
    if (g_script.result) return g_script.result;
    const fake_usb_device *device = state_of(self)->device;
    /* A synchronous write hands bulk_out the full size, not limit(size). */
    if (device->bulk_out) device->bulk_out(device->user, pipe_ref, buf, size);
    return 0;
}

static IOReturn fake_read_pipe_to(void *self, UInt8 pipe_ref, void *buf, UInt32 *size,
                                  UInt32 no_data, UInt32 completion)
{
    (void)no_data;
    (void)completion;
    return fake_read_pipe(self, pipe_ref, buf, size);
}

static IOReturn fake_write_pipe_to(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                   UInt32 no_data, UInt32 completion)
{
    (void)no_data;
    (void)completion;
    return fake_write_pipe(self, pipe_ref, buf, size);
}

static IOReturn pipe_async(void *self, UInt8 pipe_ref, void *buf, UInt32 size, int in,
                           IOAsyncCallback1 callback, void *refcon)
{
    /* The buffer is used only at delivery, so it must outlive the queued transfer. */
    if (g_script.result) return g_script.result;
    pending *p = calloc(1, sizeof *p);
    p->callback = callback;
    p->refcon = refcon;
    p->device = state_of(self)->device;
    p->pipe_ref = pipe_ref;
    p->in = in;
    p->buffer = buf;
    p->size = size;
    return enqueue(p);
}

static IOReturn fake_read_pipe_async(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                     IOAsyncCallback1 callback, void *refcon)
{
    return pipe_async(self, pipe_ref, buf, size, 1, callback, refcon);
}
static IOReturn fake_write_pipe_async(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                      IOAsyncCallback1 callback, void *refcon)
{
    return pipe_async(self, pipe_ref, buf, size, 0, callback, refcon);
}
static IOReturn fake_read_pipe_async_to(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                        UInt32 no_data, UInt32 completion,
                                        IOAsyncCallback1 callback, void *refcon)
{
    (void)no_data;
    (void)completion;
    return pipe_async(self, pipe_ref, buf, size, 1, callback, refcon);
}
static IOReturn fake_write_pipe_async_to(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                         UInt32 no_data, UInt32 completion,
                                         IOAsyncCallback1 callback, void *refcon)
{
    (void)no_data;
    (void)completion;
    return pipe_async(self, pipe_ref, buf, size, 0, callback, refcon);
}

/* ---- tables ---- */

#define SET(kind, pos, fn) (g_templates[kind][USB_SLOT_INDEX(pos)] = (usb_slot)(fn))

/* Every kind gets a NULL slot 0, the three IUnknown members and aborting stubs everywhere else.
   Only the device and interface kinds then get further members; the other kinds keep just those
   three. */
static void build_templates(void)
{
    for (int kind = 0; kind < 4; kind++) {
        for (int i = 1; i < SLOTS; i++) g_templates[kind][i] = fake_unimplemented;
        g_templates[kind][0] = NULL;
        SET(kind, USB_QUERY_INTERFACE, fake_query_interface);
        SET(kind, USB_ADD_REF, fake_add_ref);
        SET(kind, USB_RELEASE, fake_release);
    }
    /* The plug-in's version and revision word. */
    g_templates[FAKE_KIND_PLUGIN][4] = NULL;

    int d = FAKE_KIND_DEVICE;
    SET(d, USB_DEVICE_OPEN, fake_plain);
    SET(d, USB_DEVICE_CLOSE, fake_plain);
    SET(d, USB_GET_DEVICE_VENDOR, fake_get_vendor);
    SET(d, USB_GET_DEVICE_PRODUCT, fake_get_product);
    SET(d, USB_GET_DEVICE_SPEED, fake_get_speed);
    SET(d, USB_SET_CONFIGURATION, fake_set_u8);
    SET(d, USB_RESET_DEVICE, fake_plain);
    SET(d, USB_DEVICE_REQUEST, fake_device_request);
    SET(d, USB_DEVICE_REQUEST_ASYNC, fake_device_request_async);
    SET(d, USB_DEVICE_OPEN_SEIZE, fake_plain);
    SET(d, USB_DEVICE_REQUEST_TO, fake_device_request_to);
    SET(d, USB_DEVICE_REQUEST_ASYNC_TO, fake_device_request_async_to);
    SET(d, USB_DEVICE_REENUMERATE, fake_set_u32);

    int f = FAKE_KIND_INTERFACE;
    SET(f, USB_INTERFACE_OPEN, fake_plain);
    SET(f, USB_INTERFACE_CLOSE, fake_plain);
    SET(f, USB_GET_INTERFACE_NUMBER, fake_get_interface_number);
    SET(f, USB_CONTROL_REQUEST, fake_control_request);
    SET(f, USB_CONTROL_REQUEST_ASYNC, fake_control_request_async);
    SET(f, USB_GET_PIPE_PROPERTIES, fake_get_pipe_properties);
    SET(f, USB_ABORT_PIPE, fake_pipe_op);
    SET(f, USB_CLEAR_PIPE_STALL, fake_pipe_op);
    SET(f, USB_READ_PIPE, fake_read_pipe);
    SET(f, USB_WRITE_PIPE, fake_write_pipe);
    SET(f, USB_READ_PIPE_ASYNC, fake_read_pipe_async);
    SET(f, USB_WRITE_PIPE_ASYNC, fake_write_pipe_async);
    SET(f, USB_CONTROL_REQUEST_TO, fake_control_request_to);
    SET(f, USB_CONTROL_REQUEST_ASYNC_TO, fake_control_request_async_to);
    SET(f, USB_READ_PIPE_TO, fake_read_pipe_to);
    SET(f, USB_WRITE_PIPE_TO, fake_write_pipe_to);
    SET(f, USB_READ_PIPE_ASYNC_TO, fake_read_pipe_async_to);
    SET(f, USB_WRITE_PIPE_ASYNC_TO, fake_write_pipe_async_to);
    SET(f, USB_INTERFACE_OPEN_SEIZE, fake_plain);
    SET(f, USB_CLEAR_PIPE_STALL_BOTH_ENDS, fake_pipe_op);
}

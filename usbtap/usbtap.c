/*
 * libusbtap: loaded into a vendor probe at launch, it hands out every USB
 * device and interface object of a known revision inside a wrapper that
 * forwards each call to the real object and writes one trace line per USB
 * operation. Every wrapped operation returns the real result unchanged.
 */
#define _GNU_SOURCE
#include "iokit_types.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#if !defined(__APPLE__)
#include <dlfcn.h>
#include <link.h>
#endif

#define TAP_HIDDEN __attribute__((visibility("hidden")))

/* ---- process-wide state ---- */

typedef struct {
    CFUUIDRef iid;
    UInt64 table_size;
    int kind;
} version_entry;

enum { KIND_PLUGIN = 0, KIND_DEVICE = 1, KIND_INTERFACE = 2 };
enum { KNOWN_IDS = 28, MAX_VERSIONS = 40, MAX_PIPES = 32, PAYLOAD_LIMIT = 16777216 };

/* Set-up has two parts. The output is made at load, or at the first call
 * that comes before it (a library constructor that runs ahead of ours). The
 * table of ids is made at the first plug-in that may need wrapping, since
 * most programs of a probe's tree never load CoreFoundation. g_setup_lock
 * serialises both; each part is published by a release store of its flag and
 * read only after an acquire load of that flag (or through a wrapper, which
 * exists only after both). Neither part changes once its flag is set. */
static pthread_mutex_t g_setup_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int g_output_ready;   /* g_log, g_diagnostics, g_start are set */
static atomic_int g_versions_ready; /* g_cf, g_versions, g_nversions, the client ids are set */

/* Held while one line is written; taken around fork() so that a child never
 * inherits it locked. Lock order: g_setup_lock, then g_lock. Either is taken
 * only with cancellation held off (take_lock()). */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_log = -1; /* the trace descriptor, or standard error's */
static int g_diagnostics;
static struct timeval g_start;
static version_entry g_versions[MAX_VERSIONS];
static int g_nversions;
static CFUUIDRef g_device_user_client;
static CFUUIDRef g_interface_user_client;

/* A thread cancelled while it holds one of these locks (the line writer's
 * write() and poll() are cancellation points) would leave it taken for good,
 * and every later line and fork() would wait on it. So no cancellation acts
 * while one is held; one asked for meanwhile stays pending and acts at the
 * caller's next cancellation point. Returns the caller's cancel state, which
 * drop_lock() gives back; the cancel type is never touched. */
static int take_lock(pthread_mutex_t *lock)
{
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_mutex_lock(lock);
    return state;
}

static void drop_lock(pthread_mutex_t *lock, int state)
{
    int ignored;
    pthread_mutex_unlock(lock);
    pthread_setcancelstate(state, &ignored);
}

/* ---- the wrapper ---- */

/* A pipe-map entry is one word, so that a reader gets all of it or none:
 * the pipe reference in bits 0-7, the endpoint in bits 8-15, and
 * PIPE_PUBLISHED, which an unwritten (zero) slot lacks. */
typedef UInt32 pipe_entry;
#define PIPE_PUBLISHED ((pipe_entry)1 << 16)

/* Set up in wrap_new before the wrapper is handed out and never written
 * again, except where a field says otherwise. */
typedef struct {
    usb_slot *table; /* always &table_copy[0]: callers see the real layout */
    void *second_word;
    void *real;
    int kind;
    UInt64 table_size;
    /* Descriptor state: not guarded, so ids read on two threads at once
     * may pair up wrongly in a descriptor line. */
    UInt16 vendor_id;
    UInt16 product_id;
    int vendor_seen;
    int product_seen;
    /* The pipe map takes no lock. A slot is written once, by the thread
     * that reserved it, with a release store of the whole entry; readers
     * load it with acquire and skip it while it is still zero. */
    _Atomic pipe_entry pipes[MAX_PIPES];
    /* Slots reserved so far; only grows, by compare-and-swap, never past
     * MAX_PIPES. Relaxed: it hands out slots and bounds the search, and the
     * entries carry their own publication. */
    _Atomic int npipes;
    usb_slot table_copy[USB_MAX_TABLE_BYTES / USB_SLOT_BYTES];
} usb_wrapper;

typedef struct {
    IOAsyncCallback1 callback;
    void *refcon;
    IOUSBDevRequest *request;
    UInt8 endpoint;
    UInt32 length;
    void *buffer;
    double start_ms;
} async_context;

_Static_assert(sizeof(void *) == 8, "tables have 8-byte slots");
_Static_assert(sizeof(usb_slot) == USB_SLOT_BYTES, "tables have 8-byte slots");

/* The real object's member at a byte position of its table. */
static usb_slot real_slot(const usb_wrapper *w, int byte_position)
{
    usb_slot *table = *(usb_slot **)w->real;
    return table[USB_SLOT_INDEX(byte_position)];
}

#define REAL(w, type, pos) ((type)real_slot((w), (pos)))

/* ---- trace output ---- */

static double trace_ms(void)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    return (double)(now.tv_sec - g_start.tv_sec) * 1000.0 +
           (double)(now.tv_usec - g_start.tv_usec) / 1000.0;
}

/* Writes `value` in decimal; returns the end. */
static char *decimal(char *out, unsigned long long value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *out++ = digits[--n];
    return out;
}

/* The "%9.3f " prefix of a trace time. The time is a whole number of
 * microseconds, so printing it as integers gives printf's digits exactly,
 * without the cost of formatting a double. */
static int time_prefix(char *out, const struct timeval *now)
{
    long long us = (long long)(now->tv_sec - g_start.tv_sec) * 1000000LL +
                   (long long)(now->tv_usec - g_start.tv_usec);
    if (us < 0) { /* the wall clock went back */
        int n = snprintf(out, 32, "%9.3f ", (double)(now->tv_sec - g_start.tv_sec) * 1000.0 +
                                                (double)(now->tv_usec - g_start.tv_usec) / 1000.0);
        return n < 32 ? n : 31;
    }
    char text[32];
    char *end = decimal(text, (unsigned long long)(us / 1000));
    int frac = (int)(us % 1000);
    *end++ = '.';
    *end++ = (char)('0' + frac / 100);
    *end++ = (char)('0' + frac / 10 % 10);
    *end++ = (char)('0' + frac % 10);
    *end++ = ' ';
    int n = (int)(end - text);
    int len = 0;
    while (len + n < 10) out[len++] = ' ';
    memcpy(out + len, text, (size_t)n);
    return len + n;
}

/* A duration from one trace time to another as "%.1f" would print it.
 * Trace times are whole microseconds, so unless the duration ends in exactly
 * 50 microseconds (where the double's last bits decide) integers give the
 * same digits without formatting a double. */
static void duration_text(char *out, size_t size, double from_ms, double to_ms)
{
    if (from_ms >= 0 && to_ms >= from_ms && size >= 24) {
        long long us = (long long)(to_ms * 1000.0 + 0.5) - (long long)(from_ms * 1000.0 + 0.5);
        if (us % 100 != 50) {
            long long tenths = (us + 50) / 100;
            char *end = decimal(out, (unsigned long long)(tenths / 10));
            *end++ = '.';
            *end++ = (char)('0' + tenths % 10);
            *end = '\0';
            return;
        }
    }
    snprintf(out, size, "%.1f", to_ms - from_ms);
}

static const char k_hex[] = "0123456789abcdef";

/* printf for what the trace's formats use: %d, %u, %s, and %x with an
 * optional zero-padded width, giving printf's characters. As snprintf does,
 * it returns the length of the whole text and writes the text only if that
 * is less than `room`, so that a long line learns its length in one pass;
 * no NUL is written. -1 when the format asks for anything else: vsnprintf
 * then does it. Beside the write itself, formatting is most of what tracing
 * a call costs. */
static int format_short(char *out, size_t room, const char *format, va_list values)
{
    size_t length = 0;
    for (const char *f = format; *f;) {
        const char *text = f;
        size_t n = 0, pad = 0;
        char field[24];
        if (*f != '%') {
            while (f[n] && f[n] != '%') n++;
            f += n;
        } else {
            f++;
            int zero = *f == '0';
            if (zero) f++;
            size_t width = 0;
            while (*f >= '0' && *f <= '9') width = width * 10 + (size_t)(*f++ - '0');
            if (width && !zero) return -1;
            text = field;
            if (*f == 'd' && !width) {
                int value = va_arg(values, int);
                char *q = field;
                if (value < 0) *q++ = '-';
                q = decimal(q, value < 0 ? 0ULL - (unsigned long long)(long long)value
                                         : (unsigned long long)value);
                n = (size_t)(q - field);
            } else if (*f == 'u') {
                n = (size_t)(decimal(field, va_arg(values, unsigned)) - field);
            } else if (*f == 'x') {
                unsigned value = va_arg(values, unsigned);
                char digits[8];
                int count = 0;
                do {
                    digits[count++] = k_hex[value & 15];
                    value >>= 4;
                } while (value);
                while (count) field[n++] = digits[--count];
            } else if (*f == 's' && !width) {
                text = va_arg(values, const char *);
                if (!text) return -1;
                n = strlen(text);
            } else {
                return -1;
            }
            f++;
            pad = width > n ? width - n : 0;
        }
        /* Once one piece does not fit, no later one does: the text is
         * either whole or left for the caller to format again. */
        if (length + pad + n < room) {
            memset(out + length, '0', pad);
            memcpy(out + length + pad, text, n);
        }
        length += pad + n;
    }
    return length <= INT_MAX ? (int)length : -1;
}

/* Writes all of it, through signals that interrupt the write, partial
 * writes and a full non-blocking pipe; gives up only on a real error. It
 * runs under g_lock and keeps it while it waits for a full non-blocking
 * output, so that no line is lost: a reader that stalls then holds up every
 * tracing thread of the process, and fork(). */
static void write_all(int fd, const char *data, size_t size)
{
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {.fd = fd, .events = POLLOUT};
            poll(&ready, 1, -1);
        } else {
            return;
        }
    }
}

/* Room kept in front of a message for its time prefix, which is at most
 * 28 characters for any difference of two wall-clock times. */
enum { PREFIX_ROOM = 32, LINE_BYTES = 512 };

/* The message is formatted before the lock is taken; under it the clock is
 * read, the prefix put in front and the whole line written in one write, so
 * that lines of other threads and of other processes appending to the same
 * trace never land inside it. */
TAP_HIDDEN __attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
    int saved_errno = errno;
    char stack[LINE_BYTES];
    char *line = stack;
    size_t room = sizeof stack - PREFIX_ROOM;
    va_list values;
    va_start(values, format);
    int length = format_short(line + PREFIX_ROOM, room, format, values);
    va_end(values);
    int general = length < 0;
    if (general) {
        va_start(values, format);
        length = vsnprintf(line + PREFIX_ROOM, room, format, values);
        va_end(values);
    }
    if (length < 0) {
        errno = saved_errno;
        return;
    }
    if ((size_t)length >= room) {
        /* A long line (a data dump) gets a buffer of its own, the length
         * being known now; without one the line is left out, as a dump
         * without memory is. */
        room = (size_t)length + 1;
        line = malloc(PREFIX_ROOM + room);
        if (!line) {
            errno = saved_errno;
            return;
        }
        va_start(values, format);
        if (general)
            vsnprintf(line + PREFIX_ROOM, room, format, values);
        else
            format_short(line + PREFIX_ROOM, room, format, values);
        va_end(values);
    }
    line[PREFIX_ROOM + length] = '\n';

    int cancel_state = take_lock(&g_lock);
    struct timeval now;
    gettimeofday(&now, NULL);
    char prefix[PREFIX_ROOM];
    int prefix_length = time_prefix(prefix, &now);
    char *start = line + PREFIX_ROOM - prefix_length;
    memcpy(start, prefix, (size_t)prefix_length);
    write_all(g_log, start, (size_t)prefix_length + (size_t)length + 1);
    drop_lock(&g_lock, cancel_state);

    if (line != stack) free(line);
    errno = saved_errno;
}

/* Writes n bytes as "%02x" values separated by single blanks; returns the end. */
static char *hex_run(char *out, const UInt8 *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (i) *out++ = ' ';
        *out++ = k_hex[bytes[i] >> 4];
        *out++ = k_hex[bytes[i] & 15];
    }
    *out = '\0';
    return out;
}

/* ---- known interface ids ---- */

typedef struct {
    UInt8 b[16];
    UInt64 table_size;
    int kind;
} known_id;

static const known_id k_known_ids[KNOWN_IDS] = {
    {{0x5C, 0x81, 0x87, 0xD0, 0x9E, 0xF3, 0x11, 0xD4, 0x8B, 0x45, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61}, 232, 1},
    {{0x15, 0x2F, 0xC4, 0x96, 0x48, 0x91, 0x11, 0xD5, 0x9D, 0x52, 0x00, 0x0A, 0x27, 0x80, 0x1E, 0x86}, 296, 1},
    {{0x3C, 0x9E, 0xE1, 0xEB, 0x24, 0x02, 0x11, 0xB2, 0x8E, 0x7E, 0x00, 0x0A, 0x27, 0x80, 0x1E, 0x86}, 304, 1},
    {{0xC8, 0x09, 0xB8, 0xD8, 0x08, 0x84, 0x11, 0xD7, 0xBB, 0x96, 0x00, 0x03, 0x93, 0x3E, 0x3E, 0x3E}, 320, 1},
    {{0xFE, 0x2F, 0xD5, 0x2F, 0x3B, 0x5A, 0x47, 0x3B, 0x97, 0x7B, 0xAD, 0x99, 0x00, 0x1E, 0xB3, 0xED}, 320, 1},
    {{0x39, 0x61, 0x04, 0xF7, 0x94, 0x3D, 0x48, 0x93, 0x90, 0xF1, 0x69, 0xBD, 0x6C, 0xF5, 0xC2, 0xEB}, 328, 1},
    {{0x01, 0xA2, 0xD0, 0xE9, 0x42, 0xF6, 0x4A, 0x87, 0x8B, 0x8B, 0x77, 0x05, 0x7C, 0x8C, 0xE0, 0xCE}, 360, 1},
    {{0x81, 0x24, 0x93, 0xDC, 0x91, 0x89, 0x4C, 0x11, 0xB1, 0x36, 0xC6, 0x10, 0x08, 0x6F, 0xAE, 0x41}, 360, 1},
    {{0xA3, 0x3C, 0xF0, 0x47, 0x4B, 0x5B, 0x48, 0xE2, 0xB5, 0x7D, 0x02, 0x07, 0xFC, 0xEA, 0xE1, 0x3B}, 368, 1},
    {{0x4A, 0xAC, 0x1B, 0x2E, 0x24, 0xC2, 0x47, 0x6A, 0x96, 0x4D, 0x91, 0x33, 0x35, 0x34, 0xF2, 0xCC}, 400, 1},
    {{0x56, 0xAD, 0x08, 0x9D, 0x87, 0x8D, 0x4B, 0xEA, 0xA1, 0xF5, 0x2C, 0x8D, 0xC4, 0x3E, 0x8A, 0x98}, 408, 1},
    {{0x73, 0xC9, 0x7A, 0xE8, 0x9E, 0xF3, 0x11, 0xD4, 0xB1, 0xD0, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61}, 296, 2},
    {{0x49, 0x23, 0xAC, 0x4C, 0x48, 0x96, 0x11, 0xD5, 0x92, 0x08, 0x00, 0x0A, 0x27, 0x80, 0x1E, 0x86}, 352, 2},
    {{0x1C, 0x43, 0x83, 0x56, 0x74, 0xC4, 0x11, 0xD5, 0x92, 0xE6, 0x00, 0x0A, 0x27, 0x80, 0x1E, 0x86}, 360, 2},
    {{0x8F, 0xDB, 0x84, 0x55, 0x74, 0xA6, 0x11, 0xD6, 0x97, 0xB1, 0x00, 0x30, 0x65, 0xD3, 0x60, 0x8E}, 392, 2},
    {{0x6C, 0x79, 0x8A, 0x6E, 0xD6, 0xE9, 0x11, 0xD6, 0xAD, 0xD6, 0x00, 0x03, 0x93, 0x3E, 0x3E, 0x3E}, 424, 2},
    {{0xC6, 0x3D, 0x3C, 0x92, 0x08, 0x84, 0x11, 0xD7, 0x96, 0x92, 0x00, 0x03, 0x93, 0x3E, 0x3E, 0x3E}, 448, 2},
    {{0x77, 0x0D, 0xE6, 0x0C, 0x2F, 0xE8, 0x11, 0xD8, 0xA5, 0x82, 0x00, 0x03, 0x93, 0xDC, 0xB1, 0xD0}, 464, 2},
    {{0x64, 0xBA, 0xBD, 0xD2, 0x0F, 0x6B, 0x4B, 0x4F, 0x8E, 0x3E, 0xDC, 0x36, 0x04, 0x69, 0x87, 0xAD}, 464, 2},
    {{0xBC, 0xEA, 0xAD, 0xDC, 0x88, 0x4D, 0x4F, 0x27, 0x83, 0x40, 0x36, 0xD6, 0x9F, 0xAB, 0x90, 0xF6}, 472, 2},
    {{0x56, 0x30, 0x1D, 0xF2, 0x72, 0xDE, 0x40, 0x4B, 0x91, 0xED, 0xED, 0x30, 0xBF, 0x70, 0x51, 0x21}, 472, 2},
    {{0x2A, 0x41, 0x5A, 0x15, 0x1A, 0x7B, 0x4B, 0x5B, 0x86, 0x9C, 0x69, 0x4F, 0xEE, 0x0C, 0x6C, 0x6B}, 472, 2},
    {{0x6C, 0x0D, 0x38, 0xC3, 0xB0, 0x93, 0x4E, 0xA7, 0x80, 0x9B, 0x09, 0xFB, 0x5D, 0xDD, 0xAC, 0x16}, 480, 2},
    {{0x6A, 0xE4, 0x4D, 0x3F, 0xEB, 0x45, 0x48, 0x7F, 0x8E, 0x8E, 0xB9, 0x3B, 0x99, 0xF8, 0xEA, 0x9E}, 560, 2},
    {{0x08, 0x15, 0x1A, 0x89, 0x80, 0x81, 0x40, 0x87, 0x8F, 0x9E, 0x0A, 0xFE, 0xDF, 0xDB, 0x5D, 0x9F}, 584, 2},
    {{0x17, 0xF9, 0xE5, 0x9C, 0xB0, 0xA1, 0x40, 0x1D, 0x9A, 0xC0, 0x8D, 0xE2, 0x7A, 0xC6, 0x04, 0x7E}, 592, 2},
    {{0x33, 0xA8, 0x5D, 0xB0, 0x0C, 0x3B, 0x43, 0x28, 0x8F, 0x02, 0xFD, 0xA8, 0x1B, 0x11, 0x7F, 0x4C}, 608, 2},
    {{0x87, 0x52, 0x66, 0x3B, 0xC0, 0x7B, 0x4B, 0xAE, 0x95, 0x84, 0x22, 0x03, 0x2F, 0xAB, 0x9C, 0x5A}, 616, 2},
};

/* ---- reaching IOKit and CoreFoundation ---- */

typedef kern_return_t (*create_plugin_fn)(io_service_t, CFUUIDRef, CFUUIDRef,
                                          IOCFPlugInInterface ***, SInt32 *);
typedef CFUUIDRef (*cf_constant_uuid_fn)(CFAllocatorRef, UInt8, UInt8, UInt8, UInt8, UInt8,
                                         UInt8, UInt8, UInt8, UInt8, UInt8, UInt8, UInt8,
                                         UInt8, UInt8, UInt8, UInt8);
typedef CFUUIDRef (*cf_create_uuid_fn)(CFAllocatorRef, CFUUIDBytes);
typedef Boolean (*cf_equal_fn)(CFTypeRef, CFTypeRef);
typedef void (*cf_release_fn)(CFTypeRef);

typedef struct {
    cf_constant_uuid_fn constant_uuid;
    cf_create_uuid_fn create_uuid;
    cf_equal_fn equal;
    cf_release_fn release;
} cf_functions;

/* Set under g_setup_lock and published with g_versions_ready. */
static cf_functions g_cf;

#if defined(__APPLE__)
static int cf_resolve(cf_functions *cf)
{
    cf->constant_uuid = CFUUIDGetConstantUUIDWithBytes;
    cf->create_uuid = CFUUIDCreateFromUUIDBytes;
    cf->equal = CFEqual;
    cf->release = CFRelease;
    return 1;
}

static create_plugin_fn real_create(void)
{
    /* Calls from this image are not interposed, so this reaches IOKit. */
    return IOCreatePlugInInterfaceForService;
}
#else
/* Preloading reaches every program of a process tree, and a probe may load
 * the provider only later, with dlopen() and a scope of its own. So nothing
 * is bound at load: each function is looked up when first needed. */

/* The load address of the object that holds `address`, or null. */
static void *object_base(const void *address)
{
    Dl_info info;
    return dladdr(address, &info) ? info.dli_fbase : NULL;
}

typedef struct {
    char **names;
    size_t count;
    size_t capacity;
} object_list;

static int list_object(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    object_list *list = data;
    if (!info->dlpi_name || !info->dlpi_name[0]) return 0;
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 32;
        char **names = realloc(list->names, capacity * sizeof *names);
        if (!names) return 1;
        list->names = names;
        list->capacity = capacity;
    }
    char *name = strdup(info->dlpi_name);
    if (!name) return 1;
    list->names[list->count++] = name;
    return 0;
}

/* The first definition of `name` in the loaded objects other than this
 * library, in load order. The objects are opened by name only after the
 * walk, which holds a loader lock that dlopen() must not be called under. */
static void *find_in_loaded_objects(const char *name, const void *own_base)
{
    object_list list = {0};
    dl_iterate_phdr(list_object, &list);
    void *found = NULL;
    for (size_t i = 0; i < list.count; i++) {
        if (!found) {
            void *handle = dlopen(list.names[i], RTLD_LAZY | RTLD_NOLOAD);
            if (handle) {
                void *fn = dlsym(handle, name);
                if (fn && object_base(fn) != own_base) found = fn;
                dlclose(handle);
            }
        }
        free(list.names[i]);
    }
    free(list.names);
    return found;
}

/* The definition that a call from this library should reach: the next one
 * in the global scope (RTLD_NEXT passes this library over; the program, which
 * comes before it, only RTLD_DEFAULT sees), else one in any loaded object (a
 * provider opened with dlopen() and a local scope). Null while no object
 * defines it. */
static void *find_real(const char *name)
{
    void *own_base = object_base(&g_log);
    void *fn = dlsym(RTLD_NEXT, name);
    if (!fn) fn = dlsym(RTLD_DEFAULT, name);
    if (!fn || object_base(fn) == own_base) fn = find_in_loaded_objects(name, own_base);
    return fn;
}

/* Opens the object that holds `fn` once more and never closes it, so that a
 * kept address stays valid. */
static void hold_object(const void *fn)
{
    Dl_info info;
    if (dladdr(fn, &info) && info.dli_fname) dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

/* Stops at the first function missing; the objects are held only once all
 * four are found. Not under g_setup_lock: the loader's own lock is taken
 * here, and a thread that holds it (a constructor) may be waiting for ours
 * in fork(). */
static int cf_resolve(cf_functions *cf)
{
    static const char *const names[4] = {"CFUUIDGetConstantUUIDWithBytes",
                                         "CFUUIDCreateFromUUIDBytes", "CFEqual", "CFRelease"};
    void *found[4];
    for (int i = 0; i < 4; i++) {
        found[i] = find_real(names[i]);
        if (!found[i]) return 0;
    }
    for (int i = 0; i < 4; i++) hold_object(found[i]);
    memcpy(&cf->constant_uuid, &found[0], sizeof found[0]);
    memcpy(&cf->create_uuid, &found[1], sizeof found[1]);
    memcpy(&cf->equal, &found[2], sizeof found[2]);
    memcpy(&cf->release, &found[3], sizeof found[3]);
    return 1;
}

/* Null until found; once found it is kept. Threads that miss it at the same
 * time all look it up and store the same address. */
static _Atomic(create_plugin_fn) g_real_create;

static create_plugin_fn real_create(void)
{
    create_plugin_fn fn = atomic_load_explicit(&g_real_create, memory_order_acquire);
    if (fn) return fn;
    void *found = find_real("IOCreatePlugInInterfaceForService");
    if (!found) return NULL;
    hold_object(found);
    memcpy(&fn, &found, sizeof found);
    atomic_store_explicit(&g_real_create, fn, memory_order_release);
    return fn;
}
#endif

static CFUUIDRef constant_uuid(const UInt8 *b)
{
    return g_cf.constant_uuid(NULL, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9],
                              b[10], b[11], b[12], b[13], b[14], b[15]);
}

/* ---- set-up ---- */

/* Names the trace file that an ancestor opened (device and serial number),
 * so that the processes it starts append to that trace instead of emptying
 * it. The value only ever names a file; no trace line depends on it. */
#define TRACE_MARKER "USBTAP_TRACE_FILE"

static void file_identity(const struct stat *st, char *out, size_t size)
{
    snprintf(out, size, "%ju:%ju", (uintmax_t)st->st_dev, (uintmax_t)st->st_ino);
}

/* Whether this file is the trace that an ancestor opened: then it is
 * continued, also by a helper that outlives the process that started it or
 * starts after it has ended. A launcher clears the marker so that each run
 * begins a fresh trace. */
static int continues_trace(const struct stat *st)
{
    const char *marker = getenv(TRACE_MARKER);
    char identity[64];
    file_identity(st, identity, sizeof identity);
    return marker && strcmp(marker, identity) == 0;
}

/* Opens the trace as mode "w" would, except that a process started by a
 * traced process appends to the trace that one opened instead of emptying
 * it, and that every process appends, so that no line lands on another. Not
 * inherited by programs that the process executes. */
static int open_trace(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    int known = fstat(fd, &st) == 0;
    if (!known || !continues_trace(&st)) {
        if (ftruncate(fd, 0) != 0) {
            /* not a regular file (a pipe, a terminal): nothing to empty */
        }
    }
    if (known) {
        char identity[64];
        file_identity(&st, identity, sizeof identity);
        setenv(TRACE_MARKER, identity, 1);
    }
    return fd;
}

/* The forking thread's cancel state from before_fork() to after_fork(), in
 * the parent and in the child; guarded by g_setup_lock, which that thread
 * holds across fork(). */
static int g_fork_cancel_state;

/* A child made by fork() while another thread was writing a line or setting
 * up would inherit the lock held, with no thread left to release it. The
 * other at-fork handlers run in between, so cancellation stays off until
 * both locks are given back. */
static void before_fork(void)
{
    int state = take_lock(&g_setup_lock);
    pthread_mutex_lock(&g_lock);
    g_fork_cancel_state = state;
}

static void after_fork(void)
{
    int state = g_fork_cancel_state;
    pthread_mutex_unlock(&g_lock);
    drop_lock(&g_setup_lock, state);
}

/* The trace output, the diagnostics switch and the time base; under
 * g_setup_lock. Each line is written whole with one write(), so the output
 * needs no stream buffering. */
static void setup_output(void)
{
    const char *path = getenv("IOKIT_TRACE");
    if (!path) path = getenv("ASI_TRACE");
    int fd = path ? open_trace(path) : -1;
    g_log = fd >= 0 ? fd : STDERR_FILENO;
    g_diagnostics = getenv("PROBE_DIAGNOSTIC") != NULL ? 1 : 0;
    gettimeofday(&g_start, NULL);
    pthread_atfork(before_fork, after_fork, after_fork);
}

/* The known interface ids, with the CoreFoundation functions found; under
 * g_setup_lock. */
static void setup_versions(const cf_functions *cf)
{
    g_cf = *cf;
    for (int i = 0; i < KNOWN_IDS; i++) {
        g_versions[g_nversions].iid = constant_uuid(k_known_ids[i].b);
        g_versions[g_nversions].table_size = k_known_ids[i].table_size;
        g_versions[g_nversions].kind = k_known_ids[i].kind;
        g_nversions++;
    }
    static const UInt8 device_client[16] = {0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4,
                                            0xA5, 0x4F, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61};
    static const UInt8 interface_client[16] = {0x2D, 0x97, 0x86, 0xC6, 0x9E, 0xF3, 0x11, 0xD4,
                                               0xAD, 0x51, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61};
    g_device_user_client = constant_uuid(device_client);
    g_interface_user_client = constant_uuid(interface_client);
}

/* Whether the table of ids is there; it is made at the first call that
 * needs it, one with a plug-in made, whose type is a CoreFoundation object,
 * so CoreFoundation is loaded by then. The look-up is outside g_setup_lock
 * (see cf_resolve). */
static int versions_ready(void)
{
    if (atomic_load_explicit(&g_versions_ready, memory_order_acquire)) return 1;
    int saved_errno = errno; /* the caller sees errno as the real call left it */
    cf_functions cf;
    int found = cf_resolve(&cf);
    if (found) {
        int cancel_state = take_lock(&g_setup_lock);
        if (!atomic_load_explicit(&g_versions_ready, memory_order_relaxed)) {
            setup_versions(&cf);
            atomic_store_explicit(&g_versions_ready, 1, memory_order_release);
        }
        drop_lock(&g_setup_lock, cancel_state);
    }
    errno = saved_errno;
    return found;
}

/* Makes the output at load, or at a call that comes first (from a library
 * constructor that runs before ours). errno is left as found: a trace that
 * cannot be opened must not show in the program's errno, which main() is
 * to find 0. */
static void setup(void)
{
    if (atomic_load_explicit(&g_output_ready, memory_order_acquire)) return;
    int saved_errno = errno;
    int cancel_state = take_lock(&g_setup_lock);
    if (!atomic_load_explicit(&g_output_ready, memory_order_relaxed)) {
        setup_output();
        atomic_store_explicit(&g_output_ready, 1, memory_order_release);
        say("init -> 0");
    }
    drop_lock(&g_setup_lock, cancel_state);
    errno = saved_errno;
}

__attribute__((constructor)) TAP_HIDDEN void trace_init(void)
{
    setup();
}

/* ---- pipes ---- */

/* Searches the slots [from, to) of the map; unwritten slots are skipped. */
static int pipe_cached(usb_wrapper *w, UInt8 pipe_ref, int from, int to, UInt8 *endpoint)
{
    for (int i = from; i < to; i++) {
        pipe_entry e = atomic_load_explicit(&w->pipes[i], memory_order_acquire);
        if ((e & PIPE_PUBLISHED) && (UInt8)e == pipe_ref) {
            *endpoint = (UInt8)(e >> 8);
            return 1;
        }
    }
    return 0;
}

/* Appends to the map unless it is full or the pipe was cached meanwhile;
 * `searched` slots have been searched already. The slot is reserved before
 * it is written, so two threads never write the same one, and the count
 * never passes MAX_PIPES. */
static void pipe_remember(usb_wrapper *w, UInt8 pipe_ref, UInt8 endpoint, int searched)
{
    int n = atomic_load_explicit(&w->npipes, memory_order_relaxed);
    do {
        UInt8 known;
        if (pipe_cached(w, pipe_ref, searched, n, &known)) return;
        searched = n;
        if (n >= MAX_PIPES) return;
    } while (!atomic_compare_exchange_weak_explicit(&w->npipes, &n, n + 1, memory_order_relaxed,
                                                    memory_order_relaxed));
    atomic_store_explicit(&w->pipes[n], PIPE_PUBLISHED | (pipe_entry)endpoint << 8 | pipe_ref,
                          memory_order_release);
}

static UInt8 pipe_endpoint(usb_wrapper *w, UInt8 pipe_ref)
{
    int reserved = atomic_load_explicit(&w->npipes, memory_order_relaxed);
    UInt8 endpoint;
    if (pipe_cached(w, pipe_ref, 0, reserved, &endpoint)) return endpoint;

    UInt8 direction = 0, number = 0, transfer_type = 0, interval = 0;
    UInt16 max_packet = 0;
    IOReturn kr = REAL(w, usb_get_pipe_properties_fn, USB_GET_PIPE_PROPERTIES)(
        w->real, pipe_ref, &direction, &number, &transfer_type, &max_packet, &interval);
    if (kr == kIOReturnSuccess)
        endpoint = (UInt8)(number | (direction == 1 ? 0x80 : 0));
    else
        endpoint = pipe_ref;
    pipe_remember(w, pipe_ref, endpoint, reserved);
    return endpoint;
}

/* ---- control requests ---- */

TAP_HIDDEN void say_control(const IOUSBDevRequest *req, IOReturn kr)
{
    if (!req) {
        say("CTRL (null request) -> %d", kr ? -1 : 0);
        if (kr) say("  (control kr=0x%08x)", (unsigned)kr);
        return;
    }
    int shown = kr ? -1 : (int)req->wLenDone;
    int in = (req->bmRequestType & 0x80) != 0;
    size_t count = in ? (kr ? 0 : req->wLenDone) : req->wLength;

    size_t size = 256;
    if (g_diagnostics && !in && (size_t)req->wLength * 3 + 1 > size)
        size = (size_t)req->wLength * 3 + 1;
    char *dump = malloc(size);
    if (!dump) return;
    dump[0] = '\0';

    if (req->pData && count) {
        /* As many bytes as fit at three characters each; a cut dump keeps
         * the blank after its last byte. */
        size_t fit = (size - 1) / 3;
        size_t shown = count < fit ? count : fit;
        char *end = hex_run(dump, req->pData, shown);
        if (shown < count) {
            *end++ = ' ';
            *end = '\0';
        }
    }

    say("CTRL %s type=%02x req=%02x val=%04x idx=%04x len=%u -> %d %s%s", in ? "IN " : "OUT",
        req->bmRequestType, req->bRequest, req->wValue, req->wIndex, req->wLength, shown, dump,
        dump[0] ? "" : "-");
    if (kr) say("  (control kr=0x%08x)", (unsigned)kr);
    free(dump);
}

static void control_done(void *refcon, IOReturn kr, void *arg0)
{
    async_context *ctx = refcon;
    if (kr == kIOReturnSuccess && ctx->request)
        ctx->request->wLenDone = (UInt32)(uintptr_t)arg0;
    say_control(ctx->request, kr);
    if (ctx->callback) ctx->callback(ctx->refcon, kr, arg0);
    free(ctx);
}

static async_context *control_context(IOUSBDevRequest *req, IOAsyncCallback1 callback,
                                      void *refcon)
{
    async_context *ctx = calloc(1, sizeof *ctx);
    if (ctx) {
        ctx->callback = callback;
        ctx->refcon = refcon;
        ctx->request = req;
    }
    return ctx;
}

/* After the real asynchronous call: a refused request never completes, so
 * its context is released here. */
static IOReturn control_submitted(const char *name, IOReturn kr, async_context *ctx)
{
    if (kr) {
        say("  (%s refused kr=0x%08x)", name, (unsigned)kr);
        free(ctx);
    }
    return kr;
}

/* ---- bulk data lines ---- */

TAP_HIDDEN void sample_bulk(UInt8 endpoint, const void *data, UInt32 count)
{
    if (!g_diagnostics || !data || !count || !(endpoint & 0x80)) return;
    size_t n = count < 16 ? count : 16;
    char first[16 * 3 + 1], last[16 * 3 + 1];
    hex_run(first, data, n);
    hex_run(last, (const UInt8 *)data + (count - n), n);
    say("SAMPLE ep=0x%02x moved=%u first=%s last=%s", endpoint, count, first, last);
}

TAP_HIDDEN void diagnostic_bulk_out(UInt8 endpoint, const void *data, UInt32 count)
{
    if (!g_diagnostics || !data || !count || (endpoint & 0x80)) return;
    if (count > PAYLOAD_LIMIT) {
        say("PAYLOAD ep=0x%02x moved=%u too-large-to-log", endpoint, count);
        return;
    }
    char *dump = malloc((size_t)count * 3 + 1);
    if (!dump) return;
    hex_run(dump, data, count);
    say("PAYLOAD ep=0x%02x moved=%u %s", endpoint, count, dump);
    free(dump);
}

static void pipe_done(void *refcon, IOReturn kr, void *arg0)
{
    async_context *ctx = refcon;
    UInt32 count = (UInt32)(uintptr_t)arg0;
    char elapsed[32];
    duration_text(elapsed, sizeof elapsed, ctx->start_ms, trace_ms());
    say("DONE ep=0x%02x len=%u -> %d moved=%d in %s ms", ctx->endpoint, ctx->length,
        kr ? -1 : 0, kr ? -1 : (int)count, elapsed);
    if (kr && kr != kIOReturnAborted) say("  (async kr=0x%08x)", (unsigned)kr);
    if (kr == kIOReturnSuccess) {
        sample_bulk(ctx->endpoint, ctx->buffer, count);
        diagnostic_bulk_out(ctx->endpoint, ctx->buffer, count);
    }
    if (ctx->callback) ctx->callback(ctx->refcon, kr, arg0);
    free(ctx);
}

/* The context of one asynchronous bulk transfer (none without memory), its
 * clock started before the endpoint is looked up; the endpoint comes back
 * through `endpoint` either way. */
static async_context *submit(usb_wrapper *w, UInt8 pipe_ref, void *buffer, UInt32 length,
                             IOAsyncCallback1 callback, void *refcon, UInt8 *endpoint)
{
    async_context *ctx = calloc(1, sizeof *ctx);
    if (ctx) {
        ctx->callback = callback;
        ctx->refcon = refcon;
        ctx->start_ms = trace_ms();
    }
    *endpoint = pipe_endpoint(w, pipe_ref);
    if (ctx) {
        ctx->endpoint = *endpoint;
        ctx->buffer = buffer;
        ctx->length = length;
    }
    return ctx;
}

/* ---- IUnknown ---- */

static HRESULT W_QueryInterface(void *self, REFIID iid, LPVOID *ppv);
static ULONG W_AddRef(void *self);
static ULONG W_Release(void *self);
static void *wrap_new(void *real, int kind, UInt64 table_size);

static void uuid_text(const CFUUIDBytes *id, char *out, size_t size)
{
    const UInt8 *b = &id->byte0;
    snprintf(out, size,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
             b[14], b[15]);
}

static HRESULT W_QueryInterface(void *self, REFIID iid, LPVOID *ppv)
{
    usb_wrapper *w = self;
    HRESULT hr = REAL(w, usb_query_interface_fn, USB_QUERY_INTERFACE)(w->real, iid, ppv);
    if (!ppv || hr != 0 || !*ppv) return hr;

    CFUUIDRef asked = g_cf.create_uuid(NULL, iid);
    for (int i = 0; i < g_nversions; i++) {
        if (g_cf.equal(asked, g_versions[i].iid)) {
            g_cf.release(asked);
            void *wrapper = wrap_new(*ppv, g_versions[i].kind, g_versions[i].table_size);
            if (wrapper) *ppv = wrapper;
            return hr;
        }
    }
    g_cf.release(asked);

    char text[64];
    uuid_text(&iid, text, sizeof text);
    if (strcmp(text, "00000000-0000-0000-C000-000000000046") != 0)
        say("query_interface %s not wrapped", text);
    return hr;
}

static ULONG W_AddRef(void *self)
{
    usb_wrapper *w = self;
    return REAL(w, usb_refcount_fn, USB_ADD_REF)(w->real);
}

static ULONG W_Release(void *self)
{
    usb_wrapper *w = self;
    return REAL(w, usb_refcount_fn, USB_RELEASE)(w->real);
}

/* ---- device operations ---- */

static const char *const k_speed_names[] = {"low", "full", "high", "super", "super+", "super+x2"};

static IOReturn device_open(usb_wrapper *w, int slot, const char *name)
{
    IOReturn kr = REAL(w, usb_plain_fn, slot)(w->real);
    say("open -> %d", kr ? -1 : 0);
    if (kr) say("  (%s kr=0x%08x)", name, (unsigned)kr);
    return kr;
}

static IOReturn W_USBDeviceOpen(void *self)
{
    return device_open(self, USB_DEVICE_OPEN, "USBDeviceOpen");
}

static IOReturn W_USBDeviceOpenSeize(void *self)
{
    return device_open(self, USB_DEVICE_OPEN_SEIZE, "USBDeviceOpenSeize");
}

static IOReturn W_USBDeviceClose(void *self)
{
    usb_wrapper *w = self;
    say("close");
    return REAL(w, usb_plain_fn, USB_DEVICE_CLOSE)(w->real);
}

/* Reads the vendor or the product id; once both have been read, one
 * descriptor line names the pair. */
static IOReturn device_id(usb_wrapper *w, int slot, UInt16 *value, UInt16 *id, int *seen)
{
    IOReturn kr = REAL(w, usb_get_u16_fn, slot)(w->real, value);
    if (kr == kIOReturnSuccess && value) {
        *id = *value;
        *seen = 1;
        if (w->vendor_seen && w->product_seen) {
            say("descriptor %04x:%04x", w->vendor_id, w->product_id);
            w->vendor_seen = 0;
            w->product_seen = 0;
        }
    }
    return kr;
}

static IOReturn W_GetDeviceVendor(void *self, UInt16 *vendor)
{
    usb_wrapper *w = self;
    return device_id(w, USB_GET_DEVICE_VENDOR, vendor, &w->vendor_id, &w->vendor_seen);
}

static IOReturn W_GetDeviceProduct(void *self, UInt16 *product)
{
    usb_wrapper *w = self;
    return device_id(w, USB_GET_DEVICE_PRODUCT, product, &w->product_id, &w->product_seen);
}

static IOReturn W_GetDeviceSpeed(void *self, UInt8 *speed)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_get_u8_fn, USB_GET_DEVICE_SPEED)(w->real, speed);
    if (kr == kIOReturnSuccess && speed)
        say("device_speed -> %s", *speed < 6 ? k_speed_names[*speed] : "?");
    return kr;
}

static IOReturn W_SetConfiguration(void *self, UInt8 config)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_set_u8_fn, USB_SET_CONFIGURATION)(w->real, config);
    say("set_configuration %d -> %d", config, kr ? -1 : 0);
    return kr;
}

static IOReturn W_ResetDevice(void *self)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_plain_fn, USB_RESET_DEVICE)(w->real);
    say("reset_device -> %d", kr ? -1 : 0);
    return kr;
}

static IOReturn W_USBDeviceReEnumerate(void *self, UInt32 options)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_set_u32_fn, USB_DEVICE_REENUMERATE)(w->real, options);
    say("reenumerate options=%u -> %d", options, kr ? -1 : 0);
    return kr;
}

static IOReturn W_DeviceRequest(void *self, IOUSBDevRequest *req)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_device_request_fn, USB_DEVICE_REQUEST)(w->real, req);
    say_control(req, kr);
    return kr;
}

static IOReturn W_DeviceRequestTO(void *self, IOUSBDevRequestTO *req)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_device_request_to_fn, USB_DEVICE_REQUEST_TO)(w->real, req);
    say_control((const IOUSBDevRequest *)req, kr);
    return kr;
}

static IOReturn W_DeviceRequestAsync(void *self, IOUSBDevRequest *req, IOAsyncCallback1 callback,
                                     void *refcon)
{
    usb_wrapper *w = self;
    usb_device_request_async_fn real = REAL(w, usb_device_request_async_fn, USB_DEVICE_REQUEST_ASYNC);
    async_context *ctx = control_context(req, callback, refcon);
    if (!ctx) return real(w->real, req, callback, refcon);
    return control_submitted("DeviceRequestAsync", real(w->real, req, control_done, ctx), ctx);
}

static IOReturn W_DeviceRequestAsyncTO(void *self, IOUSBDevRequestTO *req,
                                       IOAsyncCallback1 callback, void *refcon)
{
    usb_wrapper *w = self;
    usb_device_request_async_to_fn real =
        REAL(w, usb_device_request_async_to_fn, USB_DEVICE_REQUEST_ASYNC_TO);
    async_context *ctx = control_context((IOUSBDevRequest *)req, callback, refcon);
    if (!ctx) return real(w->real, req, callback, refcon);
    return control_submitted("DeviceRequestAsyncTO", real(w->real, req, control_done, ctx), ctx);
}

/* ---- interface operations ---- */

static int interface_number(usb_wrapper *w)
{
    UInt8 number = 0;
    REAL(w, usb_get_u8_fn, USB_GET_INTERFACE_NUMBER)(w->real, &number);
    return number;
}

static IOReturn interface_open(usb_wrapper *w, int slot)
{
    IOReturn kr = REAL(w, usb_plain_fn, slot)(w->real);
    say("claim_interface %d -> %d", interface_number(w), kr ? -1 : 0);
    return kr;
}

static IOReturn W_USBInterfaceOpen(void *self)
{
    return interface_open(self, USB_INTERFACE_OPEN);
}

static IOReturn W_USBInterfaceOpenSeize(void *self)
{
    return interface_open(self, USB_INTERFACE_OPEN_SEIZE);
}

static IOReturn W_USBInterfaceClose(void *self)
{
    usb_wrapper *w = self;
    int number = interface_number(w);
    IOReturn kr = REAL(w, usb_plain_fn, USB_INTERFACE_CLOSE)(w->real);
    say("release_interface %d -> %d", number, kr ? -1 : 0);
    return kr;
}

static IOReturn W_ControlRequest(void *self, UInt8 pipe_ref, IOUSBDevRequest *req)
{
    usb_wrapper *w = self;
    IOReturn kr = REAL(w, usb_control_request_fn, USB_CONTROL_REQUEST)(w->real, pipe_ref, req);
    say_control(req, kr);
    return kr;
}

static IOReturn W_ControlRequestTO(void *self, UInt8 pipe_ref, IOUSBDevRequestTO *req)
{
    usb_wrapper *w = self;
    IOReturn kr =
        REAL(w, usb_control_request_to_fn, USB_CONTROL_REQUEST_TO)(w->real, pipe_ref, req);
    say_control((const IOUSBDevRequest *)req, kr);
    return kr;
}

static IOReturn W_ControlRequestAsync(void *self, UInt8 pipe_ref, IOUSBDevRequest *req,
                                      IOAsyncCallback1 callback, void *refcon)
{
    usb_wrapper *w = self;
    usb_control_request_async_fn real =
        REAL(w, usb_control_request_async_fn, USB_CONTROL_REQUEST_ASYNC);
    async_context *ctx = control_context(req, callback, refcon);
    if (!ctx) return real(w->real, pipe_ref, req, callback, refcon);
    return control_submitted("ControlRequestAsync", real(w->real, pipe_ref, req, control_done, ctx), ctx);
}

static IOReturn W_ControlRequestAsyncTO(void *self, UInt8 pipe_ref, IOUSBDevRequestTO *req,
                                        IOAsyncCallback1 callback, void *refcon)
{
    usb_wrapper *w = self;
    usb_control_request_async_to_fn real =
        REAL(w, usb_control_request_async_to_fn, USB_CONTROL_REQUEST_ASYNC_TO);
    async_context *ctx = control_context((IOUSBDevRequest *)req, callback, refcon);
    if (!ctx) return real(w->real, pipe_ref, req, callback, refcon);
    return control_submitted("ControlRequestAsyncTO", real(w->real, pipe_ref, req, control_done, ctx), ctx);
}

static IOReturn W_AbortPipe(void *self, UInt8 pipe_ref)
{
    usb_wrapper *w = self;
    say("CANCEL ep=0x%02x", pipe_endpoint(w, pipe_ref));
    return REAL(w, usb_pipe_fn, USB_ABORT_PIPE)(w->real, pipe_ref);
}

static IOReturn clear_stall(usb_wrapper *w, int slot, UInt8 pipe_ref)
{
    IOReturn kr = REAL(w, usb_pipe_fn, slot)(w->real, pipe_ref);
    say("clear_halt ep=0x%02x -> %d", pipe_endpoint(w, pipe_ref), kr ? -1 : 0);
    return kr;
}

static IOReturn W_ClearPipeStall(void *self, UInt8 pipe_ref)
{
    return clear_stall(self, USB_CLEAR_PIPE_STALL, pipe_ref);
}

static IOReturn W_ClearPipeStallBothEnds(void *self, UInt8 pipe_ref)
{
    return clear_stall(self, USB_CLEAR_PIPE_STALL_BOTH_ENDS, pipe_ref);
}

/* The lines of a finished synchronous read; `kr` is the real result. */
static void read_done(usb_wrapper *w, UInt8 pipe_ref, void *buf, UInt32 *size, UInt32 asked,
                      double started, IOReturn kr)
{
    UInt8 endpoint = pipe_endpoint(w, pipe_ref);
    int moved = kr ? -1 : (size ? (int)*size : 0);
    char elapsed[32];
    duration_text(elapsed, sizeof elapsed, started, trace_ms());
    say("BULK ep=0x%02x len=%u -> %d moved=%d in %s ms", endpoint, asked, kr ? -1 : 0, moved,
        elapsed);
    if (kr)
        say("  (bulk kr=0x%08x)", (unsigned)kr);
    else if (size)
        sample_bulk(endpoint, buf, *size);
}

static void write_done(usb_wrapper *w, UInt8 pipe_ref, void *buf, UInt32 size, double started,
                       IOReturn kr)
{
    UInt8 endpoint = pipe_endpoint(w, pipe_ref);
    char elapsed[32];
    duration_text(elapsed, sizeof elapsed, started, trace_ms());
    say("BULK ep=0x%02x len=%u -> %d moved=%d in %s ms", endpoint, size, kr ? -1 : 0,
        kr ? -1 : (int)size, elapsed);
    if (kr)
        say("  (bulk kr=0x%08x)", (unsigned)kr);
    else
        diagnostic_bulk_out(endpoint, buf, size);
}

static IOReturn W_ReadPipe(void *self, UInt8 pipe_ref, void *buf, UInt32 *size)
{
    usb_wrapper *w = self;
    UInt32 asked = size ? *size : 0;
    double started = trace_ms();
    IOReturn kr = REAL(w, usb_read_pipe_fn, USB_READ_PIPE)(w->real, pipe_ref, buf, size);
    read_done(w, pipe_ref, buf, size, asked, started, kr);
    return kr;
}

static IOReturn W_ReadPipeTO(void *self, UInt8 pipe_ref, void *buf, UInt32 *size,
                             UInt32 no_data_timeout, UInt32 completion_timeout)
{
    usb_wrapper *w = self;
    UInt32 asked = size ? *size : 0;
    double started = trace_ms();
    IOReturn kr = REAL(w, usb_read_pipe_to_fn, USB_READ_PIPE_TO)(
        w->real, pipe_ref, buf, size, no_data_timeout, completion_timeout);
    read_done(w, pipe_ref, buf, size, asked, started, kr);
    return kr;
}

static IOReturn W_WritePipe(void *self, UInt8 pipe_ref, void *buf, UInt32 size)
{
    usb_wrapper *w = self;
    double started = trace_ms();
    IOReturn kr = REAL(w, usb_write_pipe_fn, USB_WRITE_PIPE)(w->real, pipe_ref, buf, size);
    write_done(w, pipe_ref, buf, size, started, kr);
    return kr;
}

static IOReturn W_WritePipeTO(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                              UInt32 no_data_timeout, UInt32 completion_timeout)
{
    usb_wrapper *w = self;
    double started = trace_ms();
    IOReturn kr = REAL(w, usb_write_pipe_to_fn, USB_WRITE_PIPE_TO)(
        w->real, pipe_ref, buf, size, no_data_timeout, completion_timeout);
    write_done(w, pipe_ref, buf, size, started, kr);
    return kr;
}

/* The SUBMIT line; endpoint and length were taken before the real call,
 * since the completion may already have released the context. */
static void submitted(UInt8 endpoint, UInt32 length, IOReturn kr, async_context *ctx)
{
    say("SUBMIT BULK ep=0x%02x len=%u -> %d", endpoint, length, kr ? -1 : 0);
    if (kr) {
        say("  (submit kr=0x%08x)", (unsigned)kr);
        free(ctx);
    }
}

/* Without memory for a context the caller's own completion is passed on
 * untraced; the SUBMIT line is written either way. */
static IOReturn pipe_async(usb_wrapper *w, int slot, UInt8 pipe_ref, void *buf, UInt32 size,
                           IOAsyncCallback1 callback, void *refcon)
{
    usb_pipe_async_fn real = REAL(w, usb_pipe_async_fn, slot);
    UInt8 endpoint;
    async_context *ctx = submit(w, pipe_ref, buf, size, callback, refcon, &endpoint);
    IOReturn kr = ctx ? real(w->real, pipe_ref, buf, size, pipe_done, ctx)
                      : real(w->real, pipe_ref, buf, size, callback, refcon);
    submitted(endpoint, size, kr, ctx);
    return kr;
}

static IOReturn pipe_async_to(usb_wrapper *w, int slot, UInt8 pipe_ref, void *buf, UInt32 size,
                              UInt32 no_data_timeout, UInt32 completion_timeout,
                              IOAsyncCallback1 callback, void *refcon)
{
    usb_pipe_async_to_fn real = REAL(w, usb_pipe_async_to_fn, slot);
    UInt8 endpoint;
    async_context *ctx = submit(w, pipe_ref, buf, size, callback, refcon, &endpoint);
    IOReturn kr = ctx ? real(w->real, pipe_ref, buf, size, no_data_timeout, completion_timeout,
                             pipe_done, ctx)
                      : real(w->real, pipe_ref, buf, size, no_data_timeout, completion_timeout,
                             callback, refcon);
    submitted(endpoint, size, kr, ctx);
    return kr;
}

static IOReturn W_ReadPipeAsync(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                IOAsyncCallback1 callback, void *refcon)
{
    return pipe_async(self, USB_READ_PIPE_ASYNC, pipe_ref, buf, size, callback, refcon);
}

static IOReturn W_WritePipeAsync(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                 IOAsyncCallback1 callback, void *refcon)
{
    return pipe_async(self, USB_WRITE_PIPE_ASYNC, pipe_ref, buf, size, callback, refcon);
}

static IOReturn W_ReadPipeAsyncTO(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                  UInt32 no_data_timeout, UInt32 completion_timeout,
                                  IOAsyncCallback1 callback, void *refcon)
{
    return pipe_async_to(self, USB_READ_PIPE_ASYNC_TO, pipe_ref, buf, size, no_data_timeout,
                         completion_timeout, callback, refcon);
}

static IOReturn W_WritePipeAsyncTO(void *self, UInt8 pipe_ref, void *buf, UInt32 size,
                                   UInt32 no_data_timeout, UInt32 completion_timeout,
                                   IOAsyncCallback1 callback, void *refcon)
{
    return pipe_async_to(self, USB_WRITE_PIPE_ASYNC_TO, pipe_ref, buf, size, no_data_timeout,
                         completion_timeout, callback, refcon);
}

/* ---- making wrappers ---- */

typedef struct {
    int position;
    usb_slot device;
    usb_slot interface;
} slot_replacement;

#define SLOT(fn) ((usb_slot)(fn))

static const slot_replacement k_replacements[] = {
    {USB_QUERY_INTERFACE, SLOT(W_QueryInterface), SLOT(W_QueryInterface)},
    {USB_ADD_REF, SLOT(W_AddRef), SLOT(W_AddRef)},
    {USB_RELEASE, SLOT(W_Release), SLOT(W_Release)},
    {64, SLOT(W_USBDeviceOpen), SLOT(W_USBInterfaceOpen)},
    {72, SLOT(W_USBDeviceClose), SLOT(W_USBInterfaceClose)},
    {104, SLOT(W_GetDeviceVendor), NULL},
    {112, SLOT(W_GetDeviceProduct), NULL},
    {144, SLOT(W_GetDeviceSpeed), NULL},
    {184, SLOT(W_SetConfiguration), NULL},
    {192, NULL, SLOT(W_ControlRequest)},
    {200, SLOT(W_ResetDevice), SLOT(W_ControlRequestAsync)},
    {208, SLOT(W_DeviceRequest), NULL},
    {216, SLOT(W_DeviceRequestAsync), NULL},
    {224, NULL, SLOT(W_AbortPipe)},
    {232, SLOT(W_USBDeviceOpenSeize), NULL},
    {240, SLOT(W_DeviceRequestTO), SLOT(W_ClearPipeStall)},
    {248, SLOT(W_DeviceRequestAsyncTO), SLOT(W_ReadPipe)},
    {256, NULL, SLOT(W_WritePipe)},
    {264, NULL, SLOT(W_ReadPipeAsync)},
    {272, NULL, SLOT(W_WritePipeAsync)},
    {296, SLOT(W_USBDeviceReEnumerate), SLOT(W_ControlRequestTO)},
    {304, NULL, SLOT(W_ControlRequestAsyncTO)},
    {312, NULL, SLOT(W_ReadPipeTO)},
    {320, NULL, SLOT(W_WritePipeTO)},
    {328, NULL, SLOT(W_ReadPipeAsyncTO)},
    {336, NULL, SLOT(W_WritePipeAsyncTO)},
    {352, NULL, SLOT(W_USBInterfaceOpenSeize)},
    {360, NULL, SLOT(W_ClearPipeStallBothEnds)},
};

static void *wrap_new(void *real, int kind, UInt64 table_size)
{
    /* Without memory for a wrapper the caller keeps the real object. */
    usb_wrapper *w = calloc(1, sizeof *w);
    if (!w) return NULL;
    w->second_word = ((void **)real)[1];
    w->real = real;
    w->kind = kind;
    w->table_size = table_size;
    memcpy(w->table_copy, *(usb_slot **)real, (size_t)table_size);
    w->table = w->table_copy;

    if (kind == KIND_PLUGIN) {
        w->table_copy[USB_SLOT_INDEX(USB_QUERY_INTERFACE)] = SLOT(W_QueryInterface);
        w->table_copy[USB_SLOT_INDEX(USB_ADD_REF)] = SLOT(W_AddRef);
        w->table_copy[USB_SLOT_INDEX(USB_RELEASE)] = SLOT(W_Release);
        return w;
    }
    for (size_t i = 0; i < sizeof k_replacements / sizeof k_replacements[0]; i++) {
        const slot_replacement *r = &k_replacements[i];
        usb_slot fn = kind == KIND_DEVICE ? r->device : r->interface;
        if (fn && table_size >= (UInt64)r->position + USB_SLOT_BYTES)
            w->table_copy[USB_SLOT_INDEX(r->position)] = fn;
    }
    return w;
}

/* ---- the interposed call ---- */

TAP_HIDDEN kern_return_t my_IOCreatePlugInInterfaceForService(io_service_t service,
                                                              CFUUIDRef plugin_type,
                                                              CFUUIDRef interface_type,
                                                              IOCFPlugInInterface ***plugin,
                                                              SInt32 *score)
{
    setup();
    create_plugin_fn real = real_create();
    /* No provider in this process at all: nothing to forward to. */
    if (!real) return kIOReturnError;
    kern_return_t kr = real(service, plugin_type, interface_type, plugin, score);
    if (!plugin || kr != kIOReturnSuccess || !*plugin) return kr;
    if (!versions_ready()) return kr; /* CoreFoundation not found */
    if (g_cf.equal(plugin_type, g_device_user_client) ||
        g_cf.equal(plugin_type, g_interface_user_client)) {
        void *wrapper = wrap_new(*plugin, KIND_PLUGIN, USB_PLUGIN_TABLE_BYTES);
        if (wrapper) *plugin = wrapper;
    }
    return kr;
}

#if defined(__APPLE__)
/* The dynamic loader sends every other image's calls to the replacement. */
__attribute__((used)) static const struct {
    create_plugin_fn replacement;
    create_plugin_fn replacee;
} interposers[] __attribute__((section("__DATA_CONST,__interpose"))) = {
    {my_IOCreatePlugInInterfaceForService, IOCreatePlugInInterfaceForService},
};
#else
/* Preloaded ahead of the provider, this definition is the one callers bind to. */
__attribute__((visibility("default"))) kern_return_t
IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                  CFUUIDRef interfaceType, IOCFPlugInInterface ***theInterface,
                                  SInt32 *theScore)
{
    return my_IOCreatePlugInInterfaceForService(service, pluginType, interfaceType, theInterface,
                                                theScore);
}
#endif

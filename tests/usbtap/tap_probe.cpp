// A stand-in vendor probe for the trace library's tests: it drives the fake
// IOKit through the ordinary calls, one step per argument ("verb:a,b,c"), and
// prints what the caller sees on standard output. It is run with libusbtap
// preloaded, so the interposition is the real one.
#include "fake_iokit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

fake_pipe g_pipes[40];
fake_usb_device g_camera;
void *g_plugin;
void *g_device;
std::vector<void *> g_interfaces;
void *g_interface;
IOUSBDevRequestTO g_request;
int g_errnoAtMain; // errno as main() found it

usb_slot slotOf(void *object, int position)
{
    return (*static_cast<usb_slot **>(object))[USB_SLOT_INDEX(position)];
}

template <typename Fn> Fn member(void *object, int position)
{
    return reinterpret_cast<Fn>(slotOf(object, position));
}

std::vector<unsigned long> numbers(const std::string &args)
{
    std::vector<unsigned long> out;
    size_t start = 0;
    while (start < args.size()) {
        size_t comma = args.find(',', start);
        if (comma == std::string::npos) comma = args.size();
        out.push_back(std::strtoul(args.substr(start, comma - start).c_str(), nullptr, 0));
        start = comma + 1;
    }
    return out;
}

unsigned long arg(const std::vector<unsigned long> &values, size_t i)
{
    if (i >= values.size()) {
        std::fprintf(stderr, "tap_probe: missing argument %zu\n", i);
        std::exit(2);
    }
    return values[i];
}

void *require(void *object, const char *what)
{
    if (!object) {
        std::fprintf(stderr, "tap_probe: no %s\n", what);
        std::exit(2);
    }
    return object;
}

void *makePlugin(const std::string &kind)
{
    io_service_t service = fake_add_service(
        &g_camera, kind == "intf" ? FAKE_INTERFACE_SERVICE : FAKE_DEVICE_SERVICE);
    const char *type = kind == "dev"    ? FAKE_DEVICE_USER_CLIENT_TYPE
                       : kind == "intf" ? FAKE_INTERFACE_USER_CLIENT_TYPE
                                        : "A1B2C3D4-0000-1111-2222-333344445555";
    IOCFPlugInInterface **plugin = nullptr;
    SInt32 score = -1;
    kern_return_t kr = IOCreatePlugInInterfaceForService(service, fake_uuid(type),
                                                         fake_uuid(FAKE_CF_PLUGIN_INTERFACE),
                                                         &plugin, &score);
    std::printf("plugin kr=0x%08x null=%d wrapped=%d\n", static_cast<unsigned>(kr),
                plugin == nullptr, plugin != nullptr && !fake_is_object(plugin));
    return plugin;
}

void *query(void *object, const CFUUIDBytes &iid)
{
    void *out = nullptr;
    HRESULT hr = member<usb_query_interface_fn>(object, USB_QUERY_INTERFACE)(object, iid, &out);
    std::printf("qi hr=0x%08x null=%d wrapped=%d\n", static_cast<unsigned>(hr), out == nullptr,
                out != nullptr && !fake_is_object(out));
    return out;
}

// Which slots of a wrapper's table differ from the real member, which are
// zero past the revision's table, and whether the second word was copied.
void describeSlots(void *object, int kind, unsigned size)
{
    const usb_slot *table = *static_cast<usb_slot **>(object);
    const usb_slot *real = fake_table_template(kind);
    std::string replaced;
    for (unsigned pos = 8; pos < size; pos += 8) {
        if (table[pos / 8] != real[pos / 8]) replaced += (replaced.empty() ? "" : ",") + std::to_string(pos);
    }
    bool clean = true;
    for (unsigned pos = size; pos < USB_MAX_TABLE_BYTES; pos += 8) clean = clean && table[pos / 8] == nullptr;
    std::printf("slots replaced=%s beyond=%s\n", replaced.c_str(), clean ? "zero" : "written");
}

void callback(void *refcon, IOReturn result, void *arg0)
{
    std::printf("callback refcon=%s kr=0x%08x count=%lu\n",
                refcon == reinterpret_cast<void *>(0x1234) ? "ok" : "wrong",
                static_cast<unsigned>(result), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg0)));
    std::fflush(stdout);
}

void *const kRefcon = reinterpret_cast<void *>(0x1234);

// A control request: form,type,request,value,index,length.
void control(const std::string &args, bool null_request)
{
    size_t comma = args.find(',');
    std::string form = args.substr(0, comma);
    std::vector<unsigned long> v = null_request ? std::vector<unsigned long>{}
                                                : numbers(args.substr(comma + 1));
    static std::vector<UInt8> data;
    IOUSBDevRequestTO &req = g_request;
    req = IOUSBDevRequestTO{};
    if (!null_request) {
        req.bmRequestType = static_cast<UInt8>(arg(v, 0));
        req.bRequest = static_cast<UInt8>(arg(v, 1));
        req.wValue = static_cast<UInt16>(arg(v, 2));
        req.wIndex = static_cast<UInt16>(arg(v, 3));
        req.wLength = static_cast<UInt16>(arg(v, 4));
        data.assign(req.wLength, 0);
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<UInt8>(i * 7 + 1);
        req.pData = req.wLength ? data.data() : nullptr;
        req.wLenDone = 0xdead;
    }
    IOUSBDevRequest *plain = null_request ? nullptr : reinterpret_cast<IOUSBDevRequest *>(&req);
    IOUSBDevRequestTO *timed = null_request ? nullptr : &req;
    IOReturn kr;
    void *d = g_device, *i = g_interface;
    if (form == "dev")
        kr = member<usb_device_request_fn>(require(d, "device"), USB_DEVICE_REQUEST)(d, plain);
    else if (form == "devto")
        kr = member<usb_device_request_to_fn>(require(d, "device"), USB_DEVICE_REQUEST_TO)(d, timed);
    else if (form == "devasync")
        kr = member<usb_device_request_async_fn>(require(d, "device"), USB_DEVICE_REQUEST_ASYNC)(
            d, plain, callback, kRefcon);
    else if (form == "devasyncto")
        kr = member<usb_device_request_async_to_fn>(require(d, "device"), USB_DEVICE_REQUEST_ASYNC_TO)(
            d, timed, callback, kRefcon);
    else if (form == "intf")
        kr = member<usb_control_request_fn>(require(i, "interface"), USB_CONTROL_REQUEST)(i, 0, plain);
    else if (form == "intfto")
        kr = member<usb_control_request_to_fn>(require(i, "interface"), USB_CONTROL_REQUEST_TO)(i, 0, timed);
    else if (form == "intfasync")
        kr = member<usb_control_request_async_fn>(require(i, "interface"), USB_CONTROL_REQUEST_ASYNC)(
            i, 0, plain, callback, kRefcon);
    else if (form == "intfasyncto")
        kr = member<usb_control_request_async_to_fn>(require(i, "interface"),
                                                     USB_CONTROL_REQUEST_ASYNC_TO)(i, 0, timed, callback, kRefcon);
    else {
        std::fprintf(stderr, "tap_probe: unknown control form %s\n", form.c_str());
        std::exit(2);
    }
    std::printf("ctrl kr=0x%08x\n", static_cast<unsigned>(kr));
}

std::vector<UInt8> &bulkBuffer(size_t size)
{
    static std::vector<UInt8> buffer;
    buffer.assign(size, 0);
    for (size_t i = 0; i < size; i++) buffer[i] = static_cast<UInt8>(i * 7 + 1);
    return buffer;
}

void bulk(const std::string &verb, const std::vector<unsigned long> &v)
{
    void *i = require(g_interface, "interface");
    UInt8 pipe = static_cast<UInt8>(arg(v, 0));
    IOReturn kr;
    if (verb == "read-null") {
        kr = member<usb_read_pipe_fn>(i, USB_READ_PIPE)(i, pipe, bulkBuffer(16).data(), nullptr);
        std::printf("read kr=0x%08x\n", static_cast<unsigned>(kr));
        return;
    }
    UInt32 size = static_cast<UInt32>(arg(v, 1));
    std::vector<UInt8> &buf = bulkBuffer(size);
    if (verb == "read" || verb == "readto") {
        kr = verb == "read" ? member<usb_read_pipe_fn>(i, USB_READ_PIPE)(i, pipe, buf.data(), &size)
                            : member<usb_read_pipe_to_fn>(i, USB_READ_PIPE_TO)(i, pipe, buf.data(), &size, 5, 6);
        std::printf("read kr=0x%08x size=%u\n", static_cast<unsigned>(kr), size);
    } else if (verb == "write") {
        kr = member<usb_write_pipe_fn>(i, USB_WRITE_PIPE)(i, pipe, buf.data(), size);
        std::printf("write kr=0x%08x\n", static_cast<unsigned>(kr));
    } else if (verb == "writeto") {
        kr = member<usb_write_pipe_to_fn>(i, USB_WRITE_PIPE_TO)(i, pipe, buf.data(), size, 5, 6);
        std::printf("write kr=0x%08x\n", static_cast<unsigned>(kr));
    } else {
        // Asynchronous: the buffer must outlive the completion.
        void *owned = std::calloc(size ? size : 1, 1);
        std::memcpy(owned, buf.data(), size);
        if (verb == "readasync")
            kr = member<usb_pipe_async_fn>(i, USB_READ_PIPE_ASYNC)(i, pipe, owned, size, callback, kRefcon);
        else if (verb == "writeasync")
            kr = member<usb_pipe_async_fn>(i, USB_WRITE_PIPE_ASYNC)(i, pipe, owned, size, callback, kRefcon);
        else if (verb == "readasyncto")
            kr = member<usb_pipe_async_to_fn>(i, USB_READ_PIPE_ASYNC_TO)(i, pipe, owned, size, 5, 6, callback, kRefcon);
        else if (verb == "writeasyncto")
            kr = member<usb_pipe_async_to_fn>(i, USB_WRITE_PIPE_ASYNC_TO)(i, pipe, owned, size, 5, 6, callback, kRefcon);
        else {
            std::fprintf(stderr, "tap_probe: unknown step %s\n", verb.c_str());
            std::exit(2);
        }
        std::printf("submit kr=0x%08x\n", static_cast<unsigned>(kr));
    }
}

// Several threads reading at once, each on its own interface wrapper, while
// completions of asynchronous reads arrive on yet other threads.
struct StressArgs {
    void *interface;
    int reads;
};

void *stressReader(void *raw)
{
    auto *args = static_cast<StressArgs *>(raw);
    UInt8 buf[64];
    for (int n = 0; n < args->reads; n++) {
        UInt32 size = sizeof buf;
        member<usb_read_pipe_fn>(args->interface, USB_READ_PIPE)(args->interface, 1, buf, &size);
        void *owned = std::calloc(32, 1);
        member<usb_pipe_async_fn>(args->interface, USB_READ_PIPE_ASYNC)(args->interface, 3, owned, 32, nullptr, nullptr);
    }
    return nullptr;
}

void stress(const std::vector<unsigned long> &v)
{
    int threads = static_cast<int>(arg(v, 0)), reads = static_cast<int>(arg(v, 1));
    fake_iokit_script()->deliver_before_return = 1;
    std::vector<pthread_t> ids(threads);
    std::vector<StressArgs> args(threads);
    for (int t = 0; t < threads; t++) {
        CFUUIDBytes iid;
        fake_interface_id(FAKE_KIND_INTERFACE, 616, &iid);
        args[t].interface = query(require(g_plugin, "plug-in"), iid);
        args[t].reads = reads;
    }
    for (int t = 0; t < threads; t++) pthread_create(&ids[t], nullptr, stressReader, &args[t]);
    for (int t = 0; t < threads; t++) pthread_join(ids[t], nullptr);
}

// Threads that look up new pipes on one interface wrapper at the same moment,
// round after round, each round on a fresh wrapper whose map the main thread
// has filled beforehand with 0 to 31 pipes, so that every fill level meets a
// crowd. The threads' first lookups leave GetPipeProperties together. Each
// read asks for as many bytes as its pipe reference, so that the trace tells
// which pipe a line belongs to.
constexpr int kRacePipes = 40;

struct Race {
    pthread_barrier_t ready;
    pthread_barrier_t end;
    void *interface = nullptr;
    int prefilled = 0;
    int rounds = 0;
};

struct Racer {
    Race *race;
    int index;
};

void readPipe(void *interface, int pipe, UInt32 size)
{
    UInt8 buf[64];
    member<usb_read_pipe_fn>(interface, USB_READ_PIPE)(interface, static_cast<UInt8>(pipe), buf, &size);
}

void readPipe(void *interface, int pipe) { readPipe(interface, pipe, static_cast<UInt32>(pipe)); }

void *racer(void *raw)
{
    auto *self = static_cast<Racer *>(raw);
    Race &race = *self->race;
    for (int round = 1; round <= race.rounds; round++) {
        pthread_barrier_wait(&race.ready);
        // Thread t starts at the t-th pipe not yet known and then goes
        // through all of them, so neighbours also ask for the same pipes.
        for (int n = 0; n < kRacePipes; n++)
            readPipe(race.interface, (race.prefilled + self->index + n) % kRacePipes + 1);
        pthread_barrier_wait(&race.end);
    }
    return nullptr;
}

// The wrapper as its caller sees it: its first two words and its table.
std::vector<usb_slot> snapshot(void *object)
{
    std::vector<usb_slot> words(2 + USB_MAX_TABLE_BYTES / USB_SLOT_BYTES);
    std::memcpy(words.data(), object, 2 * sizeof(usb_slot));
    std::memcpy(words.data() + 2, *static_cast<usb_slot **>(object), USB_MAX_TABLE_BYTES);
    return words;
}

void race(const std::vector<unsigned long> &v)
{
    int threads = static_cast<int>(arg(v, 0));
    Race race;
    race.rounds = static_cast<int>(arg(v, 1));
    pthread_barrier_init(&race.ready, nullptr, static_cast<unsigned>(threads + 1));
    pthread_barrier_init(&race.end, nullptr, static_cast<unsigned>(threads + 1));
    std::vector<Racer> racers(threads);
    std::vector<pthread_t> ids(threads);
    for (int t = 0; t < threads; t++) {
        racers[t] = Racer{&race, t};
        pthread_create(&ids[t], nullptr, racer, &racers[t]);
    }

    CFUUIDBytes iid;
    fake_interface_id(FAKE_KIND_INTERFACE, 616, &iid);
    void *plugin = require(g_plugin, "plug-in");
    std::vector<void *> wrappers;
    std::vector<std::vector<usb_slot>> before;
    int overfull = 0;
    for (int round = 1; round <= race.rounds; round++) {
        void *object = nullptr;
        member<usb_query_interface_fn>(plugin, USB_QUERY_INTERFACE)(plugin, iid, &object);
        wrappers.push_back(require(object, "interface"));
        before.push_back(snapshot(object));
        race.interface = object;
        race.prefilled = round % 32;
        for (int pipe = 1; pipe <= race.prefilled; pipe++) readPipe(object, pipe);
        // Each thread's first pipe is one of its own that is not yet known.
        fake_gather_pipe_properties(threads);
        pthread_barrier_wait(&race.ready);
        pthread_barrier_wait(&race.end);
        // Every pipe once more: a map of at most 32 entries leaves at least
        // 8 of the 40 pipes to be asked of GetPipeProperties again.
        unsigned long asked = fake_pipe_property_calls();
        for (int pipe = 1; pipe <= kRacePipes; pipe++) readPipe(object, pipe);
        if (fake_pipe_property_calls() - asked < static_cast<unsigned long>(kRacePipes - 32)) overfull++;
    }
    for (int t = 0; t < threads; t++) pthread_join(ids[t], nullptr);

    // Checked at the end, so that a stray write into an earlier wrapper counts too.
    int changed = 0;
    for (size_t n = 0; n < wrappers.size(); n++) changed += snapshot(wrappers[n]) != before[n];
    std::printf("race rounds=%d tables-changed=%d over-full=%d\n", race.rounds, changed, overfull);
}

// A wait status as a shell shows it.
int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs a program (words separated by blanks) with this process's
// environment, as a helper started by a probe would be. Without `wait` the
// helper outlives this process: it is executed only once this process has
// ended, which it sees by being given another parent.
void child(const std::string &command, bool wait)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= command.size()) {
        size_t blank = command.find(' ', start);
        if (blank == std::string::npos) blank = command.size();
        if (blank > start) words.push_back(command.substr(start, blank - start));
        start = blank + 1;
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (!wait) {
            while (getppid() == parent) usleep(1000);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    if (!wait) return;
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("child status=%d\n", exitStatus(status));
}

// A plain fork: the child makes one traced read and ends without exec.
void forkRead(const std::vector<unsigned long> &v)
{
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        readPipe(require(g_interface, "interface"), static_cast<int>(arg(v, 0)), static_cast<UInt32>(arg(v, 1)));
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("fork status=%d\n", exitStatus(status));
}

volatile sig_atomic_t g_alarms;

void onAlarm(int) { g_alarms = g_alarms + 1; }

// Traced transfers while SIGALRM comes every 50 microseconds, its handler
// installed without SA_RESTART: count,0 reads 64 bytes (a short line each),
// count,1 writes 3000 bytes (in diagnostics mode a 9 KB PAYLOAD line each).
void underSignals(const std::vector<unsigned long> &v)
{
    unsigned long count = arg(v, 0);
    bool long_lines = arg(v, 1) != 0;
    void *i = require(g_interface, "interface");
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval every{{0, 50}, {0, 50}};
    setitimer(ITIMER_REAL, &every, nullptr);
    std::vector<UInt8> &buf = bulkBuffer(3000);
    for (unsigned long n = 0; n < count; n++) {
        if (long_lines) {
            member<usb_write_pipe_fn>(i, USB_WRITE_PIPE)(i, 2, buf.data(), 3000);
        } else {
            UInt32 size = 64;
            member<usb_read_pipe_fn>(i, USB_READ_PIPE)(i, 1, buf.data(), &size);
        }
    }
    struct itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    std::printf("signals %s\n", g_alarms > 0 ? "came" : "none");
}

// Threads that trace without pause while the main thread forks; each child
// makes one traced read of 7 bytes and exits. A child still running after
// 10 seconds is taken to hang in the trace library, and is killed.
struct Tracers {
    void *interface;
    std::atomic<bool> stop{false};
};

void *tracer(void *raw)
{
    auto *t = static_cast<Tracers *>(raw);
    UInt8 buf[64];
    // Bounded, so that a parent stuck in its forks does not fill the disk.
    for (int n = 0; n < 500000 && !t->stop.load(); n++) {
        UInt32 size = sizeof buf;
        member<usb_read_pipe_fn>(t->interface, USB_READ_PIPE)(t->interface, 1, buf, &size);
    }
    return nullptr;
}

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void forksWhileTracing(const std::vector<unsigned long> &v)
{
    int threads = static_cast<int>(arg(v, 0)), children = static_cast<int>(arg(v, 1));
    Tracers tracers;
    tracers.interface = require(g_interface, "interface");
    readPipe(tracers.interface, 3, 7); // the child's pipe is known before it forks
    std::vector<pthread_t> ids(threads);
    for (int t = 0; t < threads; t++) pthread_create(&ids[t], nullptr, tracer, &tracers);
    int hung = 0, failed = 0;
    std::fflush(stdout);
    for (int n = 0; n < children; n++) {
        pid_t pid = fork();
        if (pid == 0) {
            readPipe(tracers.interface, 3, 7);
            _exit(0);
        }
        int status = 0;
        double deadline = monotonicSeconds() + 10;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (monotonicSeconds() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                hung++;
                break;
            }
            usleep(1000);
        }
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    tracers.stop = true;
    for (int t = 0; t < threads; t++) pthread_join(ids[t], nullptr);
    std::printf("forks=%d hung=%d failed=%d\n", children, hung, failed);
}

// A capture thread as vendor SDKs stop them: it reads in a loop until another
// thread cancels it (deferred) and joins it. `sent` is set only once
// pthread_cancel() has returned, so the read after it starts with the
// cancellation pending; until the loop's own pthread_testcancel(), the only
// cancellation points it passes are those inside the traced reads.
struct Capture {
    void *interface = nullptr;
    std::atomic<long> reads{0};
    std::atomic<bool> sent{false};
};

// Not instrumented by AddressSanitizer: the unwinding that a cancellation
// does skips the epilogues that would unpoison this frame's stack, and the
// thread's exit, which reuses that stack, would then be reported. The reads
// it calls return before the cancellation acts.
[[gnu::no_sanitize_address]] void *captureLoop(void *raw)
{
    auto *capture = static_cast<Capture *>(raw);
    for (;;) {
        readPipe(capture->interface, 1, 64);
        capture->reads.fetch_add(1);
        if (capture->sent.load()) {
            readPipe(capture->interface, 1, 64);
            pthread_testcancel();
        }
    }
    return nullptr;
}

// Rounds of: a capture thread cancelled and joined, then one traced read of 5
// bytes from this thread (then=0), or a fork whose child reads 6 bytes and
// exits (then=1). A round that hangs hangs the process: the test kills it.
void cancelRounds(const std::vector<unsigned long> &v)
{
    int rounds = static_cast<int>(arg(v, 0));
    bool forks = arg(v, 1) != 0;
    void *i = require(g_interface, "interface");
    int cancelled = 0, failed = 0;
    for (int round = 0; round < rounds; round++) {
        Capture capture;
        capture.interface = i;
        pthread_t id;
        pthread_create(&id, nullptr, captureLoop, &capture);
        while (capture.reads.load() < 3) sched_yield();
        pthread_cancel(id);
        capture.sent = true;
        void *result = nullptr;
        pthread_join(id, &result);
        cancelled += result == PTHREAD_CANCELED;
        if (!forks) {
            readPipe(i, 1, 5);
            continue;
        }
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            readPipe(i, 1, 6);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::printf("cancel rounds=%d cancelled=%d failed=%d\n", rounds, cancelled, failed);
}

struct CancelMode {
    int state;
    int type;
    bool operator==(const CancelMode &) const = default;
};

// Read by setting and setting back, the only way there is.
CancelMode cancelMode()
{
    CancelMode mode{};
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mode.state);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &mode.type);
    pthread_setcanceltype(mode.type, &ignored);
    pthread_setcancelstate(mode.state, &ignored);
    return mode;
}

CancelMode setCancelMode(CancelMode mode)
{
    CancelMode old{};
    int ignored;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old.state);
    pthread_setcanceltype(mode.type, &old.type);
    pthread_setcancelstate(mode.state, &ignored);
    return old;
}

// Each cancel state and type in turn: a traced read, and a fork, leave them
// as they were, in the parent and in the child. No cancellation is pending.
void cancelModesKept()
{
    void *i = require(g_interface, "interface");
    int kept = 0;
    std::fflush(stdout);
    for (int state : {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DISABLE}) {
        for (int type : {PTHREAD_CANCEL_DEFERRED, PTHREAD_CANCEL_ASYNCHRONOUS}) {
            const CancelMode want{state, type};
            CancelMode old = setCancelMode(want);
            readPipe(i, 1, 4);
            bool same = cancelMode() == want;
            pid_t pid = fork();
            if (pid == 0) _exit(cancelMode() == want ? 0 : 1);
            same = same && cancelMode() == want;
            setCancelMode(old);
            int status = 0;
            waitpid(pid, &status, 0);
            kept += same && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    }
    std::printf("cancel modes kept=%d of 4\n", kept);
}

void step(const std::string &text)
{
    size_t colon = text.find(':');
    std::string verb = text.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    std::vector<unsigned long> v = numbers(rest);
    fake_script *script = fake_iokit_script();

    if (verb == "plugin") {
        g_plugin = makePlugin(rest);
    } else if (verb == "create-result") {
        script->create_result = static_cast<kern_return_t>(arg(v, 0));
    } else if (verb == "create-null") {
        script->create_null = 1;
    } else if (verb == "query-result") {
        script->query_result = static_cast<HRESULT>(arg(v, 0));
    } else if (verb == "qi") {
        CFUUIDBytes iid;
        if (!fake_uuid_bytes(rest.c_str(), &iid)) std::exit(2);
        query(require(g_plugin, "plug-in"), iid);
    } else if (verb == "qidev") {
        // Asked of a device wrapper rather than of the plug-in.
        CFUUIDBytes iid;
        if (!fake_uuid_bytes(rest.c_str(), &iid)) std::exit(2);
        g_interface = query(require(g_device, "device"), iid);
        g_interfaces.push_back(g_interface);
    } else if (verb == "dev" || verb == "intf") {
        // A fresh plug-in of the matching user client unless one exists.
        bool device = verb == "dev";
        if (!g_plugin) g_plugin = makePlugin(verb);
        CFUUIDBytes iid;
        unsigned size = static_cast<unsigned>(arg(v, 0));
        if (!fake_interface_id(device ? FAKE_KIND_DEVICE : FAKE_KIND_INTERFACE, size, &iid)) std::exit(2);
        void *object = query(g_plugin, iid);
        if (device) {
            g_device = object;
        } else {
            g_interfaces.push_back(object);
            g_interface = object;
        }
    } else if (verb == "slots") {
        bool device = rest.rfind("dev", 0) == 0;
        void *object = require(device ? g_device : g_interface, "object");
        describeSlots(object, device ? FAKE_KIND_DEVICE : FAKE_KIND_INTERFACE,
                      static_cast<unsigned>(std::strtoul(rest.substr(rest.find(',') + 1).c_str(), nullptr, 0)));
    } else if (verb == "props") {
        // An unreplaced member called with the wrapper as its object.
        void *i = require(g_interface, "interface");
        UInt8 direction = 0, number = 0, type = 0, interval = 0;
        UInt16 packet = 0;
        IOReturn kr = member<usb_get_pipe_properties_fn>(i, USB_GET_PIPE_PROPERTIES)(
            i, static_cast<UInt8>(arg(v, 0)), &direction, &number, &type, &packet, &interval);
        std::printf("props kr=0x%08x direction=%u number=%u packet=%u\n", static_cast<unsigned>(kr),
                    direction, number, packet);
    } else if (verb == "lendone") {
        std::printf("lendone=%u\n", g_request.wLenDone);
    } else if (verb == "use") {
        g_interface = g_interfaces.at(arg(v, 0));
    } else if (verb == "result") {
        script->result = static_cast<IOReturn>(arg(v, 0));
    } else if (verb == "async") {
        script->async_result = static_cast<IOReturn>(arg(v, 0));
    } else if (verb == "moved") {
        script->moved = static_cast<UInt32>(arg(v, 0));
    } else if (verb == "early") {
        script->deliver_before_return = 1;
    } else if (verb == "deliver") {
        fake_deliver_completions();
    } else if (verb == "gpp") {
        std::printf("gpp=%lu\n", fake_pipe_property_calls());
    } else if (verb == "uuids") {
        std::printf("uuids=%ld\n", fake_live_uuids());
    } else if (verb == "speed") {
        g_camera.speed = static_cast<UInt8>(arg(v, 0));
        UInt8 speed = 0xee;
        void *d = require(g_device, "device");
        IOReturn kr = member<usb_get_u8_fn>(d, USB_GET_DEVICE_SPEED)(d, &speed);
        std::printf("speed kr=0x%08x value=%u\n", static_cast<unsigned>(kr), speed);
    } else if (verb == "vendor" || verb == "product") {
        UInt16 value = 0;
        void *d = require(g_device, "device");
        IOReturn kr = member<usb_get_u16_fn>(d, verb == "vendor" ? USB_GET_DEVICE_VENDOR : USB_GET_DEVICE_PRODUCT)(d, &value);
        std::printf("%s kr=0x%08x value=%04x\n", verb.c_str(), static_cast<unsigned>(kr), value);
    } else if (verb == "vendor-null") {
        void *d = require(g_device, "device");
        member<usb_get_u16_fn>(d, USB_GET_DEVICE_VENDOR)(d, nullptr);
    } else if (verb == "open" || verb == "seize" || verb == "close" || verb == "reset") {
        int pos = verb == "open" ? USB_DEVICE_OPEN : verb == "seize" ? USB_DEVICE_OPEN_SEIZE
                  : verb == "close" ? USB_DEVICE_CLOSE : USB_RESET_DEVICE;
        void *d = require(g_device, "device");
        std::printf("%s kr=0x%08x\n", verb.c_str(), static_cast<unsigned>(member<usb_plain_fn>(d, pos)(d)));
    } else if (verb == "config") {
        void *d = require(g_device, "device");
        member<usb_set_u8_fn>(d, USB_SET_CONFIGURATION)(d, static_cast<UInt8>(arg(v, 0)));
    } else if (verb == "reenum") {
        void *d = require(g_device, "device");
        member<usb_set_u32_fn>(d, USB_DEVICE_REENUMERATE)(d, static_cast<UInt32>(arg(v, 0)));
    } else if (verb == "claim" || verb == "claimseize" || verb == "release") {
        int pos = verb == "claim" ? USB_INTERFACE_OPEN : verb == "claimseize" ? USB_INTERFACE_OPEN_SEIZE
                                                                              : USB_INTERFACE_CLOSE;
        void *i = require(g_interface, "interface");
        std::printf("%s kr=0x%08x\n", verb.c_str(), static_cast<unsigned>(member<usb_plain_fn>(i, pos)(i)));
    } else if (verb == "interface-number") {
        g_camera.interface_number = static_cast<UInt8>(arg(v, 0));
    } else if (verb == "abort" || verb == "clear" || verb == "clearboth") {
        int pos = verb == "abort" ? USB_ABORT_PIPE : verb == "clear" ? USB_CLEAR_PIPE_STALL
                                                                     : USB_CLEAR_PIPE_STALL_BOTH_ENDS;
        void *i = require(g_interface, "interface");
        IOReturn kr = member<usb_pipe_fn>(i, pos)(i, static_cast<UInt8>(arg(v, 0)));
        std::printf("%s kr=0x%08x\n", verb.c_str(), static_cast<unsigned>(kr));
    } else if (verb == "ctrl") {
        control(rest, false);
    } else if (verb == "ctrl-null") {
        control(rest, true);
    } else if (verb == "stress") {
        stress(v);
    } else if (verb == "race") {
        race(v);
    } else if (verb == "child") {
        child(rest, true);
    } else if (verb == "late") {
        child(rest, false);
    } else if (verb == "setenv") {
        size_t eq = rest.find('=');
        setenv(rest.substr(0, eq).c_str(), rest.substr(eq + 1).c_str(), 1);
    } else if (verb == "fork") {
        forkRead(v);
    } else if (verb == "signals") {
        underSignals(v);
    } else if (verb == "forks") {
        forksWhileTracing(v);
    } else if (verb == "cancel") {
        cancelRounds(v);
    } else if (verb == "cancel-modes") {
        cancelModesKept();
    } else if (verb == "errno-at-main") {
        std::printf("errno at main=%d\n", g_errnoAtMain);
    } else if (verb == "addref" || verb == "release-ref") {
        void *object = require(g_plugin, "plug-in");
        ULONG n = member<usb_refcount_fn>(object, verb == "addref" ? USB_ADD_REF : USB_RELEASE)(object);
        std::printf("%s=%u\n", verb.c_str(), n);
    } else {
        bulk(verb, v);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    g_errnoAtMain = errno; // before anything of main's own can change it
    // Pipe r: endpoint number ((r-1) % 15) + 1, IN when r is odd; pipes past 40 are unknown.
    for (int r = 1; r <= 40; r++)
        g_pipes[r - 1] = fake_pipe{static_cast<UInt8>(r), static_cast<UInt8>(r % 2),
                                   static_cast<UInt8>((r - 1) % 15 + 1), 2, 512, 0};
    g_camera.vendor_id = 0x03c3;
    g_camera.product_id = 0x120a;
    g_camera.speed = 2;
    g_camera.pipes = g_pipes;
    g_camera.npipes = 40;
    for (int n = 1; n < argc; n++) step(argv[n]);
    return 0;
}

// One million synchronous 512-byte ReadPipe calls on a fake interface:
// untraced, traced to a file through libusbtap, and a bare write() of a line
// of the same length per call as the baseline. Prints the added cost of a
// traced call and its ratio to the bare write().
#include "fake_iokit.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double nowNs()
{
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void *interfaceOf(const fake_usb_device &device, const char *pluginType)
{
    io_service_t service = fake_add_service(&device, FAKE_INTERFACE_SERVICE);
    IOCFPlugInInterface **plugin = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService(service, fake_uuid(pluginType), fake_uuid(FAKE_CF_PLUGIN_INTERFACE),
                                          &plugin, &score) != 0)
        std::exit(1);
    CFUUIDBytes iid;
    fake_interface_id(FAKE_KIND_INTERFACE, 616, &iid);
    void *object = nullptr;
    auto query = reinterpret_cast<usb_query_interface_fn>((*reinterpret_cast<usb_slot **>(plugin))[1]);
    if (query(plugin, iid, &object) != 0) std::exit(1);
    return object;
}

double readLoop(void *object, long calls)
{
    auto read = reinterpret_cast<usb_read_pipe_fn>((*static_cast<usb_slot **>(object))[USB_SLOT_INDEX(USB_READ_PIPE)]);
    std::vector<UInt8> buf(512);
    double start = nowNs();
    for (long n = 0; n < calls; n++) {
        UInt32 size = 512;
        if (read(object, 1, buf.data(), &size) != 0 || size != 512) std::exit(1);
    }
    return (nowNs() - start) / double(calls);
}

} // namespace

int main(int argc, char **argv)
{
    long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string tracePath = dir + "/usbtap-bench-trace.txt", barePath = dir + "/usbtap-bench-bare.txt";

    // The library must be preloaded to interpose: run ourselves again with it.
    if (!std::getenv("USBTAP_BENCH_CHILD")) {
        setenv("USBTAP_BENCH_CHILD", "1", 1);
        setenv("LD_PRELOAD", USBTAP_LIBRARY, 1);
        setenv("IOKIT_TRACE", tracePath.c_str(), 1);
        unsetenv("PROBE_DIAGNOSTIC");
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }

    static const fake_pipe pipes[] = {{1, 1, 1, 2, 512, 0}};
    fake_usb_device device{};
    device.vendor_id = 0x03c3;
    device.product_id = 0x120a;
    device.pipes = pipes;
    device.npipes = 1;

    // A plug-in of another type is not wrapped, so neither is its interface.
    void *plain = interfaceOf(device, "A1B2C3D4-0000-1111-2222-333344445555");
    void *traced = interfaceOf(device, FAKE_INTERFACE_USER_CLIENT_TYPE);
    if (fake_is_object(traced) || !fake_is_object(plain)) {
        std::fprintf(stderr, "bench_usbtap: the library is not interposed\n");
        return 1;
    }

    // A line as long as a traced one ("%9.3f " prefix, message, line feed).
    std::string line = "  123.456 BULK ep=0x81 len=512 -> 0 moved=512 in 0.0 ms\n";
    int fd = open(barePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 1;

    // The three loops take turns in rounds, so that drift of the machine and
    // of the growing files weighs on each of them alike.
    const int rounds = 10;
    long perRound = calls / rounds;
    double untracedNs = 0, tracedNs = 0, bareNs = 0;
    for (int r = 0; r < rounds; r++) {
        untracedNs += readLoop(plain, perRound) / rounds;
        tracedNs += readLoop(traced, perRound) / rounds;
        double start = nowNs();
        for (long n = 0; n < perRound; n++)
            if (write(fd, line.data(), line.size()) != ssize_t(line.size())) return 1;
        bareNs += (nowNs() - start) / double(perRound) / rounds;
    }
    close(fd);
    calls = perRound * rounds;

    std::printf("calls: %ld (512-byte ReadPipe, line of %zu bytes)\n", calls, line.size());
    std::printf("untraced:          %8.1f ns/call\n", untracedNs);
    std::printf("traced to a file:  %8.1f ns/call\n", tracedNs);
    std::printf("bare write():      %8.1f ns/call\n", bareNs);
    std::printf("added per traced call: %.1f ns = %.2fx the bare write() (goal <= 1.50x)\n", tracedNs - untracedNs,
                (tracedNs - untracedNs) / bareNs);
    unlink(tracePath.c_str());
    unlink(barePath.c_str());
    return 0;
}

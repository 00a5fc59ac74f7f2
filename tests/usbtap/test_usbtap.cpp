// Runs the stand-in probe with libusbtap preloaded and compares the trace it
// leaves. Each trace line's time prefix is checked for its form and then
// stripped; durations ("in 0.0 ms") are shown as "in T ms".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// The endpoint the probe's fake interface gives pipe `r`: 1..15 over and
// over, inward for odd pipes.
unsigned endpointOfPipe(int r) { return unsigned((r - 1) % 15 + 1) | (r % 2 ? 0x80u : 0u); }

using Lines = std::vector<std::string>;

// Gives each test case a folder of its own: it is created under TMPDIR, or under /tmp when TMPDIR
// is unset or empty, and it is removed with all its contents when the object goes out of scope. A
// table loop that declares one per row therefore starts every row empty.
struct TempDir {
    std::string path;
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/usbtap-test-XXXXXX";
        // mkdtemp() replaces the trailing XXXXXX in place, so it needs a writable buffer that ends
        // in a NUL; a std::string's const c_str() will not do.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // No case can run without its folder, so failing here ends the whole test binary rather
        // than one case.
        if (!mkdtemp(buf.data())) std::abort();
        path = buf.data();
    }
    ~TempDir()
    {
        // The path is put in single quotes so that spaces in TMPDIR keep it one argument to rm.
        std::string cmd = "rm -rf '" + path + "'";
        // A failed removal is only reported. The destructor runs after the case's assertions, so
        // it has no test left to fail.
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Used to check that a trace file which must not be created really is absent; any stat() success
// counts, whatever the kind of file.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the file's bytes unchanged. When the file cannot be opened, the stream buffer is empty
// and the result is an empty string, which a comparison then reports as a trace with no lines.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on line feeds. A final line feed adds no empty last line, but a blank line inside the
// text is kept: "a\nb\n" gives {"a","b"} and "a\n\nb" gives {"a","","b"}. Text with no final line
// feed still yields its last piece.
Lines splitLines(const std::string &text)
{
    Lines lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Moves past the line feed. When no line feed was found, end is the text's size, so start
        // goes beyond it and the loop ends.
        start = end + 1;
    }
    return lines;
}

// Checks the "%9.3f " prefix and returns the message behind it.
std::string stripTime(const std::string &line)
{
    // Finds the first blank after any padding. For "    1.234 init -> 0" the first non-blank is at
    // 4, so the blank is at 9. A line of blanks alone gives npos twice and lands in the failure
    // branch.
    size_t blank = line.find(' ', line.find_first_not_of(' '));
    if (blank == std::string::npos) {
        ADD_FAILURE() << "no time prefix: " << line.substr(0, 80);
        return line;
    }
    // number keeps the padding, so its width can be checked; value drops the padding, so its
    // characters can be checked.
    std::string number = line.substr(0, blank);
    size_t digits = number.find_first_not_of(' ');
    std::string value = number.substr(digits);
    size_t dot = value.find('.');
    // "%9.3f" pads to exactly nine characters, and it is wider only when the value itself is, in
    // which case no padding is left (digits == 0). "    1.234" and "123456.789" pass; "1.23" and "
    // 12345.6789" fail. A digit must come before the dot and three must follow it.
    bool ok = (number.size() == 9 || (number.size() > 9 && digits == 0)) && dot != std::string::npos &&
              dot > 0 && value.size() - dot - 1 == 3 &&
              value.find_first_not_of("0123456789.") == std::string::npos;
    if (!ok) ADD_FAILURE() << "bad time prefix: '" << number << "' in " << line.substr(0, 80);
    // The message is everything after the single blank that ends the prefix, so blanks inside the
    // message survive.
    std::string message = line.substr(blank + 1);
    // Durations vary from run to run.
    if (message.rfind("BULK ", 0) == 0 || message.rfind("DONE ", 0) == 0) {
        // The last " in " is used, and only when the line ends in " ms", so "BULK ep=0x81 len=10
        // -> 0 moved=10 in 0.042 ms" becomes "... moved=10 in T ms". Any other suffix is left as
        // it stands.
        size_t in = message.rfind(" in ");
        if (in != std::string::npos && message.size() > 3 && message.compare(message.size() - 3, 3, " ms") == 0)
            message = message.substr(0, in) + " in T ms";
    }
    return message;
}

// A missing final line feed means the last line was cut off, so it is reported. The lines are
// still stripped and returned, so the comparison shows what arrived.
Lines traceMessages(const std::string &text)
{
    // Checked on the raw text because splitLines() treats a last line with and without a line feed
    // the same.
    if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "trace does not end with a line feed";
    Lines out;
    for (const std::string &line : splitLines(text)) out.push_back(stripTime(line));
    return out;
}

// Holds what one run left behind. status is the exit code, 128 plus the signal number after a
// signal, or -1 when the program never started.
struct ProbeRun {
    std::string out;
    std::string err;
    int status = -1;
    // Set only by runs that have a time limit.
    bool hung = false; // still running at its time limit, and killed
};

// Reads a pipe to its end on a thread of its own, so that the writer never
// waits for the test.
class PipeReader {
public:
    // The thread starts in the constructor, and it relies on fd_ and text_ being declared before
    // thread_ so that both exist before the lambda runs. Reading stops at end of file or at any
    // error other than EINTR; end of file comes only once every write end has been closed,
    // including copies held by children.
    explicit PipeReader(int fd) : fd_(fd), thread_([this] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text_.append(buf, size_t(n));
        }
    }) {}
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;
    // Joins when finish() was never called, so the object never destroys a joinable std::thread,
    // which would call std::terminate(). This can block until every writer has gone.
    ~PipeReader()
    {
        if (thread_.joinable()) finish();
    }
    // text_ is returned only after the join, so the reader thread has stopped touching it. The
    // descriptor is closed here and not by the thread.
    std::string finish()
    {
        thread_.join();
        close(fd_);
        return text_;
    }

private:
    int fd_;
    std::string text_;
    std::thread thread_;
};

// Waits for a process that leads its own group; after `limit` the whole
// group is killed, which tells a hang (the limit is far beyond any run's
// time, and no time is asserted on). False when it was killed.
bool waitWithin(pid_t pid, std::chrono::seconds limit, int &status)
{
    // Polls every 10 ms, because waitpid() with WNOHANG returns 0 while the child still runs.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // A negative pid signals the whole process group whose id is pid. This reaches
            // children only because runProgram made the process its group's leader when a limit is
            // given.
            kill(-pid, SIGKILL);
            // Reaps the killed process, so status holds the SIGKILL that runProgram turns into
            // 137.
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs args[0] with exactly the environment `env` (NAME=value entries); its
// standard error goes to a file, or to a pipe when `errToPipe`, which is then
// read until every process that holds it has ended. With a `limit`, the run
// and whatever it starts are killed once it is over.
ProbeRun runProgram(const TempDir &dir, Lines env, Lines args, bool errToPipe,
                    std::chrono::seconds limit = std::chrono::seconds(0))
{
    // env and args are taken by value so that data() yields the writable char pointers that
    // posix_spawn() expects. These pointers stay valid until the vectors are destroyed at the end
    // of this function.
    const char *program = args[0].c_str();
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Every run in one folder writes to the same two names, and each run truncates them, so a
    // second run in a folder replaces the first run's output.
    std::string outPath = dir.file("probe.out"), errPath = dir.file("probe.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The open happens in the child only. Descriptor 1 is the probe's standard output, whatever
    // the test process has as its own.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errPipe[2] = {-1, -1};
    if (errToPipe) {
        // Both ends are close-on-exec, so no other child inherits them. dup2() in the child gives
        // descriptor 2 a copy without that flag, so the probe keeps its standard error while the
        // original write end closes at exec.
        if (pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group id of 0 makes the child's own pid its group, which is what kill(-pid) in waitWithin
    // expects. Descendants that stay in the group are killed with it.
    if (limit.count()) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid;
    ProbeRun run;
    int started = posix_spawn(&pid, program, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write end at once. If it held one, the reader would never see end
    // of file and finish() would wait for ever.
    if (errToPipe) close(errPipe[1]);
    // The reader starts before the wait, so a probe that writes more than the pipe holds never
    // blocks waiting for the test. If the spawn failed, the reader sees end of file at once and
    // the unique_ptr joins it.
    std::unique_ptr<PipeReader> err(errToPipe ? new PipeReader(errPipe[0]) : nullptr);
    // run still has status -1 and empty texts, so the caller's status assertion fails too.
    if (started != 0) {
        ADD_FAILURE() << "could not start the probe";
        return run;
    }
    int status = 0;
    if (limit.count())
        run.hung = !waitWithin(pid, limit, status);
    else
        waitpid(pid, &status, 0);
    // Follows the shell's convention, so a child killed by SIGKILL (9) reports 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // For a pipe, finish() waits until every process holding the write end has exited, helpers
    // that outlive the probe included. The files are read only after the probe is reaped, when its
    // writes are complete.
    run.err = err ? err->finish() : slurp(errPath);
    run.out = slurp(outPath);
    return run;
}

// Runs the probe with the library preloaded, the given environment entries
// (NAME=value) added, and the given steps.
ProbeRun runProbe(const TempDir &dir, const Lines &env, const Lines &steps, const char *program = USBTAP_PROBE,
                  bool errToPipe = false, std::chrono::seconds limit = std::chrono::seconds(0))
{
    // The environment is built from nothing. Only these four variables pass through from the
    // test's own environment, so a trace variable set in the caller's shell never reaches the
    // probe.
    Lines entries;
    for (const char *keep : {"PATH", "TMPDIR", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char *v = std::getenv(keep)) entries.push_back(std::string(keep) + "=" + v);
    }
    // The sanitizer runtime does not come first when a library is preloaded,
    // and wrappers are never freed by design.
    std::string asan = "verify_asan_link_order=0:detect_leaks=0";
    // Options already set for the sanitizer come first, and these two are appended after them.
    if (const char *v = std::getenv("ASAN_OPTIONS")) asan = std::string(v) + ":" + asan;
    entries.push_back("ASAN_OPTIONS=" + asan);
    // The library under test is loaded into every run, including the bare program and the SDK
    // probes.
    entries.push_back(std::string("LD_PRELOAD=") + USBTAP_LIBRARY);
    // The case's own entries come last. They may therefore add variables, but they do not remove
    // any of the ones above.
    entries.insert(entries.end(), env.begin(), env.end());
    Lines args{program};
    args.insert(args.end(), steps.begin(), steps.end());
    return runProgram(dir, entries, args, errToPipe, limit);
}

// Tests for a subsequence. Each needle must match a line that comes after the line matching the
// previous needle, and other lines may come in between. With haystack {a,x,b}, needles {a,b} pass
// and {b,a} fail; an empty list of needles always passes.
bool containsInOrder(const Lines &haystack, const Lines &needles)
{
    size_t at = 0;
    for (const std::string &line : haystack)
        if (at < needles.size() && line == needles[at]) {
            at++;
        }
    return at == needles.size();
}

std::string join(const Lines &lines)
{
    std::string out;
    // Lines longer than 300 characters are cut and marked with "...", so a failure message that
    // prints a 16 MiB PAYLOAD line stays readable.
    for (const std::string &l : lines) out += (l.size() > 300 ? l.substr(0, 300) + "..." : l) + "\n";
    return out;
}

// "%02x" values separated by blanks: byte i is pattern(i) for i in [from, to).
template <typename F> std::string hexOf(size_t from, size_t to, F pattern)
{
    // Each byte is masked to eight bits, so a pattern may exceed 255: outHex(0, 3) gives "01 08
    // 0f", and byte 37 of outHex is 260 & 0xff, printed as "04". An empty range yields "".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve((to - from) * 3);
    for (size_t i = from; i < to; i++) {
        if (i != from) out += ' ';
        unsigned b = pattern(i) & 0xff;
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
// Data that the fake device sends (IN) and that the probe sends (OUT).
std::string inHex(size_t from, size_t to) { return hexOf(from, to, [](size_t i) { return unsigned(i); }); }
// Byte i of the probe's OUT data is i*7+1 and byte i of the device's IN data is i itself, both
// taken modulo 256. inHex(24, 40) therefore runs from "18" to "27".
std::string outHex(size_t from, size_t to) { return hexOf(from, to, [](size_t i) { return unsigned(i * 7 + 1); }); }

// ---- trace output selection ----

// Whether or not the trace opens, main() finds errno at 0, as C promises.
TEST(TraceOutput, ChoosesFileByVariablesElseStandardError)
{
    // One row for each way of choosing the trace's destination. The probe's steps are the same in
    // every row, so each row differs only in its environment.
    struct Case {
        const char *name;
        Lines env;           // "@" stands for the temporary folder
        const char *tracedTo; // file name, or "stderr"
        Lines absent;        // files that must not be created
    };
    const Case cases[] = {
        {"both set: IOKIT_TRACE wins", {"IOKIT_TRACE=@/a.txt", "ASI_TRACE=@/b.txt"}, "a.txt", {"b.txt"}},
        {"only ASI_TRACE", {"ASI_TRACE=@/b.txt"}, "b.txt", {}},
        {"neither", {}, "stderr", {}},
        {"empty IOKIT_TRACE fails to open, ASI_TRACE unused", {"IOKIT_TRACE=", "ASI_TRACE=@/b.txt"}, "stderr", {"b.txt"}},
        {"unopenable path", {"IOKIT_TRACE=@/missing/a.txt"}, "stderr", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Lines env;
        // e is a copy, so the table stays unchanged. Only the first "@" is replaced, which is
        // enough because each entry holds at most one.
        for (std::string e : c.env) {
            size_t at = e.find('@');
            if (at != std::string::npos) e.replace(at, 1, dir.path);
            env.push_back(e);
        }
        // "errno-at-main" makes the probe report errno as main() saw it. "dev:320" and "open" give
        // exactly one traced call after init.
        ProbeRun run = runProbe(dir, env, {"errno-at-main", "dev:320", "open"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("errno at main=0\n"), std::string::npos) << run.out;
        // For each row the trace is read either from the named file in the folder or from the
        // captured standard error.
        std::string text = std::string(c.tracedTo) == "stderr" ? run.err : slurp(dir.file(c.tracedTo));
        EXPECT_EQ(traceMessages(text), (Lines{"init -> 0", "open -> 0"}));
        if (std::string(c.tracedTo) != "stderr") {
            // A trace that goes to a file must leave standard error empty. Nothing else is written
            // there, not even a message about the variable that lost.
            EXPECT_EQ(run.err, "");
        }
        // For example, ASI_TRACE's file must not appear when IOKIT_TRACE wins or fails to open.
        for (const std::string &f : c.absent) EXPECT_FALSE(exists(dir.file(f))) << f;
    }
}

TEST(TraceOutput, ExistingFileIsEmptied)
{
    TempDir dir;
    {
        // The old content is longer than the new trace. If the file were opened without
        // truncation, its tail would remain and show up as extra lines.
        std::ofstream old(dir.file("t.txt"));
        old << "an earlier run's trace that is longer than the new one\nsecond line\n";
    }
    // With no steps, the probe makes no traced call, so the trace holds only the init line.
    ProbeRun run = runProbe(dir, {"IOKIT_TRACE=" + dir.file("t.txt")}, {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(traceMessages(slurp(dir.file("t.txt"))), (Lines{"init -> 0"}));
}

TEST(TraceOutput, ProgramWithoutIOKitStillRuns)
{
    TempDir dir;
    // The bare program is run instead of the probe. The init line appears even though the program
    // makes no IOKit call of its own.
    ProbeRun run = runProbe(dir, {"IOKIT_TRACE=" + dir.file("t.txt")}, {}, USBTAP_BARE);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "bare ran\n");
    EXPECT_EQ(traceMessages(slurp(dir.file("t.txt"))), (Lines{"init -> 0"}));
}

// ---- line tables ----

struct LineCase {
    // A case name for SCOPED_TRACE, the extra environment entries, and the probe's steps, each
    // given as one argument.
    const char *name;
    Lines env;
    Lines steps;
    Lines trace;  // after "init -> 0"
    Lines output; // lines the probe must print, in this order (others may come between)
    // Defaults to empty, so rows may leave it out. Each line listed here must appear nowhere in
    // the probe's output.
    Lines absentOutput = {};
};

// Standard error is a pipe, so that a helper that outlives the probe has
// ended too before the trace is read.
void runLineCases(const std::vector<LineCase> &cases)
{
    // Each row gets a fresh folder and its own trace file, appended after the row's environment.
    // The trace expected is "init -> 0" followed by the row's lines, and it must match exactly.
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Lines env = c.env;
        env.push_back("IOKIT_TRACE=" + dir.file("trace.txt"));
        ProbeRun run = runProbe(dir, env, c.steps, USBTAP_PROBE, true);
        ASSERT_EQ(run.status, 0) << run.err;
        Lines expected{"init -> 0"};
        expected.insert(expected.end(), c.trace.begin(), c.trace.end());
        Lines got = traceMessages(slurp(dir.file("trace.txt")));
        // On a mismatch, the whole trace received is printed through join(), with its long lines
        // cut.
        EXPECT_EQ(got, expected) << "trace:\n" << join(got);
        Lines out = splitLines(run.out);
        EXPECT_TRUE(containsInOrder(out, c.output)) << "output:\n" << run.out;
        // Absent lines are looked up anywhere in the output, not just in order.
        for (const std::string &line : c.absentOutput)
            EXPECT_EQ(std::find(out.begin(), out.end(), line), out.end()) << line;
    }
}

const char *const kDiag = "PROBE_DIAGNOSTIC=1";

// All four values, including the empty one and "0" and "no", turn the SAMPLE line on; only leaving
// the variable unset turns it off. The row's name is the value itself, so the first row's name is
// empty.
TEST(Trace, DiagnosticsSwitch)
{
    const std::string bulk = "BULK ep=0x81 len=10 -> 0 moved=10 in T ms";
    // With ten bytes moved, "first" and "last" both show all ten bytes.
    const std::string sample = "SAMPLE ep=0x81 moved=10 first=" + inHex(0, 10) + " last=" + inHex(0, 10);
    std::vector<LineCase> cases;
    for (const char *value : {"", "0", "1", "no"})
        cases.push_back({value, {std::string("PROBE_DIAGNOSTIC=") + value}, {"intf:616", "read:1,10"}, {bulk, sample}, {}});
    cases.push_back({"unset", {}, {"intf:616", "read:1,10"}, {bulk}, {}});
    runLineCases(cases);
}

// Device and interface user-client types come back wrapped and any other type does not. A failed
// or null create yields no plug-in. The IUnknown id is neither wrapped nor traced, an unknown id
// is traced once in upper case, and an interface asked of a device wrapper is wrapped too.
TEST(Trace, PluginTypesAndInterfaceIds)
{
    runLineCases({
        {"device user client", {}, {"plugin:dev", "addref", "release-ref"}, {},
         {"plugin kr=0x00000000 null=0 wrapped=1", "addref=2", "release-ref=1"}},
        {"interface user client", {}, {"plugin:intf"}, {}, {"plugin kr=0x00000000 null=0 wrapped=1"}},
        {"other plug-in type", {}, {"plugin:other"}, {}, {"plugin kr=0x00000000 null=0 wrapped=0"}},
        {"failed create", {}, {"create-result:0xe00002c7", "plugin:dev"}, {}, {"plugin kr=0xe00002c7 null=1 wrapped=0"}},
        {"null plug-in", {}, {"create-null", "plugin:dev"}, {}, {"plugin kr=0x00000000 null=1 wrapped=0"}},
        {"IUnknown", {}, {"plugin:dev", "qi:00000000-0000-0000-C000-000000000046", "uuids"}, {},
         {"qi hr=0x00000000 null=0 wrapped=0", "uuids=0"}},
        {"unknown id, shown in upper case",
         {},
         {"plugin:dev", "qi:a1b2c3d4-0000-1111-2222-33334444abcd", "uuids"},
         {"query_interface A1B2C3D4-0000-1111-2222-33334444ABCD not wrapped"},
         {"qi hr=0x00000000 null=0 wrapped=0", "uuids=0"}},
        {"known id wrapped", {}, {"plugin:dev", "qi:8752663B-C07B-4BAE-9584-22032FAB9C5A", "uuids"}, {},
         {"qi hr=0x00000000 null=0 wrapped=1", "uuids=0"}},
        {"interface asked of a device wrapper is wrapped in turn", {},
         {"dev:320", "qidev:8752663B-C07B-4BAE-9584-22032FAB9C5A", "read:1,4", "qidev:00000000-0000-0000-C000-000000000046"},
         {"BULK ep=0x81 len=4 -> 0 moved=4 in T ms"},
         {"qi hr=0x00000000 null=0 wrapped=1", "qi hr=0x00000000 null=0 wrapped=1", "qi hr=0x00000000 null=0 wrapped=0"}},
        {"failed QueryInterface", {}, {"plugin:dev", "query-result:0x80000004", "qi:8752663B-C07B-4BAE-9584-22032FAB9C5A"}, {},
         {"qi hr=0x80000004 null=1 wrapped=0"}},
    });
}

// Each row checks the offsets of the slots replaced for one table size. The list grows with the
// size and every offset stays below it; "beyond=zero" checks the bytes past the table. "props:3"
// checks that pipe 3's properties pass through unchanged.
TEST(Trace, TableSizesReplaceOnlyInsideTheTable)
{
    runLineCases({
        {"device 232", {}, {"dev:232", "slots:dev,232"}, {},
         {"slots replaced=8,16,24,64,72,104,112,144,184,200,208,216 beyond=zero"}},
        {"device 296", {}, {"dev:296", "slots:dev,296"}, {},
         {"slots replaced=8,16,24,64,72,104,112,144,184,200,208,216,232,240,248 beyond=zero"}},
        {"device 360", {}, {"dev:360", "slots:dev,360"}, {},
         {"slots replaced=8,16,24,64,72,104,112,144,184,200,208,216,232,240,248,296 beyond=zero"}},
        {"interface 296", {}, {"intf:296", "slots:intf,296"}, {},
         {"slots replaced=8,16,24,64,72,192,200,224,240,248,256,264,272 beyond=zero"}},
        {"interface 352", {}, {"intf:352", "slots:intf,352"}, {},
         {"slots replaced=8,16,24,64,72,192,200,224,240,248,256,264,272,296,304,312,320,328,336 beyond=zero"}},
        {"interface 616", {}, {"intf:616", "slots:intf,616", "props:3"}, {},
         {"slots replaced=8,16,24,64,72,192,200,224,240,248,256,264,272,296,304,312,320,328,336,352,360 beyond=zero",
          "props kr=0x00000000 direction=1 number=3 packet=512"}},
    });
}

TEST(Trace, ControlLines)
{
    // A dump cut at 85 bytes ends with the blank after the 85th byte. The "85-byte IN whole" row
    // has no such blank, and that difference shows whether the data was cut or complete.
    const std::string in85 = inHex(0, 85) + " ";
    // A failed IN prints "-" in place of its data, but a failed OUT still dumps what was sent.
    // Diagnostics lift the 85-byte cut for OUT data, as in the 1000-byte rows, but not for IN
    // data, as in the last 200-byte row.
    runLineCases({
        {"64-byte IN", {}, {"intf:616", "ctrl:intf,0xc0,0x01,0x0002,0x0003,64"},
         {"CTRL IN  type=c0 req=01 val=0002 idx=0003 len=64 -> 64 " + inHex(0, 64)}, {"ctrl kr=0x00000000"}},
        {"200-byte IN cut at 85", {}, {"intf:616", "ctrl:intfto,0xc0,0x01,0x0002,0x0003,200"},
         {"CTRL IN  type=c0 req=01 val=0002 idx=0003 len=200 -> 200 " + in85}, {}},
        {"85-byte IN whole", {}, {"dev:320", "ctrl:dev,0xc0,0x01,0,0,85"},
         {"CTRL IN  type=c0 req=01 val=0000 idx=0000 len=85 -> 85 " + inHex(0, 85)}, {}},
        {"short IN", {}, {"dev:320", "moved:10", "ctrl:devto,0xc1,0x05,0xabcd,0x1234,64"},
         {"CTRL IN  type=c1 req=05 val=abcd idx=1234 len=64 -> 10 " + inHex(0, 10)}, {}},
        {"no data stage", {}, {"dev:232", "ctrl:dev,0x40,0x02,0,0,0"},
         {"CTRL OUT type=40 req=02 val=0000 idx=0000 len=0 -> 0 -"}, {}},
        {"failed OUT still dumped", {}, {"intf:296", "result:0xe000404f", "ctrl:intf,0x40,0x03,1,2,8"},
         {"CTRL OUT type=40 req=03 val=0001 idx=0002 len=8 -> -1 " + outHex(0, 8), "  (control kr=0xe000404f)"},
         {"ctrl kr=0xe000404f"}},
        {"failed IN", {}, {"intf:616", "result:0xe0004051", "ctrl:intfto,0xc0,0x03,1,2,16"},
         {"CTRL IN  type=c0 req=03 val=0001 idx=0002 len=16 -> -1 -", "  (control kr=0xe0004051)"}, {}},
        {"1000-byte OUT, diagnostics, then a short line", {kDiag}, {"intf:616", "ctrl:intf,0x40,0x10,0,0,1000", "write:1,4"},
         {"CTRL OUT type=40 req=10 val=0000 idx=0000 len=1000 -> 1000 " + outHex(0, 1000),
          "BULK ep=0x81 len=4 -> 0 moved=4 in T ms"}, {}},
        {"1000-byte OUT cut without diagnostics", {}, {"intf:616", "ctrl:intf,0x40,0x10,0,0,1000"},
         {"CTRL OUT type=40 req=10 val=0000 idx=0000 len=1000 -> 1000 " + outHex(0, 85) + " "}, {}},
        {"200-byte IN, diagnostics", {kDiag}, {"intf:616", "ctrl:intf,0xc0,0x10,0,0,200"},
         {"CTRL IN  type=c0 req=10 val=0000 idx=0000 len=200 -> 200 " + in85}, {}},
        {"null request record", {}, {"dev:360", "ctrl-null:dev"},
         {"CTRL (null request) -> -1", "  (control kr=0xe00002bc)"}, {"ctrl kr=0xe00002bc"}},
    });
}

TEST(Trace, LinesEitherSideOfTheStackBufferAreWhole)
{
    // A message of up to 479 characters is formatted on the stack, a longer
    // one in a buffer of its own; each line is followed by a short one (a
    // read from an OUT endpoint, which has no SAMPLE line).
    struct Row {
        // Each row's long line sits just below or just above 479 characters.
        const char *name;
        bool control; // else a bulk write's PAYLOAD line
        unsigned bytes;
        size_t length; // of the long line
    };
    const Row rows[] = {
        {"PAYLOAD line of 478 characters", false, 151, 478},
        {"CTRL line of 479 characters", true, 141, 479},
        {"PAYLOAD line of 481 characters", false, 152, 481},
        {"CTRL line of 482 characters", true, 142, 482},
    };
    const std::string shortLine = "BULK ep=0x02 len=4 -> 0 moved=4 in T ms";
    std::vector<LineCase> cases;
    for (const Row &r : rows) {
        const std::string n = std::to_string(r.bytes);
        LineCase c{r.name, {kDiag}, {"intf:616"}, {}, {}};
        if (r.control) {
            c.steps.push_back("ctrl:intf,0x40,0x10,0,0," + n);
            // Worked length: "CTRL OUT ... len=141 -> 141 " has 57 characters, and 141 bytes take
            // 141*3-1 = 422 more, which makes 479. For 142 bytes the line has 482 characters.
            c.trace = {"CTRL OUT type=40 req=10 val=0000 idx=0000 len=" + n + " -> " + n + " " + outHex(0, r.bytes)};
        } else {
            c.steps.push_back("write:2," + n);
            // "PAYLOAD ep=0x02 moved=151 " has 26 characters and 151 bytes add 452, which makes
            // 478. For 152 bytes the line has 481 characters.
            c.trace = {"BULK ep=0x02 len=" + n + " -> 0 moved=" + n + " in T ms",
                       "PAYLOAD ep=0x02 moved=" + n + " " + outHex(0, r.bytes)};
        }
        // The expected line's own length is checked first, so a wrong row in the table fails here
        // rather than passing quietly on the wrong side of the limit.
        EXPECT_EQ(c.trace.back().size(), r.length) << r.name;
        // A read from OUT endpoint 0x02 gives a BULK line but no SAMPLE line, so exactly one short
        // line follows the long one.
        c.steps.push_back("read:2,4");
        c.trace.push_back(shortLine);
        cases.push_back(c);
    }
    runLineCases(cases);
}

TEST(Trace, AsynchronousControlRequests)
{
    // The CTRL line of an asynchronous request is traced at completion, with the count the
    // completion reports. The value shown by "lendone" is the same before delivery and after a
    // failed completion, and it is 18 once a successful completion has stored the count. A refused
    // request gives only its "refused" line, and no callback is ever printed.
    runLineCases({
        {"completes later with the byte count stored", {},
         {"dev:320", "ctrl:devasync,0xc0,0x06,0x0100,0,18", "lendone", "deliver", "lendone"},
         {"CTRL IN  type=c0 req=06 val=0100 idx=0000 len=18 -> 18 " + inHex(0, 18)},
         {"ctrl kr=0x00000000", "lendone=57005", "callback refcon=ok kr=0x00000000 count=18", "lendone=18"}},
        {"time-out form of the interface", {}, {"intf:616", "ctrl:intfasyncto,0x41,0x07,1,0,4", "deliver"},
         {"CTRL OUT type=41 req=07 val=0001 idx=0000 len=4 -> 4 " + outHex(0, 4)},
         {"callback refcon=ok kr=0x00000000 count=4"}},
        {"failed completion", {}, {"intf:616", "async:0xe0004051", "ctrl:intfasync,0xc0,0x07,1,0,4", "deliver", "lendone"},
         {"CTRL IN  type=c0 req=07 val=0001 idx=0000 len=4 -> -1 -", "  (control kr=0xe0004051)"},
         {"callback refcon=ok kr=0xe0004051 count=0", "lendone=57005"}},
        {"refused, device", {}, {"dev:320", "result:0xe00002c5", "ctrl:devasync,0xc0,0x06,0,0,8", "deliver"},
         {"  (DeviceRequestAsync refused kr=0xe00002c5)"}, {"ctrl kr=0xe00002c5"},
         {"callback refcon=ok kr=0xe00002c5 count=0"}},
        {"refused, device time-out form", {}, {"dev:360", "result:0xe00002c5", "ctrl:devasyncto,0xc0,0x06,0,0,8"},
         {"  (DeviceRequestAsyncTO refused kr=0xe00002c5)"}, {}},
        {"refused, interface", {}, {"intf:616", "result:0xe00002c5", "ctrl:intfasync,0xc0,0x06,0,0,8"},
         {"  (ControlRequestAsync refused kr=0xe00002c5)"}, {}},
        {"refused, interface time-out form", {}, {"intf:616", "result:0xe00002c5", "ctrl:intfasyncto,0xc0,0x06,0,0,8"},
         {"  (ControlRequestAsyncTO refused kr=0xe00002c5)"}, {}},
    });
}

TEST(Trace, SynchronousBulk)
{
    // "moved:" makes the fake move fewer bytes than asked, and "result:" makes the next call fail.
    // A failed call shows -1 for both its result and the bytes moved, followed by an indented kr
    // line. With a null size address, 0 is traced as the length.
    runLineCases({
        {"read", {}, {"intf:616", "read:1,512"}, {"BULK ep=0x81 len=512 -> 0 moved=512 in T ms"}, {"read kr=0x00000000 size=512"}},
        {"short read", {}, {"intf:616", "moved:100", "readto:3,512"}, {"BULK ep=0x83 len=512 -> 0 moved=100 in T ms"}, {}},
        {"failed read", {}, {"intf:616", "result:0xe00002d6", "read:1,512"},
         {"BULK ep=0x81 len=512 -> -1 moved=-1 in T ms", "  (bulk kr=0xe00002d6)"}, {"read kr=0xe00002d6 size=512"}},
        {"read with a null size address", {kDiag}, {"intf:296", "read-null:1"}, {"BULK ep=0x81 len=0 -> 0 moved=0 in T ms"}, {}},
        {"write", {}, {"intf:616", "write:2,64"}, {"BULK ep=0x02 len=64 -> 0 moved=64 in T ms"}, {}},
        {"failed write", {}, {"intf:616", "result:0xe00002ed", "writeto:2,64"},
         {"BULK ep=0x02 len=64 -> -1 moved=-1 in T ms", "  (bulk kr=0xe00002ed)"}, {}},
        {"unknown pipe stands for its endpoint", {}, {"intf:616", "read:50,8", "read:50,8", "gpp"},
         {"BULK ep=0x32 len=8 -> 0 moved=8 in T ms", "BULK ep=0x32 len=8 -> 0 moved=8 in T ms"}, {"gpp=1"}},
    });
}

TEST(Trace, DiagnosticSamplesAndPayloads)
{
    runLineCases({
        {"10 bytes: first and last alike", {kDiag}, {"intf:616", "read:1,10"},
         {"BULK ep=0x81 len=10 -> 0 moved=10 in T ms", "SAMPLE ep=0x81 moved=10 first=" + inHex(0, 10) + " last=" + inHex(0, 10)}, {}},
        {"40 bytes: 16 each", {kDiag}, {"intf:616", "readto:1,40"},
         {"BULK ep=0x81 len=40 -> 0 moved=40 in T ms", "SAMPLE ep=0x81 moved=40 first=" + inHex(0, 16) + " last=" + inHex(24, 40)}, {}},
        {"read from an OUT endpoint: no sample", {kDiag}, {"intf:616", "read:2,10"}, {"BULK ep=0x02 len=10 -> 0 moved=10 in T ms"}, {}},
        {"write payload", {kDiag}, {"intf:616", "writeto:2,20"},
         {"BULK ep=0x02 len=20 -> 0 moved=20 in T ms", "PAYLOAD ep=0x02 moved=20 " + outHex(0, 20)}, {}},
        {"write to an IN endpoint: no payload", {kDiag}, {"intf:616", "write:1,20"}, {"BULK ep=0x81 len=20 -> 0 moved=20 in T ms"}, {}},
        {"failed write: no payload", {kDiag}, {"intf:616", "result:0xe00002ed", "write:2,20"},
         {"BULK ep=0x02 len=20 -> -1 moved=-1 in T ms", "  (bulk kr=0xe00002ed)"}, {}},
        {"asynchronous read and write", {kDiag}, {"intf:616", "readasyncto:3,20", "writeasyncto:2,20", "deliver"},
         {"SUBMIT BULK ep=0x83 len=20 -> 0", "SUBMIT BULK ep=0x02 len=20 -> 0",
          "DONE ep=0x83 len=20 -> 0 moved=20 in T ms", "SAMPLE ep=0x83 moved=20 first=" + inHex(0, 16) + " last=" + inHex(4, 20),
          "DONE ep=0x02 len=20 -> 0 moved=20 in T ms", "PAYLOAD ep=0x02 moved=20 " + outHex(0, 20)}, {}},
    });
}

TEST(Trace, PayloadLimitIsSixteenMebibytes)
{
    // 16777216 bytes is 16 MiB. The expected line at the limit is built in memory and is about 50
    // MB long.
    const size_t limit = 16777216;
    runLineCases({
        {"at the limit: dumped", {kDiag}, {"intf:616", "write:2,16777216"},
         {"BULK ep=0x02 len=16777216 -> 0 moved=16777216 in T ms", "PAYLOAD ep=0x02 moved=16777216 " + outHex(0, limit)}, {}},
        {"one byte more: too large", {kDiag}, {"intf:616", "write:2,16777217"},
         {"BULK ep=0x02 len=16777217 -> 0 moved=16777217 in T ms", "PAYLOAD ep=0x02 moved=16777217 too-large-to-log"}, {}},
    });
}

TEST(Trace, AsynchronousBulk)
{
    // The "early" step lets the completion run before the submit returns, so DONE comes before
    // SUBMIT both in the trace and in the probe's output. An aborted transfer gets no "(async
    // kr=...)" suffix even though it failed. A refused submit traces -1 and never calls back.
    runLineCases({
        {"submitted, then done", {}, {"intf:616", "readasync:1,256", "deliver"},
         {"SUBMIT BULK ep=0x81 len=256 -> 0", "DONE ep=0x81 len=256 -> 0 moved=256 in T ms"},
         {"submit kr=0x00000000", "callback refcon=ok kr=0x00000000 count=256"}},
        {"done before its SUBMIT line", {}, {"intf:616", "early", "writeasync:2,256"},
         {"DONE ep=0x02 len=256 -> 0 moved=256 in T ms", "SUBMIT BULK ep=0x02 len=256 -> 0"},
         {"callback refcon=ok kr=0x00000000 count=256", "submit kr=0x00000000"}},
        {"aborted: no suffix", {}, {"intf:616", "async:0xe00002eb", "readasyncto:1,256", "deliver"},
         {"SUBMIT BULK ep=0x81 len=256 -> 0", "DONE ep=0x81 len=256 -> -1 moved=-1 in T ms"},
         {"callback refcon=ok kr=0xe00002eb count=0"}},
        {"failed completion", {}, {"intf:616", "async:0xe0004061", "writeasyncto:2,256", "deliver"},
         {"SUBMIT BULK ep=0x02 len=256 -> 0", "DONE ep=0x02 len=256 -> -1 moved=-1 in T ms", "  (async kr=0xe0004061)"},
         {"callback refcon=ok kr=0xe0004061 count=0"}},
        {"refused", {}, {"intf:616", "result:0xe00002c0", "readasync:1,256", "writeasyncto:2,8", "deliver"},
         {"SUBMIT BULK ep=0x81 len=256 -> -1", "  (submit kr=0xe00002c0)", "SUBMIT BULK ep=0x02 len=8 -> -1", "  (submit kr=0xe00002c0)"},
         {"submit kr=0xe00002c0"},
         {"callback refcon=ok kr=0xe00002c0 count=0"}},
    });
}

TEST(Trace, DeviceAndInterfaceLines)
{
    // Three descriptor lines come from these reads. Neither (vendor, product) nor (product,
    // vendor) produces a line until both reads in the pair succeed; the pair whose product read
    // fails adds none; and a vendor read into a null address still counts.
    runLineCases({
        {"descriptor pairs", {},
         {"dev:232", "vendor", "product", "product", "vendor", "vendor", "result:0xe00002bc", "product", "result:0", "vendor-null", "product"},
         {"descriptor 03c3:120a", "descriptor 03c3:120a", "descriptor 03c3:120a"},
         {"vendor kr=0x00000000 value=03c3", "product kr=0x00000000 value=120a"}},
        {"speed names", {}, {"dev:232", "speed:0", "speed:1", "speed:2", "speed:3", "speed:4", "speed:5", "speed:6", "result:0xe00002bc", "speed:2"},
         {"device_speed -> low", "device_speed -> full", "device_speed -> high", "device_speed -> super",
          "device_speed -> super+", "device_speed -> super+x2", "device_speed -> ?"},
         {"speed kr=0xe00002bc value=238"}},
        {"open, configure, reset, close", {}, {"dev:360", "open", "config:1", "reset", "reenum:5", "close"},
         {"open -> 0", "set_configuration 1 -> 0", "reset_device -> 0", "reenumerate options=5 -> 0", "close"}, {}},
        {"failed opens and close", {}, {"dev:360", "result:0xe00002c5", "open", "seize", "config:2", "close"},
         {"open -> -1", "  (USBDeviceOpen kr=0xe00002c5)", "open -> -1", "  (USBDeviceOpenSeize kr=0xe00002c5)",
          "set_configuration 2 -> -1", "close"},
         {"open kr=0xe00002c5", "seize kr=0xe00002c5", "close kr=0xe00002c5"}},
        {"claim and release", {}, {"interface-number:2", "intf:616", "claim", "release", "claimseize"},
         {"claim_interface 2 -> 0", "release_interface 2 -> 0", "claim_interface 2 -> 0"}, {}},
        {"failed claim leaves the number 0", {}, {"interface-number:2", "intf:616", "result:0xe00002c5", "claimseize", "release"},
         {"claim_interface 0 -> -1", "release_interface 0 -> -1"}, {}},
        {"abort and clear", {}, {"intf:616", "abort:1", "clear:3", "clearboth:2", "result:0xe00002bc", "abort:3", "clearboth:1"},
         {"CANCEL ep=0x81", "clear_halt ep=0x83 -> 0", "clear_halt ep=0x02 -> 0", "CANCEL ep=0x83", "clear_halt ep=0x81 -> -1"},
         {"abort kr=0xe00002bc"}},
    });
}

TEST(Trace, PipeMaps)
{
    // Pipes 1..33 on one wrapper: the map holds 32, so the 33rd is asked again.
    Lines steps{"intf:616"};
    // Built in step with the steps, one BULK line for each read of pipes 1 to 33. Each endpoint
    // comes from endpointOfPipe().
    Lines trace;
    for (int r = 1; r <= 33; r++) {
        steps.push_back("read:" + std::to_string(r) + ",4");
        char line[80];
        // endpointOfPipe(16) is 0x01, because 15 % 15 + 1 = 1 and 16 is even; endpointOfPipe(17)
        // is 0x82; and endpointOfPipe(33) is 0x83.
        std::snprintf(line, sizeof line, "BULK ep=0x%02x len=4 -> 0 moved=4 in T ms", endpointOfPipe(r));
        trace.push_back(line);
    }
    // After 33 pipes, gpp shows 33. Reading pipe 33 again asks again, which gives 34, while pipes
    // 1 and 32 are still mapped, so the count stays at 34.
    steps.insert(steps.end(), {"gpp", "read:33,4", "gpp", "read:1,4", "read:32,4", "gpp"});
    trace.insert(trace.end(), {"BULK ep=0x83 len=4 -> 0 moved=4 in T ms", "BULK ep=0x81 len=4 -> 0 moved=4 in T ms",
                               "BULK ep=0x02 len=4 -> 0 moved=4 in T ms"});
    // In the second row, each of the two wrappers asks once for pipe 1 and then remembers it, so
    // gpp shows 2 both times.
    runLineCases({
        {"33rd pipe", {}, steps, trace, {"gpp=33", "gpp=34", "gpp=34"}},
        {"two wrappers of one interface keep separate maps", {},
         {"intf:616", "intf:616", "use:0", "read:1,8", "use:1", "read:1,8", "gpp", "use:0", "read:1,8", "use:1", "read:1,8", "gpp"},
         {"BULK ep=0x81 len=8 -> 0 moved=8 in T ms", "BULK ep=0x81 len=8 -> 0 moved=8 in T ms",
          "BULK ep=0x81 len=8 -> 0 moved=8 in T ms", "BULK ep=0x81 len=8 -> 0 moved=8 in T ms"},
         {"qi hr=0x00000000 null=0 wrapped=1", "qi hr=0x00000000 null=0 wrapped=1", "gpp=2", "gpp=2"}},
    });
}

TEST(Trace, PipeMapFilledFromManyThreadsAtOnce)
{
    // Eight threads look up 40 pipes on one wrapper at the same moment, round
    // after round, from every fill level of its map; a read of pipe r asks
    // for r bytes, so each line names its pipe and must carry its endpoint.
    TempDir dir;
    // The run checks its own wrappers' tables and prints the counts. Both must be 0 for every
    // round.
    const int threads = 8, rounds = 150, pipes = 40;
    ProbeRun run = runProbe(dir, {"IOKIT_TRACE=" + dir.file("trace.txt")},
                            {"plugin:intf", "race:" + std::to_string(threads) + "," + std::to_string(rounds)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("race rounds=" + std::to_string(rounds) + " tables-changed=0 over-full=0\n"),
              std::string::npos)
        << run.out;
    // Per round: the pipes read beforehand (round % 32), the threads' reads and a last pass over all.
    size_t lines = 1;
    // Each round reads round % 32 pipes first, then each of 8 threads reads 40 pipes, then one
    // last pass reads all 40 again. Round 1 therefore adds 1 + 9*40 = 361 lines and round 32 adds
    // 360; the starting 1 is the init line.
    for (int round = 1; round <= rounds; round++) lines += size_t(round % 32 + (threads + 1) * pipes);
    Lines got = traceMessages(slurp(dir.file("trace.txt")));
    ASSERT_EQ(got.size(), lines);
    size_t wrong = 0;
    for (size_t n = 1; n < got.size(); n++) {
        unsigned endpoint = 0, pipe = 0;
        // The length read is the pipe's number, because a read of pipe r asks for r bytes. The
        // endpoint must then equal endpointOfPipe(r).
        int parsed = std::sscanf(got[n].c_str(), "BULK ep=0x%x len=%u", &endpoint, &pipe);
        unsigned expected = endpointOfPipe(pipe);
        if (parsed != 2 || pipe < 1 || pipe > unsigned(pipes) || endpoint != expected) {
            // Only the first five wrong lines are reported; the total is checked below.
            if (wrong++ < 5) ADD_FAILURE() << "line " << n << ": " << got[n];
        }
    }
    EXPECT_EQ(wrong, size_t(0));
}

TEST(Trace, LinesFromManyThreadsNeverMix)
{
    TempDir dir;
    const int threads = 6, reads = 150;
    ProbeRun run = runProbe(dir, {"IOKIT_TRACE=" + dir.file("trace.txt")},
                       {"plugin:intf", "stress:" + std::to_string(threads) + "," + std::to_string(reads)});
    ASSERT_EQ(run.status, 0) << run.err;
    Lines got = traceMessages(slurp(dir.file("trace.txt")));
    // Each read gives three lines: a synchronous BULK on 0x81, then a SUBMIT and a DONE on 0x83.
    // With 6*150 reads that makes 2701 lines, init included, and any line torn by another thread
    // would match none of the three.
    ASSERT_EQ(got.size(), size_t(1 + threads * reads * 3));
    size_t bulk = 0, submit = 0, done = 0;
    for (const std::string &line : got) {
        if (line == "BULK ep=0x81 len=64 -> 0 moved=64 in T ms") bulk++;
        else if (line == "SUBMIT BULK ep=0x83 len=32 -> 0") submit++;
        else if (line == "DONE ep=0x83 len=32 -> 0 moved=32 in T ms") done++;
        else EXPECT_EQ(line, "init -> 0");
    }
    EXPECT_EQ(bulk, size_t(threads * reads));
    EXPECT_EQ(submit, size_t(threads * reads));
    EXPECT_EQ(done, size_t(threads * reads));
}

// ---- a probe's process tree ----

const std::string kRead8 = "BULK ep=0x81 len=8 -> 0 moved=8 in T ms";

TEST(ProcessTree, ProgramsStartedByATracedProgramAppendToItsTrace)
{
    // The child is the bare program, run with whatever arguments follow the path.
    const std::string bare = std::string("child:") + USBTAP_BARE;
    // A child started with fork and exec writes its own init line into the parent's trace at the
    // point where it ran. A helper executed after the probe has ended appends its init line last;
    // runLineCases waits for it through the standard-error pipe.
    runLineCases({
        {"fork and exec with the inherited environment", {},
         {"intf:616", "read:1,8", "read:1,8", "read:1,8", bare + " fds", "read:1,8", "read:1,8", "read:1,8"},
         {kRead8, kRead8, kRead8, "init -> 0", kRead8, kRead8, kRead8},
         {"bare ran", "trace fds inherited=0", "child status=0"}},
        {"a helper's own helper", {},
         {"intf:616", "read:1,8", std::string("child:") + USBTAP_PROBE + " " + bare, "read:1,8"},
         {kRead8, "init -> 0", "init -> 0", kRead8},
         {"bare ran", "child status=0", "child status=0"}},
        {"a plain fork", {}, {"intf:616", "read:1,8", "fork:1,5", "read:1,8"},
         {kRead8, "BULK ep=0x81 len=5 -> 0 moved=5 in T ms", kRead8}, {"fork status=0"}},
        {"a helper executed only after the probe has ended", {},
         {"intf:616", "read:1,8", "late:" + std::string(USBTAP_BARE), "read:1,8"},
         {kRead8, kRead8, "init -> 0"}, {"bare ran"}},
    });
}

TEST(ProcessTree, OnlyTheAncestorsOwnTraceFileIsContinued)
{
    struct Case {
        const char *name;
        // The path of the child's trace file, relative to the folder.
        const char *childTrace;    // the child's IOKIT_TRACE, in the temporary folder
        bool link;                 // childTrace is a symbolic link to trace.txt
        Lines parentTrace;         // trace.txt
        Lines childTraceExpected;  // childTrace when it is another file
    };
    const Case cases[] = {
        {"another file is emptied as by a first process", "other.txt", false, {"init -> 0", kRead8, kRead8},
         {"init -> 0"}},
        {"the same file by another name is appended to", "link.txt", true,
         {"init -> 0", kRead8, "init -> 0", kRead8}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string childTrace = dir.file(c.childTrace);
        // The link is another name for the parent's trace.txt. The plain file is filled
        // beforehand, so that emptying it can be seen.
        if (c.link) {
            ASSERT_EQ(symlink(dir.file("trace.txt").c_str(), childTrace.c_str()), 0);
        } else {
            std::ofstream(childTrace) << "an earlier run's trace\n";
        }
        // "setenv:" changes IOKIT_TRACE for the child only. The parent goes on tracing to
        // trace.txt, with one read before the child and one after it.
        ProbeRun run = runProbe(dir, {"IOKIT_TRACE=" + dir.file("trace.txt")},
                                {"intf:616", "read:1,8", "setenv:IOKIT_TRACE=" + childTrace,
                                 std::string("child:") + USBTAP_BARE, "read:1,8"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(traceMessages(slurp(dir.file("trace.txt"))), c.parentTrace);
        // For the link, the child's lines are already checked through trace.txt.
        if (!c.link) {
            EXPECT_EQ(traceMessages(slurp(childTrace)), c.childTraceExpected);
        }
    }
}

// An environment saved in a traced run names that run's trace as the one to
// continue. A probe started from it by the launcher begins a fresh trace all
// the same; started directly, it continues the trace.
TEST(ProcessTree, LauncherBeginsAFreshTraceWhateverTheEnvironmentNames)
{
    namespace fs = std::filesystem;
    struct Case {
        const char *name;
        bool throughLauncher;
        Lines trace;
    };
    const Case cases[] = {
        {"through the launcher", true, {"init -> 0"}},
        {"directly", false, {"init -> 0", kRead8, "init -> 0", "init -> 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The launcher's layout: the probe and the library in build/ beside
        // it, the trace in the probe-out folder of PROBE_OUT.
        const fs::path tools = dir.file("tools"), out = dir.file("out");
        fs::create_directories(tools / "build");
        fs::create_directories(out / "probe-out");
        fs::copy_file(USBTAP_LAUNCHER, tools / "probe_camera.sh");
        fs::create_symlink(USBTAP_PROBE, tools / "build" / "asi_probe");
        fs::create_symlink(USBTAP_LIBRARY, tools / "build" / "libusbtap.so");
        const std::string trace = (out / "probe-out" / "usb-trace.txt").string();

        // In the first run the bare child, given "env", prints its environment as lines that start
        // with "env ". The traced run thus hands its environment down with a variable that names
        // its trace.
        ProbeRun first = runProbe(dir, {"IOKIT_TRACE=" + trace},
                                  {"intf:616", "read:1,8", std::string("child:") + USBTAP_BARE + " env"});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(traceMessages(slurp(trace)), (Lines{"init -> 0", kRead8, "init -> 0"}));
        Lines saved;
        bool named = false;
        for (const std::string &line : splitLines(first.out)) {
            // Only environment lines are kept, and LD_PRELOAD is dropped, so that the later run
            // decides for itself what is preloaded.
            if (line.rfind("env ", 0) != 0 || line.rfind("env LD_PRELOAD=", 0) == 0) continue;
            saved.push_back(line.substr(4));
            named = named || line.rfind("env USBTAP_TRACE_FILE=", 0) == 0;
        }
        // Without USBTAP_TRACE_FILE in the saved environment, the case would not test what it
        // claims.
        ASSERT_TRUE(named) << first.out;

        ProbeRun later;
        if (c.throughLauncher) {
            // The launcher also needs PROBE_OUT, so that it writes the trace to the same file, and
            // PROBE_VENDOR.
            saved.push_back("PROBE_OUT=" + out.string());
            saved.push_back("PROBE_VENDOR=zwo");
            // runProgram() is used here instead of runProbe(), so the launcher gets exactly the
            // saved environment, with nothing preloaded and no variables passed through.
            later = runProgram(dir, saved, {(tools / "probe_camera.sh").string()}, false);
        } else {
            // Run directly with the saved environment, the probe continues the first run's trace
            // and adds its own init line. That is why the expected trace ends with two init lines.
            later = runProbe(dir, saved, {});
        }
        ASSERT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(traceMessages(slurp(trace)), c.trace);
    }
}

TEST(ProcessTree, ProviderLoadedLateOrCalledEarlyIsReached)
{
    struct Case {
        const char *name;
        const char *program;
        Lines args;
        Lines env;
        Lines trace;
        Lines output;
    };
    // The first row loads the SDK, and with it the provider, through dlopen() after the trace
    // library is in place. In the second row, the linked SDK's constructor makes its calls before
    // main(), and they must be traced too, hence two reads.
    const Case cases[] = {
        {"SDK with the provider loaded by dlopen()", USBTAP_SDK_LOADER, {USBTAP_SDK}, {}, {"init -> 0", kRead8},
         {"main: plugin kr=0x00000000 null=0 wrapped=1", "main: qi hr=0x00000000 wrapped=1",
          "main: read kr=0x00000000 size=8"}},
        {"call from a library constructor that runs first", USBTAP_SDK_LINKED, {}, {"TAP_SDK_CONSTRUCTOR=1"},
         {"init -> 0", kRead8, kRead8},
         {"constructor: plugin kr=0x00000000 null=0 wrapped=1", "constructor: qi hr=0x00000000 wrapped=1",
          "constructor: read kr=0x00000000 size=8", "main: plugin kr=0x00000000 null=0 wrapped=1",
          "main: read kr=0x00000000 size=8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Lines env = c.env;
        env.push_back("IOKIT_TRACE=" + dir.file("trace.txt"));
        // Here the args are the program's own arguments, such as the SDK's path, rather than probe
        // steps.
        ProbeRun run = runProbe(dir, env, c.args, c.program);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(traceMessages(slurp(dir.file("trace.txt"))), c.trace);
        // The listed output leaves out the second run's qi line. containsInOrder() allows gaps, so
        // that line may appear or not.
        EXPECT_TRUE(containsInOrder(splitLines(run.out), c.output)) << run.out;
    }
}

// ---- signals and forks ----

TEST(Signals, WritesInterruptedBySignalsLoseNoLine)
{
    struct Case {
        const char *name;
        // Long lines come from diagnostics mode: each write adds a PAYLOAD line of 3000 bytes.
        bool longLines;      // 9 KB PAYLOAD lines in diagnostics mode
        bool standardError;  // else a named pipe given as IOKIT_TRACE
    };
    const Case cases[] = {
        {"short lines to standard error, a pipe", false, true},
        {"long lines to standard error, a pipe", true, true},
        {"short lines to a named pipe", false, false},
        {"long lines to a named pipe", true, false},
    };
    const std::string shortLine = "BULK ep=0x81 len=64 -> 0 moved=64 in T ms";
    const std::string longBulk = "BULK ep=0x02 len=3000 -> 0 moved=3000 in T ms";
    const std::string payload = "PAYLOAD ep=0x02 moved=3000 " + outHex(0, 3000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Fewer calls for long lines keep the expected trace near the same size: 600 long lines
        // against 20000 short ones.
        const int calls = c.longLines ? 600 : 20000;
        Lines env;
        if (c.longLines) env.push_back(kDiag);
        Lines steps{"intf:616", "signals:" + std::to_string(calls) + "," + (c.longLines ? "1" : "0")};
        std::string text;
        ProbeRun run;
        if (c.standardError) {
            run = runProbe(dir, env, steps, USBTAP_PROBE, true);
            text = run.err;
        } else {
            std::string fifo = dir.file("trace.fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            // The read end is opened without blocking, since a blocking open would wait for a
            // writer that does not exist yet.
            int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            // The descriptor the test holds as a writer keeps the pipe from reporting end of file
            // before the probe has opened it.
            int keep = open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // no end of file before the probe writes
            ASSERT_GE(rd, 0);
            ASSERT_GE(keep, 0);
            // Blocking mode is restored, so the reader thread waits for data instead of returning
            // EAGAIN.
            fcntl(rd, F_SETFL, 0);
            PipeReader reader(rd);
            env.push_back("IOKIT_TRACE=" + fifo);
            run = runProbe(dir, env, steps);
            // Once the probe has ended, this is the last writer left, so closing it lets the
            // reader reach end of file.
            close(keep);
            text = reader.finish();
        }
        // Standard error is cut to 2000 characters, since it may hold a long trace.
        ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
        EXPECT_NE(run.out.find("signals came\n"), std::string::npos) << run.out;
        Lines got = traceMessages(text);
        Lines expected{"init -> 0"};
        for (int n = 0; n < calls; n++) {
            if (c.longLines) {
                expected.push_back(longBulk);
                expected.push_back(payload);
            } else {
                expected.push_back(shortLine);
            }
        }
        // The count and the order are both checked, since a lost or repeated line moves every line
        // after it.
        EXPECT_EQ(got.size(), expected.size());
        size_t wrong = 0;
        for (size_t n = 0; n < std::min(got.size(), expected.size()); n++) {
            // Only the first three mismatches are reported.
            if (got[n] != expected[n] && wrong++ < 3) ADD_FAILURE() << "line " << n << ": " << got[n].substr(0, 120);
        }
        EXPECT_EQ(wrong, size_t(0));
    }
}

TEST(Fork, ChildForkedWhileThreadsTraceNeverHangs)
{
    // Four threads trace without pause while the main thread forks 200
    // children that each trace once; the probe kills a child that has not
    // ended 10 seconds after it was made.
    TempDir dir;
    // "forks:4,200" runs four tracing threads while the main thread forks 200 children.
    ProbeRun run = runProbe(dir, {"IOKIT_TRACE=" + dir.file("trace.txt")}, {"intf:616", "forks:4,200"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("forks=200 hung=0 failed=0\n"), std::string::npos) << run.out;
    size_t children = 0, threads = 0, other = 0;
    for (const std::string &line : traceMessages(slurp(dir.file("trace.txt")))) {
        // Each child reads 7 bytes from 0x83, and the threads read 64 bytes from 0x81.
        if (line == "BULK ep=0x83 len=7 -> 0 moved=7 in T ms") children++;
        else if (line == "BULK ep=0x81 len=64 -> 0 moved=64 in T ms") threads++;
        else if (line != "init -> 0" && other++ < 3) ADD_FAILURE() << line.substr(0, 120);
    }
    // The parent makes the first of these reads itself, so 201 such lines are expected.
    EXPECT_EQ(children, size_t(1 + 200)); // the parent's own read first
    // The threads trace without pause, so their count is not fixed; it only has to be above zero.
    EXPECT_GT(threads, size_t(0));
    EXPECT_EQ(other, size_t(0));
}

// ---- threads cancelled while they trace ----

TEST(Cancel, ThreadCancelledWhileTracingLeavesNoLockTaken)
{
    // Rounds of a capture thread cancelled (deferred) with its cancellation
    // pending as it traces, joined, then a traced read from the main thread or
    // a fork whose child reads; each run is killed if it has not ended after
    // 30 seconds. Before that, a traced read and a fork under each cancel
    // state and type must leave them as they were.
    struct Case {
        const char *name;
        // With no IOKIT_TRACE set, the trace goes to standard error, which is captured through a
        // pipe.
        bool standardError; // else a trace file
        bool forks;         // else a traced read from the main thread
    };
    const Case cases[] = {
        {"trace file, then a read", false, false},
        {"trace file, then a fork", false, true},
        {"standard error, then a read", true, false},
        {"standard error, then a fork", true, true},
    };
    const int rounds = 25;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Lines env;
        if (!c.standardError) env.push_back("IOKIT_TRACE=" + dir.file("trace.txt"));
        // "cancel-modes" runs first and must report that all four cancel state and type
        // combinations are kept. The 30-second limit lets a run that hangs be killed and reported.
        ProbeRun run = runProbe(dir, env,
                                {"intf:616", "cancel-modes", "cancel:" + std::to_string(rounds) + (c.forks ? ",1" : ",0")},
                                USBTAP_PROBE, true, std::chrono::seconds(30));
        EXPECT_FALSE(run.hung) << "hung; output:\n" << run.out;
        // A run that hung has no usable output, so its other checks are skipped. The remaining
        // rows still run and show which combinations hang.
        if (run.hung) continue; // the other rows still tell which ways hang
        ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
        EXPECT_TRUE(containsInOrder(splitLines(run.out),
                                    {"cancel modes kept=4 of 4", "cancel rounds=" + std::to_string(rounds) + " cancelled=" +
                                                                     std::to_string(rounds) + " failed=0"}))
            << run.out;
        // Every line whole; the capture threads' reads, then the main
        // thread's or the children's, one a round.
        size_t capture = 0, after = 0, other = 0;
        // A forked child reads 6 bytes and the main thread reads 5, so each line shows which of
        // the two ran.
        const std::string afterLine = c.forks ? "BULK ep=0x81 len=6 -> 0 moved=6 in T ms" : "BULK ep=0x81 len=5 -> 0 moved=5 in T ms";
        for (const std::string &line : traceMessages(c.standardError ? run.err : slurp(dir.file("trace.txt")))) {
            if (line == "BULK ep=0x81 len=64 -> 0 moved=64 in T ms") capture++;
            else if (line == afterLine) after++;
            else if (line != "init -> 0" && line != "BULK ep=0x81 len=4 -> 0 moved=4 in T ms" && other++ < 3)
                ADD_FAILURE() << line.substr(0, 120);
        }
        // At least three capture reads are expected in each round; the exact count depends on when
        // the cancellation takes effect.
        EXPECT_GE(capture, size_t(3 * rounds));
        EXPECT_EQ(after, size_t(rounds));
        EXPECT_EQ(other, size_t(0));
    }
}

} // namespace

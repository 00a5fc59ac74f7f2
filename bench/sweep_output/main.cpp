// How the sweep copes with a launcher that floods its standard output.
//
// A fake launcher writes N lines as fast as it can, half of them inside dumps.
// The same launcher is read once by a plain QProcess that only drains the pipe
// (the baseline) and once by a real sweep (decoding, line splitting, the dump
// filter, the log function). Each measurement runs in a fresh process of this
// program, so its peak memory is its own.
//
// Then a launcher writes one long line without an end. What the sweep keeps
// of it while it arrives, decodes and logs it is measured as the growth of
// the peak memory over the line's size: once with a log function that only
// counts, once with the unattended run's, which writes the line out.
//
//   bench_sweep_output                       the whole comparison
//   bench_sweep_output measure KIND N        one measurement: KIND is "plain" or "sweep"
//   bench_sweep_output measure-line KIND MB  one long line: KIND is "plain", "sweep" or "headless"
//   bench_sweep_output gen N                 the fake launcher's output
//   bench_sweep_output gen-line MB           one line of MB MiB without an end

#include "engine/headless.h"
#include "engine/probe.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace zerafin;

namespace {

// Ten lines per round: five progress lines, then a dump of five lines
// ("====", three hidden lines, "Done.").
int generate(long lines) {
    std::string buffer;
    buffer.reserve(1 << 17);
    char line[128];
    for (long i = 0; i < lines; ++i) {
        const long k = i % 10;
        int n;
        if (k < 5) n = std::snprintf(line, sizeof line, "progress %ld: reading register block of the sensor\n", i);
        else if (k == 5) n = std::snprintf(line, sizeof line, "==== capability dump %ld\n", i);
        else if (k < 9) n = std::snprintf(line, sizeof line, "  reg[%04lx] = 0x%08lx  mode table entry, kept in the bundle\n", i & 0xffff, i * 2654435761L & 0xffffffff);
        else n = std::snprintf(line, sizeof line, "Done. dump %ld\n", i);
        buffer.append(line, size_t(n));
        if (buffer.size() > (1 << 16)) {
            if (::write(1, buffer.data(), buffer.size()) != ssize_t(buffer.size())) return 1;
            buffer.clear();
        }
    }
    if (!buffer.empty() && ::write(1, buffer.data(), buffer.size()) != ssize_t(buffer.size())) return 1;
    return 0;
}

// One line of `mib` MiB of ASCII text (two bytes a character once decoded,
// the most a byte can cost) and no line end.
int generateLine(long mib) {
    const std::string chunk(1 << 16, 'x');
    for (long i = 0; i < mib * 16; ++i) {
        if (::write(1, chunk.data(), chunk.size()) != ssize_t(chunk.size())) return 1;
    }
    return 0;
}

long peakKb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Tools {
    QTemporaryDir dir;
    QString tools() const { return dir.path() + "/tools"; }

    // The launcher runs this program with `args`.
    explicit Tools(const QByteArray& args) {
        QDir().mkpath(tools() + "/build");
        QDir().mkpath(dir.path() + "/tmp");
        QDir().mkpath(dir.path() + "/home");
        write(tools() + "/pcap_to_trace.py", "");
        write(tools() + "/build/asi_probe", "");
        write(tools() + "/probe_camera.sh",
              "#!/bin/bash\nexec '" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "' " + args + "\n");
    }

    static void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) std::abort();
        f.write(bytes);
    }
};

QCoro::Task<void> plainRead(QString script, qint64* bytes) {
    QProcess process;
    process.setProgram("/bin/bash");
    process.setArguments({script});
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { *bytes += process.readAllStandardOutput().size(); });
    process.start();
    co_await qCoro(&process).waitForFinished(std::chrono::milliseconds(-1));
    *bytes += process.readAllStandardOutput().size();
}

QCoro::Task<void> sweepOnce(Probe* probe, bool* ok) {
    try {
        co_await probe->sweep(Attached("Bench", "Flood", "03C3", "620A", true, 3));
        *ok = true;
    } catch (...) {
        *ok = false;
    }
}

Config sweepConfig(const Tools& tools) {
    Config config = Config::builtIn();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUOREL_PROBE_TOOLS", tools.tools());
    env.insert("TMPDIR", tools.dir.path() + "/tmp");
    env.insert("HOME", tools.dir.path() + "/home");
    config.environment = env;
    return config;
}

int measure(const QString& kind, long lines) {
    Tools tools("gen " + QByteArray::number(qlonglong(lines)));
    QElapsedTimer timer;
    qint64 count = 0, size = 0;
    if (kind == "plain") {
        timer.start();
        QCoro::waitFor(plainRead(tools.tools() + "/probe_camera.sh", &size));
    } else {
        Probe probe([&](const QString& line) { ++count; size += line.size(); }, sweepConfig(tools));
        bool ok = false;
        timer.start();
        QCoro::waitFor(sweepOnce(&probe, &ok));
        if (!ok) {
            std::fprintf(stderr, "the sweep failed\n");
            return 1;
        }
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("%.6f %ld %lld %lld\n", seconds, peakKb(), qlonglong(count), qlonglong(size));
    return 0;
}

// The growth of the peak memory while one long line is read, in KB, and the
// characters logged.
int measureLine(const QString& kind, long mib) {
    Tools tools("gen-line " + QByteArray::number(qlonglong(mib)));
    qint64 logged = 0;
    long before = 0;
    if (kind == "plain") {
        before = peakKb();
        QCoro::waitFor(plainRead(tools.tools() + "/probe_camera.sh", &logged));
    } else {
        std::FILE* sink = std::fopen("/dev/null", "w");
        if (!sink) return 1;
        const LogFunction unattended = _headlessLog(sink);
        LogFunction log = [&](const QString& line) { logged += line.size(); };
        if (kind == "headless") {
            log = [&](const QString& line) {
                logged += line.size();
                unattended(line);
            };
        }
        Probe probe(log, sweepConfig(tools));
        bool ok = false;
        before = peakKb();
        QCoro::waitFor(sweepOnce(&probe, &ok));
        std::fclose(sink);
        if (!ok) {
            std::fprintf(stderr, "the sweep failed\n");
            return 1;
        }
    }
    std::printf("%ld %lld\n", peakKb() - before, qlonglong(logged));
    return 0;
}

struct Result {
    double seconds = 0;
    long peakKb = 0;
    long long lines = 0;
};

Result runChild(const QString& kind, long lines) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"measure", kind, QString::number(lines)});
    child.waitForFinished(-1);
    const QList<QByteArray> fields = child.readAllStandardOutput().simplified().split(' ');
    if (child.exitCode() != 0 || fields.size() < 4) {
        std::fprintf(stderr, "measurement %s %ld failed: %s\n", qPrintable(kind), lines, child.readAllStandardError().constData());
        std::exit(1);
    }
    return {fields[0].toDouble(), fields[1].toLong(), fields[2].toLongLong()};
}

// Fastest seconds and highest peak of a few alternated runs: a busy moment of
// the machine hits both readers alike, and the fastest run is the one least
// disturbed by it.
struct Pair {
    double plain = 0, sweep = 0;
    long plainPeak = 0, sweepPeak = 0;
    long long logged = 0;
};

Pair measurePair(long lines, int rounds) {
    std::vector<double> plain, sweep;
    Pair pair;
    for (int i = 0; i < rounds; ++i) {
        const Result p = runChild("plain", lines);
        const Result s = runChild("sweep", lines);
        plain.push_back(p.seconds);
        sweep.push_back(s.seconds);
        pair.plainPeak = std::max(pair.plainPeak, p.peakKb);
        pair.sweepPeak = std::max(pair.sweepPeak, s.peakKb);
        pair.logged = s.lines;
    }
    pair.plain = *std::min_element(plain.begin(), plain.end());
    pair.sweep = *std::min_element(sweep.begin(), sweep.end());
    return pair;
}

// Peak growth over the line's size, the highest of a few runs.
double lineRatio(const QString& kind, long mib, int rounds) {
    long growth = 0;
    for (int i = 0; i < rounds; ++i) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"measure-line", kind, QString::number(mib)});
        child.waitForFinished(-1);
        const QList<QByteArray> fields = child.readAllStandardOutput().simplified().split(' ');
        // Every byte read (plain) or every character logged (sweep): the whole line.
        if (child.exitCode() != 0 || fields.size() < 2 || fields[1].toLongLong() != qlonglong(mib) * 1024 * 1024) {
            std::fprintf(stderr, "line measurement %s failed: %s\n", qPrintable(kind), child.readAllStandardError().constData());
            std::exit(1);
        }
        growth = std::max(growth, fields[0].toLong());
    }
    return double(growth) / double(mib * 1024);
}

int compare() {
    const int rounds = 7;
    // A launcher that prints nothing: what a sweep costs besides its output
    // (scan folder, markers, sealing the folder) and what starting the script costs.
    const Pair empty = measurePair(0, rounds);
    std::printf("fixed cost (no output): plain %.3f s, sweep %.3f s\n\n", empty.plain, empty.sweep);
    std::printf("%-9s %9s %9s %7s %11s %13s %13s %10s\n", "lines", "plain s", "sweep s", "ratio", "net ratio",
                "plain peak KB", "sweep peak KB", "log lines");
    for (const long lines : {100'000L, 1'000'000L}) {
        const Pair pair = measurePair(lines, rounds);
        // Net: the output's own cost, each side less its fixed cost.
        const double net = (pair.sweep - empty.sweep) / std::max(1e-6, pair.plain - empty.plain);
        std::printf("%-9ld %9.3f %9.3f %7.2f %11.2f %13ld %13ld %10lld\n", lines, pair.plain, pair.sweep,
                    pair.sweep / pair.plain, net, pair.plainPeak, pair.sweepPeak, pair.logged);
    }
    std::printf("\ngoal: the sweep within 2x of the plain read; its peak memory the same for 100k and 1M lines\n");

    const long mib = 100;
    std::printf("\none line of %ld MiB without an end: peak memory growth / line size\n", mib);
    std::printf("%-34s %6.2f\n", "plain read (baseline)", lineRatio("plain", mib, 3));
    std::printf("%-34s %6.2f\n", "sweep, counting log", lineRatio("sweep", mib, 3));
    std::printf("%-34s %6.2f\n", "sweep, the unattended run's log", lineRatio("headless", mib, 3));
    std::printf("goal: at most 2.5 for the sweep with either log\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "gen") == 0) return generate(std::atol(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "gen-line") == 0) return generateLine(std::atol(argv[2]));
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "measure") == 0) return measure(QString::fromLatin1(argv[2]), std::atol(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "measure-line") == 0) {
        return measureLine(QString::fromLatin1(argv[2]), std::atol(argv[3]));
    }
    return compare();
}

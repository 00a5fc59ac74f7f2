#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/pathname.h"
#include "engine/probe.h"
#include "engine/process.h"
#include "engine/stop.h"
#include "engine/texts.h"
#include "engine/workspace.h"

#include <QByteArrayView>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringDecoder>

#include <qcoro/qcoroprocess.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zerafin {

namespace {

// Cuts a byte stream into lines at LF, CRLF or a lone CR and hands each line,
// decoded as strict UTF-8, to the sink. An unfinished line is decoded as its
// bytes arrive, so a long line costs its text and not its bytes as well; a
// sequence cut by a chunk boundary waits in the decoder. Each line's end goes
// through the decoder too, as the one character that is then dropped: line
// ends are ASCII, so a sequence cut short by the end of its line is an error
// there. After bytes that are not UTF-8 the rest of the stream is read and
// dropped, so the writer never blocks.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(const QString&)> sink) : m_sink(std::move(sink)) {}

    void feed(QByteArrayView bytes) {
        if (m_broken || m_finished || bytes.isEmpty()) return;
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        if (m_skipLf) {
            m_skipLf = false;
            if (*p == '\n') ++p;
        }
        // The next LF and the next CR, each looked for once per stretch, so a
        // chunk of many CR-ended lines is not scanned again for every line.
        const char* lf = find(p, end, '\n');
        const char* cr = find(p, end, '\r');
        while (p < end) {
            const char* eol = std::min(lf, cr);
            if (eol == end) {
                append(QByteArrayView(p, end - p));
                return;
            }
            if (!m_open) {
                // A whole line in this chunk: decoded straight from it.
                QString line = m_decoder.decode(QByteArrayView(p, eol + 1 - p));
                line.chop(1);
                deliver(line);
            } else {
                append(QByteArrayView(p, eol + 1 - p));
                m_line.chop(1);
                deliver(m_line);
                endLine();
            }
            if (m_broken) return;
            if (*eol == '\r') {
                if (eol + 1 == end) {
                    m_skipLf = true;  // an LF in the next chunk still belongs to this CR
                } else if (eol[1] == '\n') {
                    ++eol;
                }
            }
            p = eol + 1;
            if (lf < p) lf = find(p, end, '\n');
            if (cr < p) cr = find(p, end, '\r');
        }
    }

    // The end of the stream: a last line without an end counts when it is not empty.
    void finish() {
        if (m_finished) return;
        if (!m_broken && m_open) {
            append(QByteArrayView("\n", 1));
            m_line.chop(1);
            if (!m_line.isEmpty()) deliver(m_line);
        }
        m_finished = true;
        m_line = QString();
    }

private:
    static const char* find(const char* from, const char* end, char c) {
        const void* hit = std::memchr(from, c, size_t(end - from));
        return hit ? static_cast<const char*>(hit) : end;
    }

    // Decodes the bytes onto the unfinished line. Its room grows by doubling,
    // and only the part written to takes memory.
    void append(QByteArrayView bytes) {
        m_open = true;
        const qsizetype need = m_line.size() + m_decoder.requiredSpace(bytes.size());
        if (need > m_line.capacity()) m_line.reserve(std::max(need, 2 * m_line.capacity()));
        QChar* const start = m_line.data();
        QChar* const stop = m_decoder.appendToBuffer(start + m_line.size(), bytes);
        m_line.resize(stop - start);
    }

    void endLine() {
        m_open = false;
        // A long line's room is given back; a short one's kept for the next.
        if (m_line.capacity() > kKeptRoom) {
            m_line = QString();
        } else {
            m_line.resize(0);
        }
    }

    void deliver(const QString& line) {
        if (m_decoder.hasError()) {
            m_broken = true;
            m_line = QString();
            return;
        }
        m_sink(line);
    }

    static constexpr qsizetype kKeptRoom = 1 << 16;

    std::function<void(const QString&)> m_sink;
    // A BOM is kept as a character, like any other.
    QStringDecoder m_decoder{QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom};
    QString m_line;      // the unfinished line, decoded so far
    bool m_open = false;  // bytes of an unfinished line have come
    bool m_skipLf = false;
    bool m_broken = false;
    bool m_finished = false;
};

// A pipe for one of the launcher's output streams. The launcher gets the write
// end instead of a QProcess channel: QProcess stops reading when the launcher
// exits, but a process below it may still hold the pipe and write to it, and
// those lines belong in the log too. The stream ends when the last writer
// closes its end.
struct OutputPipe {
    Fd read, write;

    static OutputPipe make(const QString& program) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw ProcessError(QStringLiteral("create an output pipe for"), program, QString::fromLocal8Bit(std::strerror(errno)));
        }
        OutputPipe pipe;
        pipe.read = Fd(fds[0]);
        pipe.write = Fd(fds[1]);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        return pipe;
    }
};

// Reads one output stream as it arrives, line by line into its handler, until
// every writer has closed it; then it deletes itself. It lives on after the
// sweep when processes below the launcher still write.
class PipeReader : public QObject {
public:
    PipeReader(Fd fd, std::function<void(const QString&)> lines)
        : m_fd(fd.release()), m_lines(std::move(lines)), m_notifier(m_fd, QSocketNotifier::Read) {
        m_notifier.setEnabled(false);
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readAvailable(16); });
    }
    ~PipeReader() override { ::close(m_fd); }

    void start() {
        if (!m_ended) m_notifier.setEnabled(true);
    }

    // What has been written so far, at once, and no more: a process below
    // the launcher that keeps writing must not hold up the event loop here.
    void drain() {
        int queued = 0;
        if (::ioctl(m_fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
        readAvailable(int(qint64(queued) / qint64(m_buffer.size())) + 1);
    }

private:
    // At most `chunks` reads, so that a fast writer does not hold up the
    // event loop.
    void readAvailable(int chunks) {
        while (!m_ended && chunks-- != 0) {
            const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (n > 0) {
                m_lines.feed(QByteArrayView(m_buffer.data(), n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                m_ended = true;
                m_notifier.setEnabled(false);
                m_lines.finish();
                deleteLater();
            }
        }
    }

    int m_fd;
    LineSplitter m_lines;
    QSocketNotifier m_notifier;
    std::array<char, 1 << 16> m_buffer{};
    bool m_ended = false;
};

// The launcher's process object outlives the sweep while the launcher still
// runs: deleting it would kill the launcher, and its output still goes to
// the log. It is deleted from the event loop, never inside its own signals.
void releaseLauncher(QProcess* process) {
    if (!process) return;
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
    } else {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    }
}

// The vendor probes that can sweep a camera of the vendor tag; the launcher picks which.
QStringList vendorProbes(const QString& tag) {
    if (tag == QLatin1String("zwo")) return {QStringLiteral("asi_probe")};
    if (tag == QLatin1String("playerone")) return {QStringLiteral("p1_probe")};
    if (tag == QLatin1String("qhy")) return {QStringLiteral("qhy_probe")};
    if (tag == QLatin1String("touptek")) return {QStringLiteral("toup_probe"), QStringLiteral("qhy_probe")};
    return {};
}

}  // namespace

std::function<void(const QString&)> Probe::_progressOnly() {
    auto hiding = std::make_shared<bool>(false);
    LogFunction log = m_log;
    return [hiding, log](const QString& line) {
        if (line.startsWith(QLatin1String("====")) && !*hiding) {
            *hiding = true;
            log(_t(QStringLiteral("  worked out what the camera does; kept inside the bundle"),
                   QStringLiteral("  已算出相机的工作方式;内容保存在采集包内")));
            return;
        }
        if (line.startsWith(QLatin1String("Done."))) *hiding = false;
        if (!*hiding) log(line);
    };
}

QCoro::Task<QString> Probe::createScanWork() {
    QString base = temporaryFolder(m_config.env());
    if (base == QLatin1String("/")) base.clear();

    QByteArray pattern = nativePath(base + QLatin1Char('/') + kScanFolderPrefix + QStringLiteral("XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        throw FileError::fromErrno(QStringLiteral("Cannot create directory"), pathFromNative(pattern), errno);
    }
    const QString folder = pathFromNative(pattern);
    writeFileAtomically(folder + QLatin1Char('/') + kOwnerMarker, QByteArray::number(qint64(::getpid())));
    co_return folder;
}

QCoro::Task<std::optional<QString>> Probe::_newest(QString scanFolder) const {
    struct Candidate {
        QString path;
        qint64 modified;
    };
    std::vector<Candidate> kept;
    for (const QString& folder : {scanFolder, scanFolder + QStringLiteral("/probe-out")}) {
        struct stat st {};
        if (::stat(nativePath(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Names are taken as the bytes they are, whatever a tool wrote.
        Listing listing(folder);
        std::vector<QString> names;
        while (const std::optional<QString> name = listing.next()) {
            if (name->endsWith(QLatin1String(".tar.gz"))) names.push_back(*name);
        }
        // In order of name, so that archives of equal times come in a fixed order.
        std::sort(names.begin(), names.end());
        for (const QString& name : names) {
            // Links are followed: a link to an archive counts, with the archive's time.
            if (::fstatat(listing.fd(), nativePath(name).constData(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            kept.push_back({folder + QLatin1Char('/') + name, ms});
        }
    }
    if (kept.empty()) co_return std::nullopt;
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    co_return kept.front().path;
}

QCoro::Task<std::optional<QString>> Probe::sweep(Attached camera) {
    // 1. Without the tools nothing is touched.
    const std::optional<QString> tools = this->tools();
    if (!tools) co_return std::nullopt;

    // 2. A new sweep forgets the last one.
    m_bundle.reset();
    m_failureContexts.clear();
    m_stopRequested = false;
    m_stopping.reset();
    forgetUnsealedBundle();

    // 3. Only the four vendors, spelled exactly.
    const std::optional<QString> tag = camera.vendorTag();
    if (!tag) {
        throw StateError(_t(QStringLiteral("This camera needs a vendor probe before it can be scanned on macOS."),
                            QStringLiteral("这台相机需要对应厂商的探针,才能在 macOS 上扫描。")));
    }

    // 4. One of its vendor probes must be there; the launcher picks which.
    const QStringList probes = vendorProbes(*tag);
    const bool haveProbe = std::any_of(probes.begin(), probes.end(), [&](const QString& probe) {
        return QFileInfo(*tools + QStringLiteral("/build/") + probe).isFile();
    });
    if (!haveProbe) {
        throw StateError(_t(QStringLiteral("The vendor probe for this camera is not included in this app."),
                            QStringLiteral("此应用没有包含这台相机对应厂商的探针。")));
    }

    // 5. A failure here reaches the caller as it is: nothing runs yet.
    const QString work = co_await createScanWork();
    m_scanWork = work;

    // 6. From here on a failure seals the folder, and the clean-up runs on every path.
    QProcess* process = nullptr;
    QPointer<PipeReader> outReader, errReader;
    std::optional<QString> result;
    std::exception_ptr failure;
    try {
        // 7. The launcher.
        QString program;
        QStringList arguments;
        if (QFileInfo(*tools + QStringLiteral("/ProbeTools")).isFile()) {
            program = *tools + QStringLiteral("/ProbeTools");
            arguments = {QStringLiteral("probe_camera.sh")};
        } else {
            program = QStringLiteral("/bin/bash");
            arguments = {*tools + QStringLiteral("/probe_camera.sh")};
        }

        // 8. The camera's identity, in this order.
        QList<std::pair<QString, QString>> entries{
            {QStringLiteral("PROBE_VENDOR"), *tag},
            {QStringLiteral("PROBE_PRODUCT"), camera.product()},
            {QStringLiteral("PROBE_USB_VENDOR"), camera.vendor()},
        };
        if (*tag == QLatin1String("zwo")) entries.append({QStringLiteral("PROBE_NAME"), camera.productName()});
        entries.append({QStringLiteral("PROBE_OUT"), work});

        // 9. Start it in the scan folder; its standard input stays open and unused.
        process = new QProcess;
        process->setProgram(program);
        process->setArguments(arguments);
        process->setProcessEnvironment(withEntries(m_config.env(), entries));
        process->setWorkingDirectory(work);
        OutputPipe out = OutputPipe::make(program);
        OutputPipe err = OutputPipe::make(program);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->setChildProcessModifier([outFd = out.write.get(), errFd = err.write.get()] {
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
        });
        const bool started = co_await startProcess(process);
        // Only the launcher and what it starts hold the write ends now.
        out.write.reset();
        err.write.reset();
        if (!started) throw ProcessError(QStringLiteral("start"), program, process->errorString());
        // The streams are read from step 12 on, and in any case once the
        // sweep ends, so that a launcher left running never blocks on them.
        outReader = new PipeReader(std::move(out.read), _progressOnly());
        errReader = new PipeReader(std::move(err.read), m_log);
        const qint64 pid = process->processId();
        process->setProperty(kLauncherPidProperty, pid);
        m_probeProcess = process;

        // 10. Mark the folder as this launcher's.
        writeFileAtomically(work + QLatin1Char('/') + kProbeMarker, QByteArray::number(pid));

        // 11. A stop asked for before the launcher existed is carried out now.
        if (m_stopRequested) {
            if (!m_stopping) m_stopping = StopOperation::start([this, process] { return _stopMacProcess(process); });
            co_await StopOperation::wait(m_stopping);
        }

        // 12. Output goes to the log line by line; nothing waits for the streams to end.
        outReader->start();
        errReader->start();

        // 13. The exit. What the launcher wrote before it ended is in the pipes
        // by now and goes to the log before the outcome; later lines follow.
        if (process->state() != QProcess::NotRunning) co_await qCoro(process).waitForFinished(std::chrono::milliseconds(-1));
        const int status = exitStatusOf(*process);
        if (outReader) outReader->drain();
        if (errReader) errReader->drain();

        // 14. A stop in progress finishes before the outcome is decided.
        if (m_stopRequested && m_stopping) co_await StopOperation::wait(m_stopping);
        m_probeProcess = nullptr;

        if (status == 0 && !m_stopRequested) {
            // 15. Success: the newest archive is the report.
            const std::optional<QString> archive = co_await _newest(work);
            if (archive) {
                m_bundle = co_await protectCompletedBundle(*archive, work);
                result = m_bundle;
            } else {
                m_bundle.reset();
                co_await protectFailedRun(work);
            }
        } else {
            // 16. Failure or stop: the whole folder is kept, sealed.
            const std::optional<QString> sealed = co_await protectFailedRun(work);
            const QString what = m_stopRequested ? QStringLiteral("Camera scan stopped")
                                                 : QStringLiteral("Camera scan failed (%1)").arg(status);
            throw StateError(what + QStringLiteral(". Sealed diagnostics: ") + sealed.value_or(QStringLiteral("none")));
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // 17. Whatever is left of the folder is sealed; a failure of that sealing
    // replaces the one that led here.
    if (failure) {
        try {
            if (QFileInfo::exists(work)) co_await protectFailedRun(work);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // 18. Clean-up.
    m_probeProcess = nullptr;
    m_scanWork.reset();
    releaseLauncher(process);
    if (outReader) outReader->start();
    if (errReader) errReader->start();

    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace zerafin

// Leftover protection at start-up: whatever earlier runs left readable on
// disk is sealed, unsent failure files are offered again, and abandoned scan
// folders in the temporary folder are sealed once their probe has ended.

#include "engine/probe.h"

#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/json.h"
#include "engine/pathname.h"
#include "engine/process.h"
#include "engine/workspace.h"

#include <QRegularExpression>
#include <QStringView>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace zerafin {

namespace {

// Entries that are younger than this stay alone: they may still be in use.
constexpr qint64 kCutoffSeconds = 7200;

// pgrep's extended regular expression over full command lines: the probe
// script as a path, the script started through the launcher, the four vendor probes.
constexpr char kProbePattern[] = "/probe_camera\\.sh|/ProbeTools probe_camera\\.sh|/(p1|asi|qhy|toup)_probe( |$)";
static_assert(sizeof(kProbePattern) - 1 == 76);

// File status; none when it cannot be read.
std::optional<struct stat> statusOf(const QString& path, bool followLinks) {
    struct stat st {};
    const QByteArray native = nativePath(path);
    const int rc = followLinks ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st);
    if (rc != 0) return std::nullopt;
    return st;
}

// Whether anything lies at the path (links followed). A missing entry is
// "no"; any other failure to look is a failure of the operation.
bool existsAt(const QString& path) {
    struct stat st {};
    if (::stat(nativePath(path).constData(), &st) == 0) return true;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    throw FileError::fromErrno(QStringLiteral("Cannot test for the file"), path, err);
}

bool isFolderEntry(const QString& path) {
    const auto st = statusOf(path, false);
    return st && S_ISDIR(st->st_mode);
}

// Leftovers are taken in only when they are the running user's own: a real
// folder or file (a link is never one) that this user owns. What another
// user keeps, even in a shared temporary folder, is never sealed, deleted
// or offered for sending here. Each takes the path or the entry's own status
// (statusOf without following links), when that is at hand.
bool isOwnFolder(const std::optional<struct stat>& st) {
    return st && S_ISDIR(st->st_mode) && st->st_uid == ::geteuid();
}
bool isOwnFolder(const QString& path) { return isOwnFolder(statusOf(path, false)); }

bool isOwnFile(const std::optional<struct stat>& st) { return st && S_ISREG(st->st_mode) && st->st_uid == ::geteuid(); }
bool isOwnFile(const QString& path) { return isOwnFile(statusOf(path, false)); }

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Modified strictly after the cutoff. The time is read with links followed; an
// entry whose status cannot be read counts as modified at the epoch.
bool isRecent(const QString& path, const QDateTime& cutoff) {
    const auto st = statusOf(path, true);
    if (!st) return false;
    // Seconds and nanoseconds compared apart: no overflow at either end of time.
    const qint64 cutoffMs = cutoff.toMSecsSinceEpoch();
    qint64 cutoffSeconds = cutoffMs / 1000;
    qint64 cutoffRestMs = cutoffMs % 1000;
    if (cutoffRestMs < 0) {
        cutoffRestMs += 1000;
        cutoffSeconds -= 1;
    }
    const qint64 seconds = st->st_mtim.tv_sec;
    if (seconds != cutoffSeconds) return seconds > cutoffSeconds;
    return qint64(st->st_mtim.tv_nsec) > cutoffRestMs * 1000000;
}

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// A process id as a marker holds it: a signed 64-bit integer in decimal or,
// after "0x", in hexadecimal, with an optional sign; none for anything else.
std::optional<qint64> markerNumber(const QString& text) {
    const QString trimmed = text.trimmed();
    QStringView digits(trimmed);
    bool negative = false;
    if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
        negative = digits.front() == QLatin1Char('-');
        digits = digits.mid(1);
    }
    int base = 10;
    if (digits.startsWith(QLatin1String("0x"))) {
        base = 16;
        digits = digits.mid(2);
    }
    if (digits.isEmpty()) return std::nullopt;
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    quint64 value = 0;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        int digit = -1;
        if (u >= u'0' && u <= u'9') digit = u - u'0';
        else if (base == 16 && u >= u'a' && u <= u'f') digit = u - u'a' + 10;
        else if (base == 16 && u >= u'A' && u <= u'F') digit = u - u'A' + 10;
        if (digit < 0) return std::nullopt;
        if (value > (limit - quint64(digit)) / quint64(base)) return std::nullopt;
        value = value * quint64(base) + quint64(digit);
    }
    if (negative) return value == quint64(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min()
                                                                                    : -qint64(value);
    return qint64(value);
}

// The number a marker holds. A probe may have put anything under the name: it
// is opened without following a link or waiting on a pipe, only a regular file
// is read, and only as much as a marker can hold; a longer file holds no number.
std::optional<qint64> readMarker(const QString& path) {
    constexpr qint64 kMarkerBytes = 256;
    const QByteArray bytes = readWholeFile(path, LinkRule::Refuse, kMarkerBytes + 1);
    if (bytes.size() > kMarkerBytes) return std::nullopt;
    return markerNumber(decodeUtf8Strict(bytes, QStringLiteral("the marker file '%1'").arg(shownPath(path))));
}

// Names of the folders that older versions and the sweep leave in the workspace.
bool isLegacyName(const QString& name) {
    // [0-9] rather than \d: only ASCII digits count. \A and \z anchor at the
    // very ends of the name (a plain $ would also match before a final newline).
    static const QRegularExpression validation(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9-]+-validation-[0-9]{8}")));
    static const QRegularExpression vendorRun(
        QRegularExpression::anchoredPattern(QStringLiteral("(playerone|zwo|qhy|touptek)-[0-9]{8}-[0-9]{6}")));
    // The expressions see the name as shown: what is not UTF-8 matches neither.
    const QString shown = shownPath(name);
    return name.startsWith(QLatin1String("scan-")) || name.startsWith(QLatin1String("capture-")) ||
           name == QLatin1String("install") || name.startsWith(QLatin1String("install-")) ||
           name.startsWith(QLatin1String("validation-")) || validation.match(shown).hasMatch() ||
           vendorRun.match(shown).hasMatch();
}

struct MarkerReading {
    bool keep = false;      // a marker holds no number or names a live process
    bool deadSeen = false;  // a marker names a process that has ended
};

QCoro::Task<MarkerReading> readWorkspaceMarkers(const Probe& probe, QString folder) {
    MarkerReading reading;
    for (const QString& marker : {kOwnerMarker, kProbeMarker}) {
        const QString path = joined(folder, marker);
        if (!existsAt(path)) continue;
        const std::optional<qint64> pid = readMarker(path);
        if (!pid || co_await probe._processAlive(*pid)) {
            reading.keep = true;
            co_return reading;
        }
        reading.deadSeen = true;
    }
    co_return reading;
}

// Whether `path` and `folder` are one file-system object; false when either
// cannot be looked at.
bool isSameObject(const std::optional<QString>& folder, const QString& path) {
    if (!folder) return false;
    const auto a = statusOf(*folder, true);
    const auto b = statusOf(path, true);
    return a && b && sameObject(*a, *b);
}

}  // namespace

QCoro::Task<int> Probe::protectOldWorkspace() {
    const QString ws = workspace();

    // The sender file of older versions: its details are taken over once, and
    // the file goes whether they could be read or not.
    const QString senderFile = ws + QStringLiteral("/sender.json");
    if (existsAt(senderFile) && isOwnFile(senderFile)) {
        try {
            const Json value =
                parseJson(decodeUtf8Strict(readWholeFile(senderFile, LinkRule::Refuse), senderFile), senderFile);
            if (value.is_object()) {
                const auto member = [&value](const char* key) {
                    const auto it = value.find(key);
                    return it == value.end() || it->is_null() ? QString() : jsonText(*it);
                };
                m_senderDetails = SenderDetails{{QStringLiteral("name"), member("name")},
                                                {QStringLiteral("email"), member("email")}};
            }
        } catch (const Failure&) {
            // An unreadable sender file is dropped like a readable one.
        }
        removeFile(senderFile);
    }

    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-kCutoffSeconds);
    const bool probeRunning = co_await macProbeRunning();
    int count = 0;

    // Workspace pass: the first row that applies decides.
    {
        Listing listing(ws);
        while (const std::optional<QString> name = listing.next()) {
            const QString path = joined(ws, *name);
            // Read afresh for each entry: a sweep may have started meanwhile.
            if (isSameObject(m_scanWork, path)) continue;
            const bool recent = isRecent(path, cutoff);
            const bool scanName = name->startsWith(QLatin1String("scan-"));
            if (recent && scanName && probeRunning) continue;

            const std::optional<struct stat> entry = statusOf(path, false);
            const bool folder = entry && S_ISDIR(entry->st_mode);
            if (folder && !isOwnFolder(entry)) continue;
            bool deadMarker = false;
            if (folder) {
                const MarkerReading markers = co_await readWorkspaceMarkers(*this, path);
                if (markers.keep) continue;
                deadMarker = markers.deadSeen;
                if (recent && !scanName && !deadMarker) continue;
                if (!isLegacyName(*name)) continue;
                const bool install = *name == QLatin1String("install") || name->startsWith(QLatin1String("install-"));
                if (install && !existsAt(joined(path, QStringLiteral("done"))) &&
                    !existsAt(joined(path, QStringLiteral("failed"))) && !deadMarker) {
                    continue;
                }
                if (name->startsWith(QLatin1String("capture-"))) {
                    co_await protectFailedRun(path);
                } else {
                    co_await protectIncompleteDirectory(path);
                }
                ++count;
                continue;
            }
            if (!isOwnFile(entry)) continue;
            if (name->startsWith(QLatin1String("quorel-camera-probe-")) && name->endsWith(QLatin1String(".tar.gz"))) {
                try {
                    co_await _protectLooseArchive(path);
                } catch (const FileError& e) {
                    // It could not be read as another start of the program
                    // sealed and deleted it meanwhile.
                    if (e.path() == path && !existsAt(path)) continue;
                    throw;
                }
                ++count;
                continue;
            }
            // The pending file of a writer that ended before its rename holds
            // sealed bytes that nothing will ever place; another writer's is
            // still being written. A name without a writer (an older version's)
            // goes once it is older than the cutoff.
            if (name->endsWith(QLatin1String(".pending"))) {
                const std::optional<qint64> writer = pendingWriterOf(*name);
                bool abandoned = !recent;
                if (writer) abandoned = !co_await _processAlive(*writer);
                if (abandoned) removeFile(path, true);
            }
        }
    }

    // Recovery pass: sealed failure files whose unsent marker is still there
    // are offered again, each once however often it is met.
    {
        Listing listing(ws);
        while (const std::optional<QString> name = listing.next()) {
            const QString path = joined(ws, *name);
            if (!path.endsWith(QLatin1String(".sealed.unsent")) || !isOwnFile(path)) continue;
            // What is offered goes to the maker as it lies on disk: never
            // through a link, never another user's file.
            const QString candidate = path.chopped(7);
            if (!existsAt(candidate)) continue;
            // A file of ours is no link: its own status is the one compared.
            const std::optional<struct stat> candidateStatus = statusOf(candidate, false);
            if (!isOwnFile(candidateStatus)) continue;
            bool known = false;
            for (const QString& held : std::as_const(m_failureContexts)) {
                const auto heldStatus = statusOf(held, true);
                if (!heldStatus) {
                    throw FileError::fromErrno(QStringLiteral("Cannot compare the sealed file"), held, errno);
                }
                if (sameObject(*heldStatus, *candidateStatus)) {
                    known = true;
                    break;
                }
            }
            if (!known) m_failureContexts.append(candidate);
        }
    }

    // Temporary-folder pass: scan folders of sweeps that ended without sealing.
    if (!probeRunning) {
        const QString tmp = temporaryFolder(m_config.env());
        Listing listing(tmp);
        while (const std::optional<QString> name = listing.next()) {
            if (!name->startsWith(kScanFolderPrefix)) continue;
            const QString path = joined(tmp, *name);
            if (!isFolderEntry(path)) continue;
            if (co_await protectAbandonedScanWork(path, cutoff)) ++count;
        }
    }

    co_return count;
}

QCoro::Task<std::optional<QString>> Probe::protectAbandonedScanWork(QString folder, QDateTime cutoff) {
    if (!existsAt(folder) || !isOwnFolder(folder)) co_return std::nullopt;
    const QString owner = joined(folder, kOwnerMarker);
    const QString probe = joined(folder, kProbeMarker);
    for (const QString& marker : {owner, probe}) {
        if (!existsAt(marker)) continue;
        const std::optional<qint64> pid = readMarker(marker);
        if (pid && co_await _processAlive(*pid)) co_return std::nullopt;
    }
    if (existsAt(owner) || existsAt(probe) || !isRecent(folder, cutoff)) {
        // The sweep in progress may be this very folder: it is made before
        // its marker exists, and it is never sealed from under the sweep.
        if (isSameObject(m_scanWork, folder)) co_return std::nullopt;
        co_return co_await protectIncompleteDirectory(folder);
    }
    co_return std::nullopt;
}

QCoro::Task<bool> Probe::macProbeRunning() const {
    ProcessSpec spec;
    spec.program = QStringLiteral("/usr/bin/pgrep");
    spec.arguments = {QStringLiteral("-f"), QString::fromLatin1(kProbePattern)};
    spec.environment = m_config.env();
    const ProcessRun run = co_await runProcess(spec);
    co_return run.status == 0;
}

QCoro::Task<bool> Probe::_processAlive(qint64 pid) const {
    const QString decimal = QString::number(pid);
    ProcessSpec spec;
    spec.program = QStringLiteral("/bin/ps");
    spec.arguments = {QStringLiteral("-p"), decimal, QStringLiteral("-o"), QStringLiteral("pid=")};
    spec.environment = m_config.env();
    const ProcessRun run = co_await runProcess(spec);
    co_return run.status == 0 && QString::fromUtf8(run.out).trimmed() == decimal;
}

}  // namespace zerafin

/*
 * Gives the tests helpers for files, folders and modification times, a temporary tools folder and
 * a test configuration. Paths given as QString go through Qt or QFile::encodeName, while the
 * *Native variants pass raw bytes straight to POSIX calls, so names that are not valid text can be
 * made, listed and aged. ToolsFolder lays out its folder in its constructor and writes scripts
 * into a QTemporaryDir that removes them when it is destroyed. testConfig starts from the built-in
 * Config and swaps in a copied process environment.
 */
#include "support/fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerafin::test {

void writeFile(const QString& path, const QByteArray& content, bool executable) {
    // The parent folder is made first, so a path several levels deep can be written in one call.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(content);
    f.close();
    if (executable) {
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                         QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                         QFileDevice::ExeOther);
    }
}

void unpack(const QByteArray& archive, const QString& into) {
    QDir().mkpath(into);
    QProcess tar;
    // The archive is fed on standard input ("-"), so no temporary file is needed; -C extracts
    // under `into`.
    tar.start(QStringLiteral("tar"), {"-xzf", "-", "-C", into});
    tar.write(archive);
    tar.closeWriteChannel();
    // A failed ASSERT here returns from unpack only: the calling test is marked failed but keeps
    // running. -1 waits with no time limit.
    ASSERT_TRUE(tar.waitForFinished(-1));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
}

bool entryExists(const QString& path) {
    struct stat st {};
    // lstat does not follow a final link, so a link to nothing still counts.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QStringList entriesOf(const QString& folder) {
    // System is needed for broken links and special files to be listed too; the result is sorted
    // by name.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

namespace {

void setModifiedMsNative(const QByteArray& path, qint64 msSinceEpoch) {
    // The milliseconds are split into seconds and nanoseconds: 1700 ms gives 1 s and 700000000 ns.
    const timespec when{time_t(msSinceEpoch / 1000), long((msSinceEpoch % 1000) * 1000000)};
    const timespec times[2] = {when, when};
    // The same time is set for access and modification; AT_SYMLINK_NOFOLLOW changes a link itself,
    // not its target, and a failure fails the test with the path.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0) << path.toStdString();
}

}  // namespace

void setModifiedMs(const QString& path, qint64 msSinceEpoch) { setModifiedMsNative(QFile::encodeName(path), msSinceEpoch); }

void setAge(const QString& path, qint64 secondsAgo) {
    // Counts back from the current clock: 90 seconds ago is now minus 90000 ms.
    setModifiedMs(path, QDateTime::currentMSecsSinceEpoch() - secondsAgo * 1000);
}

void setAgeNative(const QByteArray& path, qint64 secondsAgo) {
    setModifiedMsNative(path, QDateTime::currentMSecsSinceEpoch() - secondsAgo * 1000);
}

void writeFileNative(const QByteArray& path, const QByteArray& content) {
    // O_TRUNC empties an existing file; the 0644 mode applies only to a new file and is reduced by
    // the umask.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path.toStdString());
    // A short write counts as a failure too; the descriptor is closed before either outcome is
    // reported.
    const bool whole = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    if (!whole) throw std::runtime_error("cannot write " + path.toStdString());
}

void makeFolderNative(const QByteArray& path) {
    if (::mkdir(path.constData(), 0755) != 0) throw std::runtime_error("cannot make " + path.toStdString());
}

bool entryExistsNative(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

QList<QByteArray> entryNamesOf(const QByteArray& folder) {
    QList<QByteArray> names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) throw std::runtime_error("cannot list " + folder.toStdString());
    // readdir returns entries in no set order, so they are sorted bytewise below to make results
    // comparable.
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") names.append(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // Unlike the helpers that fail the test, an unreadable file throws, so the test ends with an
    // exception.
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

ToolsFolder::ToolsFolder() {
    writeFile(path() + "/pcap_to_trace.py", "# marks the tools folder\n");
    QDir().mkpath(path() + "/build");
}

void ToolsFolder::addScript(const QString& relative, const QByteArray& script) {
    writeFile(path() + "/" + relative, script, true);
}

void ToolsFolder::setScanner(const QByteArray& stdoutText, int status, const QByteArray& stderrText) {
    // The texts go through files so that any bytes at all can be printed.
    writeFile(path() + "/build/pa_scan.out", stdoutText);
    writeFile(path() + "/build/pa_scan.err", stderrText);
    // The script finds its two text files through its own location, so it works wherever the
    // temporary folder lies; each call rewrites all three files.
    addScript("build/pa_scan", "#!/bin/sh\nd=$(dirname \"$0\")\ncat \"$d/pa_scan.out\"\ncat \"$d/pa_scan.err\" >&2\nexit " +
                                   QByteArray::number(status) + "\n");
}

Config testConfig(const QString& server, const QString& tools, const QString& home) {
    Config c = Config::builtIn();
    c.server = server;
    c.makerPublicKey = testPublicKey();
    c.appId = QStringLiteral("TestAppId0123456789012345678901234567890");
    c.restKey = QStringLiteral("TestRestKey012345678901234567890123456789");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited tools folder is dropped first, so an empty `tools` leaves the variable unset
    // rather than inherited.
    env.remove(QStringLiteral("QUOREL_PROBE_TOOLS"));
    if (!tools.isEmpty()) env.insert(QStringLiteral("QUOREL_PROBE_TOOLS"), tools);
    if (!home.isEmpty()) env.insert(QStringLiteral("HOME"), home);
    c.environment = env;
    return c;
}

// A fixed key pair made for the tests only; it seals nothing real.
QString testPublicKey() { return QStringLiteral("eGIP6QWKJirve2zDMwKxir7xqwTRRSQLXbDXbdvSmmw="); }
// Returned as raw bytes, which openSealed requires to be exactly 32 long.
QByteArray testPrivateKey() { return QByteArray::fromBase64("SLX3CmclhwWIpdGE+S/vUd9Lobwe/+v3yqOR3ptOkO0="); }

}  // namespace zerafin::test

#include "support/fixtures.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

namespace zerafin::test {

void writeFile(const QString& path, const QByteArray& content, bool executable) {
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
    tar.start(QStringLiteral("tar"), {"-xzf", "-", "-C", into});
    tar.write(archive);
    tar.closeWriteChannel();
    ASSERT_TRUE(tar.waitForFinished(-1));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().toStdString();
}

bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

void setModifiedMs(const QString& path, qint64 msSinceEpoch) {
    const timespec when{time_t(msSinceEpoch / 1000), long((msSinceEpoch % 1000) * 1000000)};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0) << qPrintable(path);
}

void setAge(const QString& path, qint64 secondsAgo) {
    setModifiedMs(path, QDateTime::currentMSecsSinceEpoch() - secondsAgo * 1000);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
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
    env.remove(QStringLiteral("QUOREL_PROBE_TOOLS"));
    if (!tools.isEmpty()) env.insert(QStringLiteral("QUOREL_PROBE_TOOLS"), tools);
    if (!home.isEmpty()) env.insert(QStringLiteral("HOME"), home);
    c.environment = env;
    return c;
}

// A fixed key pair made for the tests only; it seals nothing real.
QString testPublicKey() { return QStringLiteral("eGIP6QWKJirve2zDMwKxir7xqwTRRSQLXbDXbdvSmmw="); }
QByteArray testPrivateKey() { return QByteArray::fromBase64("SLI8YesathPYvvDF+K/uLp6Nlojm/+n3piCQ9hwTbU8="); }

}  // namespace zerafin::test

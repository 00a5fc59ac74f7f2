#pragma once

#include "engine/config.h"

#include <QByteArray>
#include <QList>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace zerafin::test {

// Writes a file (making its folders), optionally executable.
void writeFile(const QString& path, const QByteArray& content, bool executable = false);
QByteArray readFile(const QString& path);
// Unpacks a gzip-compressed tar archive into `into` with the real tar.
void unpack(const QByteArray& archive, const QString& into);

// Whether anything lies at the path, a dangling link included.
bool entryExists(const QString& path);
// A folder's entries by name, hidden ones included.
QStringList entriesOf(const QString& folder);
// Sets an entry's own modification time (the link itself for a link).
void setModifiedMs(const QString& path, qint64 msSinceEpoch);
void setAge(const QString& path, qint64 secondsAgo);

// The same for names that need not be UTF-8, given as the bytes they are.
// writeFileNative and makeFolderNative make no parent folders.
void writeFileNative(const QByteArray& path, const QByteArray& content);
void makeFolderNative(const QByteArray& path);
bool entryExistsNative(const QByteArray& path);
QList<QByteArray> entryNamesOf(const QByteArray& folder);
void setAgeNative(const QByteArray& path, qint64 secondsAgo);

// A temporary folder that plays the probe tools folder: the marker file and
// a "build" folder; tools are added with addTool.
class ToolsFolder {
public:
    ToolsFolder();
    QString path() const { return m_dir.path(); }
    // A shell script at "<tools>/<relative>".
    void addScript(const QString& relative, const QByteArray& script);
    // build/pa_scan printing `stdoutText` and `stderrText`, exiting with `status`.
    void setScanner(const QByteArray& stdoutText, int status = 0, const QByteArray& stderrText = {});

private:
    QTemporaryDir m_dir;
};

// A Config for tests: the given server, a fresh environment copy with the
// given tools folder and HOME, and a fixed test key pair.
Config testConfig(const QString& server = QStringLiteral("http://127.0.0.1:9"), const QString& tools = {},
                  const QString& home = {});

// The X25519 key pair of the tests (base64 of the 32-byte keys).
QString testPublicKey();
QByteArray testPrivateKey();

// Runs a task to its end on the event loop and returns its result, or
// rethrows its failure. (QCoro::waitFor alone never returns from a task that
// throws: its loop waits for a quit that the failure skipped.)
template <typename T>
T run(QCoro::Task<T>&& task) {
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<T> t, std::exception_ptr& e) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
        co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(guarded(std::move(task), error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}
inline void run(QCoro::Task<void>&& task) {
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<void> t, std::exception_ptr& e) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
    };
    QCoro::waitFor(guarded(std::move(task), error));
    if (error) std::rethrow_exception(error);
}

}  // namespace zerafin::test

// Test failures show texts as text, not as arrays of UTF-16 units.
#include <ostream>
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

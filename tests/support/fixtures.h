#pragma once

#include "engine/config.h"

#include <QByteArray>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace zerafin::test {

// Writes a file (making its folders), optionally executable.
void writeFile(const QString& path, const QByteArray& content, bool executable = false);
QByteArray readFile(const QString& path);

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

// Runs a task to its end on a nested event loop and returns its result, or
// throws what the task threw. (QCoro::waitFor never returns when the task
// throws, so it is not used here.)
template <typename T>
T run(QCoro::Task<T>&& task) {
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> result;
    std::exception_ptr error;
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<void> running = body();
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace zerafin::test

// Test failures show texts as text, not as arrays of UTF-16 units.
#include <ostream>
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QByteArray& bytes, std::ostream* os) { *os << '"' << bytes.toStdString() << '"'; }

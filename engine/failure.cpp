/*
 * Defines the engine's failures, which all derive from Failure. Each holds a kind, its message
 * text and a UTF-8 copy of that text. Subclasses build their messages in fixed prefixed formats,
 * while StateError and PlainError add their prefix only in description(). redactSecrets hides
 * given secret forms in any text and is what redact applies to a failure. describeFailure turns
 * any exception, or an exception pointer, into text.
 */
#include "engine/failure.h"

#include "engine/pathname.h"

#include <algorithm>
#include <cstring>

namespace zerafin {

Failure::Failure(Kind kind, QString text) : m_kind(kind), m_text(std::move(text)) {
    // The UTF-8 copy is rebuilt whenever the text changes, as redact does too, so both keep the
    // same message.
    m_what = m_text.toUtf8();
}

QString Failure::description() const { return m_text; }

void Failure::redact(const QStringList& forms) {
    m_text = redactSecrets(std::move(m_text), forms);
    m_what = m_text.toUtf8();
}

QString redactSecrets(QString text, const QStringList& forms) {
    static const QString hidden = QStringLiteral("…");
    constexpr qsizetype kShort = 4;
    QStringList longestFirst = forms;
    // Longest forms go first, so that "abc" cannot replace part of "abcdef" and leave "def"
    // visible.
    std::stable_sort(longestFirst.begin(), longestFirst.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    const auto wordChar = [&text](qsizetype i) {
        return i >= 0 && i < text.size() && text.at(i).isLetterOrNumber();
    };
    for (const QString& form : longestFirst) {
        if (form.isEmpty()) continue;
        // Forms of four or more characters are hidden wherever they occur. Shorter ones are hidden
        // only as whole words, so "ab" is hidden in "key ab." but not in "tablet".
        if (form.size() >= kShort) {
            text.replace(form, hidden);
            continue;
        }
        for (qsizetype at = text.indexOf(form); at >= 0; at = text.indexOf(form, at)) {
            // The neighbours are read in the text as already changed; "…" is not a letter or
            // digit, so it counts as a word boundary.
            if (wordChar(at - 1) || wordChar(at + form.size())) {
                at += 1;
            } else {
                text.replace(at, form.size(), hidden);
                // The search resumes after the inserted "…", so the replacement itself is never
                // scanned again.
                at += hidden.size();
            }
        }
    }
    return text;
}

QString StateError::description() const { return QStringLiteral("Bad state: ") + text(); }

QString PlainError::description() const { return QStringLiteral("Exception: ") + text(); }

// The message shows the path through shownPath, while m_path keeps it as it was given.
FileError::FileError(const QString& operation, const QString& path, const QString& reason)
    : Failure(Kind::File,
              QStringLiteral("FileSystemException: %1, path = '%2' (%3)").arg(operation, shownPath(path), reason)),
      m_path(path) {}

FileError FileError::fromErrno(const QString& operation, const QString& path, int err) {
    // For err 2 the reason reads "OS Error: <the system's text for 2>, errno = 2".
    return FileError(operation, path,
                     QStringLiteral("OS Error: %1, errno = %2").arg(QString::fromLocal8Bit(std::strerror(err))).arg(err));
}

ProcessError::ProcessError(const QString& operation, const QString& program, const QString& reason)
    : Failure(Kind::Process,
              QStringLiteral("ProcessException: %1, program = '%2' (%3)").arg(operation, program, reason)) {}

NetworkError::NetworkError(const QString& operation, const QString& url, const QString& reason)
    : Failure(Kind::Network,
              QStringLiteral("NetworkException: %1, url = '%2' (%3)").arg(operation, url, reason)) {}

FormatError::FormatError(const QString& what, const QString& reason)
    : Failure(Kind::Format, QStringLiteral("FormatException: %1 (%2)").arg(what, reason)) {}

// An empty `where` leaves out the " in …" part of the message.
TypeError::TypeError(const QString& expected, const QString& found, const QString& where)
    : Failure(Kind::Type, where.isEmpty()
                              ? QStringLiteral("TypeError: expected %1, found %2").arg(expected, found)
                              : QStringLiteral("TypeError: expected %1, found %2 in %3").arg(expected, found, where)) {}

QString describeFailure(const std::exception& error) {
    // Failures give their prefixed description; any other exception gives its what() decoded as
    // UTF-8.
    if (auto* f = dynamic_cast<const Failure*>(&error)) return f->description();
    return QString::fromUtf8(error.what());
}

QString describeFailure(std::exception_ptr error) {
    // A null pointer gives empty text; an exception not derived from std::exception gives "unknown
    // failure".
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeFailure(e);
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

}  // namespace zerafin

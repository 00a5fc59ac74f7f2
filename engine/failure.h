#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>

namespace zerafin {

// A failure is an exception whose description is what the user reads.
class Failure : public std::exception {
public:
    enum class Kind { State, Plain, File, Process, Network, Format, Type };

    Kind kind() const { return m_kind; }
    // The bare text, without the kind's prefix.
    const QString& text() const { return m_text; }
    // What the user reads: "Bad state: …", "Exception: …" or the operation's own account.
    virtual QString description() const;
    const char* what() const noexcept override { return m_what.constData(); }

    // Takes every form of a secret out of the text (see redactSecrets).
    void redact(const QStringList& forms);

protected:
    Failure(Kind kind, QString text);

private:
    Kind m_kind;
    QString m_text;
    QByteArray m_what;
};

// A state the operation cannot go on from: "Bad state: " + text.
class StateError : public Failure {
public:
    explicit StateError(QString text) : Failure(Kind::State, std::move(text)) {}
    QString description() const override;
};

// A plain exception: "Exception: " + text.
class PlainError : public Failure {
public:
    explicit PlainError(QString text) : Failure(Kind::Plain, std::move(text)) {}
    QString description() const override;
};

// A file-system operation that failed: operation, path and the system's reason.
class FileError : public Failure {
public:
    FileError(const QString& operation, const QString& path, const QString& reason);
    // The reason taken from errno.
    static FileError fromErrno(const QString& operation, const QString& path, int err);
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// A child process that could not be started or run.
class ProcessError : public Failure {
public:
    ProcessError(const QString& operation, const QString& program, const QString& reason);
};

// A request that failed on the network (connect, TLS, send, receive).
class NetworkError : public Failure {
public:
    NetworkError(const QString& operation, const QString& url, const QString& reason);
};

// Text that is not valid JSON, or bytes that are not valid UTF-8.
class FormatError : public Failure {
public:
    FormatError(const QString& what, const QString& reason);
};

// JSON of the wrong type.
class TypeError : public Failure {
public:
    TypeError(const QString& expected, const QString& found, const QString& where = {});
};

// The text with each of `forms` replaced by "…", longest first. A form
// shorter than four characters goes only where it stands alone (no letter or
// digit on either side), so that a short secret does not eat into words; an
// empty form is ignored.
QString redactSecrets(QString text, const QStringList& forms);

// The description of any caught failure, whatever its kind.
QString describeFailure(std::exception_ptr error);
QString describeFailure(const std::exception& error);

}  // namespace zerafin

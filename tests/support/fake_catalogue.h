#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <optional>
#include <utility>

namespace zerafin::test {

// One request as it reached the fake server.
struct SeenRequest {
    QByteArray method;
    QByteArray target;  // path and query exactly as sent
    QList<std::pair<QByteArray, QByteArray>> headers;  // in order, names as sent
    QByteArray body;

    QByteArray header(const QByteArray& name) const;  // case-insensitive, first match
};

struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<std::pair<QByteArray, QByteArray>> headers;  // further headers, after the content type
    bool drop = false;  // close the connection without answering
    bool reset = false;  // reset the connection (RST) without answering
    // Bytes written as they are instead of a well-formed answer (a truncated
    // or malformed response); the server then closes the connection.
    std::optional<QByteArray> raw;
    // Keep the answer back until the test calls releaseHeld().
    bool hold = false;
};

// Test certificates made with the openssl command: a CA and a server
// certificate for 127.0.0.1 / localhost signed by it.
struct TestPki {
    QSslCertificate ca;
    QSslCertificate serverCert;
    QSslKey serverKey;
    static const TestPki& get();  // made once per test program
};

// A small HTTP/1.1 server on loopback, plain or TLS, that records every
// request and answers through a handler chosen by the test.
class FakeCatalogue : public QTcpServer {
    Q_OBJECT
public:
    enum class Mode { Plain, Tls };
    // Port 0 takes any free port.
    explicit FakeCatalogue(Mode mode = Mode::Plain, quint16 port = 0);
    ~FakeCatalogue() override;

    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    QString baseUrl() const;

    std::function<Reply(const SeenRequest&)> handler = [](const SeenRequest&) { return Reply{}; };
    QList<SeenRequest> requests;

    int connectionsOpened() const { return m_opened; }
    int connectionsOpen() const { return m_open; }
    // Runs the event loop until no client connection is open (or the time is up).
    bool waitUntilAllClosed(int msecs = 5000);
    // Runs the event loop until `count` requests have arrived (or the time is up).
    bool waitForRequests(qsizetype count, int msecs = 5000);

    // Answers held back by Reply::hold, not yet sent.
    qsizetype heldCount() const { return m_held.size(); }
    // Sends every held answer.
    void releaseHeld();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void serve(class QTcpSocket* socket);
    void answer(class QTcpSocket* socket, const Reply& reply);
    Mode m_mode;
    QList<std::pair<QPointer<QTcpSocket>, Reply>> m_held;
    int m_opened = 0;
    int m_open = 0;
};

// Makes the process's default TLS configuration trust the system's CAs plus,
// when `trust` is true, the test CA; false puts the system's CAs alone back.
void trustTestCa(bool trust);

}  // namespace zerafin::test

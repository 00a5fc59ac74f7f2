#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <functional>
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
    bool drop = false;  // close the connection without answering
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
    explicit FakeCatalogue(Mode mode = Mode::Plain);
    ~FakeCatalogue() override;

    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    QString baseUrl() const;

    std::function<Reply(const SeenRequest&)> handler = [](const SeenRequest&) { return Reply{}; };
    QList<SeenRequest> requests;

    int connectionsOpened() const { return m_opened; }
    int connectionsOpen() const { return m_open; }
    // Runs the event loop until no client connection is open (or the time is up).
    bool waitUntilAllClosed(int msecs = 5000);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void serve(class QTcpSocket* socket);
    Mode m_mode;
    int m_opened = 0;
    int m_open = 0;
};

// Trusts the test CA (for the process's default TLS configuration) and
// returns what was trusted before, so a test can put it back.
void trustTestCa(bool trust);

}  // namespace zerafin::test

/*
 * Runs a loopback HTTP/1.1 server for tests. Each connection's bytes are parsed into a SeenRequest
 * and recorded in `requests`. The test's `handler` turns each request into a Reply, which answer
 * writes out, drops, resets, sends as raw bytes, or keeps in m_held until releaseHeld. In TLS mode
 * the server presents a certificate from TestPki, which makes a throwaway CA and a localhost
 * certificate once per process with the openssl command; trustTestCa adds that CA to the default
 * TLS configuration. incomingConnection raises both connection counters, a disconnect lowers
 * m_open, and the wait helpers run the event loop until a count is reached or the deadline passes.
 */
#include "support/fake_catalogue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <stdexcept>

#include <sys/socket.h>

namespace zerafin::test {

// Scans the headers in order and returns the first case-insensitive match. A missing name yields
// an empty array, so a request with no Content-Length is read as having an empty body.
QByteArray SeenRequest::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

namespace {

// Runs in `dir`, so the relative file names in `args` are created there. It throws with openssl's
// error output if the command fails or takes more than 60 s.
void openssl(const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
    }
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

}  // namespace

const TestPki& TestPki::get() {
    // The static is set up once by this lambda. The temporary folder is deleted when the lambda
    // returns, which is why the certificates and key are read into memory first.
    static const TestPki pki = [] {
        QTemporaryDir dir;
        const QString d = dir.path();
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", "/CN=Zerafin Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                d);
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                 "/CN=localhost"},
                d);
        QFile ext(d + "/ext.cnf");
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        ext.close();
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.pem", "-days", "2", "-extfile", "ext.cnf"},
                d);
        TestPki p;
        p.ca = QSslCertificate(readFile(d + "/ca.pem"));
        p.serverCert = QSslCertificate(readFile(d + "/server.pem"));
        p.serverKey = QSslKey(readFile(d + "/server.key"), QSsl::Rsa);
        return p;
    }();
    return pki;
}

void trustTestCa(bool trust) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Starts from the system CAs rather than the current default, so calling with false removes a
    // test CA added earlier.
    QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
    if (trust) cas.append(TestPki::get().ca);
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
}

FakeCatalogue::FakeCatalogue(Mode mode, quint16 port) : m_mode(mode) {
    if (!listen(QHostAddress::LocalHost, port)) {
        throw std::runtime_error("fake catalogue cannot listen on port " + std::to_string(port) + ": " +
                                 errorString().toStdString());
    }
}

FakeCatalogue::~FakeCatalogue() = default;

QString FakeCatalogue::baseUrl() const {
    // TLS uses the host name localhost, which the certificate names; plain mode uses the IP
    // directly.
    return (m_mode == Mode::Tls ? QStringLiteral("https://localhost:%1") : QStringLiteral("http://127.0.0.1:%1"))
        .arg(serverPort());
}

bool FakeCatalogue::waitUntilAllClosed(int msecs) {
    QDeadlineTimer deadline(msecs);
    // Polls in 20 ms slices of event processing with short sleeps. The result says whether every
    // connection closed, not whether time ran out.
    while (m_open > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return m_open == 0;
}

void FakeCatalogue::incomingConnection(qintptr socketDescriptor) {
    QTcpSocket* socket = nullptr;
    if (m_mode == Mode::Tls) {
        auto* ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(socketDescriptor);
        ssl->setLocalCertificate(TestPki::get().serverCert);
        ssl->setPrivateKey(TestPki::get().serverKey);
        // VerifyNone means the server asks no client certificate; the handshake starts right away
        // on the accepted descriptor.
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(socketDescriptor);
    }
    ++m_opened;
    ++m_open;
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        --m_open;
        // deleteLater nulls any QPointer in m_held that points to this socket, which releaseHeld
        // checks.
        socket->deleteLater();
    });
    serve(socket);
}

void FakeCatalogue::serve(QTcpSocket* socket) {
    // The shared buffer keeps a connection's unparsed bytes between readyRead signals, and the
    // loop handles several requests that arrive together.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        for (;;) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            // If the request is incomplete, the handler returns without consuming anything, and
            // the whole request is parsed again once more data arrives.
            if (end < 0) return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            SeenRequest request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                // Lines with no colon, or with a colon first, are skipped.
                if (colon > 0) request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            }
            qsizetype pos = end + 4;
            if (request.header("Transfer-Encoding").toLower() == "chunked") {
                QByteArray body;
                for (;;) {
                    const qsizetype lineEnd = buffer->indexOf("\r\n", pos);
                    if (lineEnd < 0) return;  // wait for more
                    bool ok = false;
                    // A chunk size is hex, and anything after ';' is ignored: "1a;x=y" is 26. With
                    // lineEnd 10, that chunk needs at least 40 buffered bytes (10+2+26+2).
                    const qsizetype size = buffer->mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
                    if (!ok) return;
                    if (buffer->size() < lineEnd + 2 + size + 2) return;
                    body.append(buffer->mid(lineEnd + 2, size));
                    pos = lineEnd + 2 + size + 2;
                    if (size == 0) break;
                }
                request.body = body;
            } else {
                const qsizetype length = request.header("Content-Length").toLongLong();
                if (buffer->size() < pos + length) return;
                request.body = buffer->mid(pos, length);
                pos += length;
            }
            // Bytes are consumed only once a whole request has been parsed. The request is
            // recorded before the handler runs.
            buffer->remove(0, pos);
            requests.append(request);
            const Reply reply = handler(request);
            if (reply.hold) {
                // A held reply leaves the socket open, so later requests on it are still parsed.
                m_held.append({socket, reply});
                continue;
            }
            answer(socket, reply);
            // After a drop, reset or raw answer the connection is closing, so any requests still
            // buffered are not parsed.
            if (reply.drop || reply.reset || reply.raw) return;
        }
    });
}

void FakeCatalogue::answer(QTcpSocket* socket, const Reply& reply) {
    if (reply.reset) {
        // With a zero linger time, closing sends a reset instead of a FIN.
        const linger now{1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        socket->abort();
        return;
    }
    if (reply.drop) {
        // abort() reports the disconnection itself, which does the counting.
        socket->abort();
        return;
    }
    if (reply.raw) {
        socket->write(*reply.raw);
        socket->disconnectFromHost();
        return;
    }
    // The reason phrase is always "X". Content-Length always comes from the body, so clients never
    // wait for the connection to close.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
    head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    socket->write(head + reply.body);
}

void FakeCatalogue::releaseHeld() {
    // m_held is emptied before sending, so holds made later start a fresh list.
    const auto held = std::exchange(m_held, {});
    for (auto [socket, reply] : held) {
        if (!socket) continue;  // the client went away meanwhile
        reply.hold = false;
        answer(socket, reply);
    }
}

bool FakeCatalogue::waitForRequests(qsizetype count, int msecs) {
    QDeadlineTimer deadline(msecs);
    // Polls the same way as waitUntilAllClosed; the result compares the number of recorded
    // requests with `count`.
    while (requests.size() < count && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return requests.size() >= count;
}

}  // namespace zerafin::test

#pragma once

#include "engine/config.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace zerafin {

class SendOnceBody;

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// The HTTPS client of one catalogue operation. Every request carries the two
// identification headers first; nothing sets a time-out, a request whose
// connection fails is not sent again (see SendOnceBody), and of the
// redirects one is followed. The client is closed
// when the operation ends: by close() or, on any other path, by the destructor.
class CatalogueClient {
public:
    explicit CatalogueClient(const Config& config);
    ~CatalogueClient();
    CatalogueClient(const CatalogueClient&) = delete;
    CatalogueClient& operator=(const CatalogueClient&) = delete;

    struct Answer {
        int status = 0;
        QString text;  // the whole body, decoded as strict UTF-8
    };

    // The base URL followed by `pathAndQuery` (which begins with "/").
    QUrl url(const QString& pathAndQuery) const;

    // Sends a request and reads the whole answer, whatever its status. A
    // failure to connect, send or receive is a NetworkError; a body that is
    // not UTF-8 a FormatError.
    QCoro::Task<Answer> get(QUrl url, HeaderList extraHeaders = {});
    QCoro::Task<Answer> post(QUrl url, HeaderList extraHeaders, QByteArray body);
    // The body is read from the device as it is sent; the device must outlive the request.
    QCoro::Task<Answer> post(QUrl url, HeaderList extraHeaders, QIODevice* body);

    void close();

private:
    QNetworkRequest request(const QUrl& url, const HeaderList& extraHeaders) const;
    // One request and, when its answer is a redirect, the one request that
    // this asks for; a further redirect is a NetworkError.
    QCoro::Task<Answer> send(QByteArray method, QUrl url, HeaderList extraHeaders, std::unique_ptr<SendOnceBody> body);
    // One request, to a complete answer, whatever its status; a NetworkError otherwise.
    QCoro::Task<std::unique_ptr<QNetworkReply>> transfer(QByteArray method, QUrl url, HeaderList extraHeaders,
                                                         SendOnceBody& body);

    const Config& m_config;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

// The URL as failures may show it: any query (which may hold a password) is
// left out.
QString redactedUrl(const QUrl& url);

// Percent-encodes every UTF-8 byte except ASCII letters, digits and `keep`.
QByteArray percentEncode(const QString& text, const QByteArray& keep);

}  // namespace zerafin

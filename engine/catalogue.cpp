#include "engine/catalogue.h"

#include "engine/failure.h"
#include "engine/json.h"
#include "engine/probe.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

#include <optional>

namespace zerafin {

// The body of every request, a GET's included (empty). Qt's HTTP layer sends
// a request once more, unasked, when the connection closes before any answer,
// and rewinds the body to do so. This body rewinds only while the reply holds
// the headers of an answer (Qt rewinds on a 307 or 308 even when the redirect
// is left to us, and sends nothing then); otherwise Qt fails the request
// (ContentReSendError): a report dropped on the way must not be filed twice.
// An empty body costs a GET one "Content-Length: 0" header.
class SendOnceBody final : public QIODevice {
public:
    explicit SendOnceBody(QByteArray bytes) : m_bytes(std::move(bytes)), m_size(m_bytes.size()) { open(); }
    // Reads `source` from its current position on.
    explicit SendOnceBody(QIODevice* source)
        : m_source(source), m_start(source->pos()), m_size(source->size() - m_start) {
        open();
    }

    void sentBy(QNetworkReply* reply) { m_reply = reply; }
    // Whether the body could not be read; errorString() then says why.
    bool readFailed() const { return m_readFailed; }

    // The same bytes from their start, for the request that a redirect asks
    // for; none when the source cannot go back to its start (errorString()
    // then says why).
    std::unique_ptr<SendOnceBody> anew() {
        if (!m_source) return std::make_unique<SendOnceBody>(m_bytes);
        if (!m_source->seek(m_start)) {
            setErrorString(m_source->errorString());
            return nullptr;
        }
        return std::make_unique<SendOnceBody>(m_source);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    bool reset() override {
        if (!m_reply || m_reply->rawHeaderList().isEmpty()) return false;
        if (m_source && !m_source->seek(m_start)) return false;
        return QIODevice::seek(0);
    }
    bool seek(qint64 position) override { return position == pos() ? QIODevice::seek(position) : false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 wanted = qMin(maxSize, m_size - pos());
        if (!m_source) {
            if (wanted > 0) memcpy(data, m_bytes.constData() + pos(), static_cast<size_t>(wanted));
            return qMax<qint64>(wanted, 0);
        }
        const qint64 n = m_source->read(data, wanted);
        // A file that shrank while it was sent fails the upload rather than
        // leaving the request short of its announced length.
        if (n < 0 || (n == 0 && wanted > 0)) {
            m_readFailed = true;
            setErrorString(n < 0 ? m_source->errorString() : QStringLiteral("it ended before its announced size"));
            return -1;
        }
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    void open() { QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    QByteArray m_bytes;
    QIODevice* m_source = nullptr;
    qint64 m_start = 0;
    qint64 m_size = 0;
    QPointer<QNetworkReply> m_reply;
    bool m_readFailed = false;
};

namespace {

// Whether an answer with this status is followed. 307 and 308 keep the
// method and the body. 301, 302 and 303 ask for a plain GET, which is
// followed only for a GET: an upload or a report turned into a GET would
// send nothing and take the answer of another resource for its own, so
// such an answer stays the POST's answer (a status of 300 or more).
bool follows(const QByteArray& method, int status) {
    if (status == 307 || status == 308) return true;
    return method == "GET" && (status == 301 || status == 302 || status == 303);
}

// Where an answer to a request for `url` redirects it; none when it does not.
std::optional<QUrl> redirectTarget(const QNetworkReply& reply, const QByteArray& method, int status, const QUrl& url) {
    if (!follows(method, status) || !reply.hasRawHeader("Location")) return std::nullopt;
    return url.resolved(QUrl::fromEncoded(reply.rawHeader("Location")));
}

}  // namespace

CatalogueClient::CatalogueClient(const Config& config)
    : m_config(config), m_manager(std::make_unique<QNetworkAccessManager>()) {
    // No state is carried from one operation to the next.
    m_manager->setCookieJar(nullptr);
    m_manager->setAutoDeleteReplies(false);
}

CatalogueClient::~CatalogueClient() { close(); }

void CatalogueClient::close() {
    if (!m_manager) return;
    // Every request of the operation has finished by now; dropping the manager
    // closes its cached connections.
    m_manager->clearConnectionCache();
    m_manager.reset();
}

QUrl CatalogueClient::url(const QString& pathAndQuery) const {
    return QUrl::fromEncoded((m_config.server + pathAndQuery).toUtf8(), QUrl::StrictMode);
}

QNetworkRequest CatalogueClient::request(const QUrl& url, const HeaderList& extraHeaders) const {
    QNetworkRequest request(url);
    request.setRawHeader("X-Parse-Application-Id", m_config.appId.toUtf8());
    request.setRawHeader("X-Parse-REST-API-Key", m_config.restKey.toUtf8());
    for (const auto& [name, value] : extraHeaders) request.setRawHeader(name, value);
    request.setTransferTimeout(0);
    // Redirects are followed here, once (see send): Qt would follow up to 50,
    // re-sending the body at every one.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1 only: Qt's HTTP/2 handler re-sends by its own rules, outside the
    // body's refusal above.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

QCoro::Task<CatalogueClient::Answer> CatalogueClient::get(QUrl url, HeaderList extraHeaders) {
    co_return co_await send(QByteArrayLiteral("GET"), url, extraHeaders, std::make_unique<SendOnceBody>(QByteArray()));
}

QCoro::Task<CatalogueClient::Answer> CatalogueClient::post(QUrl url, HeaderList extraHeaders, QByteArray body) {
    co_return co_await send(QByteArrayLiteral("POST"), url, extraHeaders, std::make_unique<SendOnceBody>(std::move(body)));
}

QCoro::Task<CatalogueClient::Answer> CatalogueClient::post(QUrl url, HeaderList extraHeaders, QIODevice* body) {
    co_return co_await send(QByteArrayLiteral("POST"), url, extraHeaders, std::make_unique<SendOnceBody>(body));
}

QCoro::Task<CatalogueClient::Answer> CatalogueClient::send(QByteArray method, QUrl url, HeaderList extraHeaders,
                                                           std::unique_ptr<SendOnceBody> body) {
    if (!m_manager) throw StateError(QStringLiteral("the catalogue client is closed"));
    // The bodies outlive the replies (declared first, destroyed last).
    const std::unique_ptr<SendOnceBody> sent = std::move(body);
    std::unique_ptr<SendOnceBody> resent;
    std::unique_ptr<QNetworkReply> reply = co_await transfer(method, url, extraHeaders, *sent);

    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (const std::optional<QUrl> target = redirectTarget(*reply, method, status, url)) {
        const QUrl& next = *target;
        reply.reset();
        const QString operation = QString::fromLatin1(method);
        // Never from HTTPS down to HTTP, nor anywhere but HTTP(S).
        const bool allowed = next.isValid() && (next.scheme() == QLatin1String("https") ||
                                                (next.scheme() == QLatin1String("http") && url.scheme() == QLatin1String("http")));
        if (!allowed) {
            throw NetworkError(operation, redactedUrl(url),
                               QStringLiteral("the server redirected it to '%1', where it is not sent").arg(redactedUrl(next)));
        }
        // The same method and body: a GET's is empty, and nothing else is followed otherwise.
        resent = sent->anew();
        if (!resent) {
            throw NetworkError(operation, redactedUrl(url),
                               QStringLiteral("the body to send could not be read again for the redirect: ") +
                                   sent->errorString());
        }
        // A connection of its own: the server may close the one the redirect
        // came on just as the request goes out, which would fail it unsent.
        m_manager->clearConnectionCache();
        url = next;
        reply = co_await transfer(method, url, extraHeaders, *resent);
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (const std::optional<QUrl> again = redirectTarget(*reply, method, status, url)) {
            throw NetworkError(QString::fromLatin1(method), redactedUrl(url),
                               QStringLiteral("the server redirected it again, to '%1'; a request follows one redirect only")
                                   .arg(redactedUrl(*again)));
        }
    }

    Answer answer;
    // The whole body is read and decoded before the status is looked at.
    answer.text = decodeUtf8Strict(reply->readAll(), QStringLiteral("the answer of %1").arg(redactedUrl(url)));
    answer.status = status;
    co_return answer;
}

QCoro::Task<std::unique_ptr<QNetworkReply>> CatalogueClient::transfer(QByteArray method, QUrl url,
                                                                      HeaderList extraHeaders, SendOnceBody& body) {
    std::unique_ptr<QNetworkReply> reply(m_manager->sendCustomRequest(request(url, extraHeaders), method, &body));
    body.sentBy(reply.get());
    if (!reply->isFinished()) co_await qCoro(reply.get()).waitForFinished();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt turns error statuses into error codes too; those the caller judges by
    // the status. Only a failed connection, TLS or transfer is a failure here.
    const QNetworkReply::NetworkError error = reply->error();
    const bool transferFailed =
        (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied &&
         error != QNetworkReply::ProxyAuthenticationRequiredError) ||
        error == QNetworkReply::ContentReSendError || error == QNetworkReply::ProtocolUnknownError ||
        error == QNetworkReply::ProtocolFailure;
    if (status.isValid() && !transferFailed) co_return reply;

    // No complete HTTP answer: the connection, TLS or transfer failed (an
    // answer cut short is not an answer).
    QString reason = reply->errorString();
    if (body.readFailed()) {
        reason = QStringLiteral("the body to send could not be read: ") + body.errorString();
    } else if (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ContentReSendError) {
        // Closed or reset, before or during the answer (a re-send, which
        // the body refuses, is how Qt meets a close before the answer).
        reason = QStringLiteral("the server closed the connection before a full answer");
    } else if (error == QNetworkReply::UnknownNetworkError) {
        reason = QStringLiteral("the connection failed before a full answer: ") +
                 (reason == QLatin1String("Unknown error") ? QStringLiteral("the network layer gave no reason") : reason);
    }
    const QString shown = redactedUrl(url);
    for (const QString& form : {url.toString(), QString::fromUtf8(url.toEncoded()), url.toDisplayString()}) {
        if (!form.isEmpty()) reason.replace(form, shown);
    }
    // The query (a sign-in's credentials) in whatever form the reason may hold it.
    for (const QString& query : {url.query(QUrl::FullyEncoded), url.query(QUrl::PrettyDecoded),
                                 url.query(QUrl::FullyDecoded)}) {
        if (!query.isEmpty()) reason.replace(query, QStringLiteral("…"));
    }
    throw NetworkError(QString::fromLatin1(method), shown, reason);
}

QString redactedUrl(const QUrl& url) {
    QUrl shown = url;
    const bool hadQuery = shown.hasQuery();
    QString text = shown.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    return hadQuery ? text + QStringLiteral("?…") : text;
}

QByteArray percentEncode(const QString& text, const QByteArray& keep) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    const QByteArray bytes = text.toUtf8();
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || keep.contains(c);
        if (plain) {
            out.append(c);
        } else {
            out.append('%');
            out.append(hex[u >> 4]);
            out.append(hex[u & 0xF]);
        }
    }
    return out;
}

namespace {

std::optional<qint64> parseHexId(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return std::nullopt;
    }
    bool ok = false;  // false as well when the value does not fit
    const qint64 value = text.toLongLong(&ok, 16);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

}  // namespace

QCoro::Task<std::optional<QString>> Probe::inCatalogue(Attached camera) const {
    try {
        const auto vendor = parseHexId(camera.vendor());
        const auto product = parseHexId(camera.product());
        if (!vendor || !product) co_return std::nullopt;

        Json where = Json::object();
        where["vendor"] = *vendor;
        where["product"] = *product;
        const QByteArray encoded = percentEncode(fromStd(where.dump()), QByteArrayLiteral("-_.!~*'()"));

        CatalogueClient client(m_config);
        const QUrl url = client.url(QStringLiteral("/classes/AstroCamera?where=") + QString::fromLatin1(encoded));
        const CatalogueClient::Answer answer = co_await client.get(url);
        client.close();

        const Json body = parseJsonObject(answer.text, QStringLiteral("the catalogue's answer"));
        const auto results = body.find("results");
        if (results == body.end() || !results->is_array()) co_return std::nullopt;
        if (results->empty()) co_return QString();
        const Json& first = results->front();
        if (!first.is_object()) co_return std::nullopt;
        const auto model = first.find("model");
        if (model == first.end() || model->is_null()) co_return QStringLiteral("?");
        co_return jsonText(*model);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace zerafin

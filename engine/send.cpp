#include "engine/probe.h"

#include "engine/catalogue.h"
#include "engine/failure.h"
#include "engine/fileio.h"
#include "engine/json.h"
#include "engine/sealed.h"
#include "engine/texts.h"
#include "engine/workspace.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QUrl>

#include <variant>

#include <unistd.h>

namespace zerafin {

namespace {

const QString kContextName = QStringLiteral("camera-probe-failure-context.sealed");
const QString kContextKind = QStringLiteral("failed_camera_probe_context");

// The name the file store keeps: anything but ASCII letters, digits, ".", "_"
// and "-" becomes "_", one per UTF-16 code unit, so the name is safe as a URL
// path segment.
QString storedName(const QString& name) {
    QString stored = name;
    for (QChar& c : stored) {
        const char16_t u = c.unicode();
        const bool keep = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                          u == u'.' || u == u'_' || u == u'-';
        if (!keep) c = QLatin1Char('_');
    }
    return stored;
}

// The form encoding of a query value: unreserved bytes stay, a blank becomes
// "+", every other byte is percent-encoded.
QString queryEncoded(const QString& text) {
    QByteArray encoded = percentEncode(text, QByteArrayLiteral("-._~ "));
    encoded.replace(' ', '+');
    return QString::fromLatin1(encoded);
}

// Percent escapes with lower-case hex digits, as some servers and proxies
// write them.
QString lowerHex(QString text) {
    for (qsizetype i = text.indexOf(QLatin1Char('%')); i >= 0 && i + 2 < text.size(); i = text.indexOf(QLatin1Char('%'), i + 1)) {
        text[i + 1] = text[i + 1].toLower();
        text[i + 2] = text[i + 2].toLower();
    }
    return text;
}

// Every form in which an answer or an error may repeat the password: as
// typed; as the query carries it ("+" for a blank, upper-case hex); with
// lower-case hex or "%20" for a blank, as a proxy may rewrite it; decoded but
// the "+" kept; as Qt shows a URL; and each of these as a JSON string shows it,
// with non-ASCII characters as themselves or as \u escapes.
QStringList passwordForms(const QString& password) {
    if (password.isEmpty()) return {};
    const QString sent = queryEncoded(password);
    const QString spaced = QString::fromLatin1(percentEncode(password, QByteArrayLiteral("-._~")));
    const QUrl asQt = QUrl::fromEncoded("http://h/?" + sent.toLatin1());
    QStringList plain{password,
                      sent,
                      lowerHex(sent),
                      spaced,
                      lowerHex(spaced),
                      QString(password).replace(QLatin1Char(' '), QLatin1Char('+')),
                      asQt.query(QUrl::PrettyDecoded),
                      asQt.query(QUrl::FullyDecoded)};
    QStringList forms;
    for (const QString& form : plain) {
        const Json text(toStd(form));
        for (const bool ascii : {false, true}) forms.append(fromStd(text.dump(-1, ' ', ascii)).mid(1).chopped(1));
        forms.append(form);
    }
    forms.removeDuplicates();
    return forms;
}

// Built outside the coroutines: GCC mishandles initializer lists inside them.
HeaderList oneHeader(const char* name, const char* value) {
    HeaderList headers;
    headers.append({QByteArray(name), QByteArray(value)});
    return headers;
}

// A member of the file store's answer copied as it came; null when missing.
Json memberOrNull(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The pointer to one stored file, as the report lists it.
Json filePointer(const Json& stored) {
    Json pointer = Json::object();
    pointer["__type"] = "File";
    pointer["name"] = memberOrNull(stored, "name");
    pointer["url"] = memberOrNull(stored, "url");
    return pointer;
}

// Uploads one sealed file and yields its pointer.
QCoro::Task<Json> uploadSealed(CatalogueClient& client, QString name,
                               std::variant<QByteArray, QIODevice*> bytes) {
    const QUrl url = client.url(QStringLiteral("/files/") + storedName(name));
    const HeaderList headers = oneHeader("Content-Type", "application/octet-stream");
    CatalogueClient::Answer answer;
    if (std::holds_alternative<QByteArray>(bytes)) {
        answer = co_await client.post(url, headers, std::get<QByteArray>(bytes));
    } else {
        answer = co_await client.post(url, headers, std::get<QIODevice*>(bytes));
    }
    if (answer.status >= 300) {
        throw PlainError(QStringLiteral("file upload ") + QString::number(answer.status) + QStringLiteral(": ") + answer.text);
    }
    co_return filePointer(parseJsonObject(answer.text, QStringLiteral("the file store's answer")));
}

// The report that points to the uploaded files. Written compact, members in
// order and non-ASCII as itself: the envelope header's rules.
Json reportBody(const QString& name, const QString& email, const QString& guestId, const QString& guestSecret,
                const Json& attachments) {
    Json report = Json::object();
    report["name"] = toStd(name);
    report["email"] = toStd(email);
    report["idea"] = "Camera probe, collected by the Zerafin on macOS. Sealed; open with tools/decrypt_probe.py.";
    report["type"] = "camera_report";
    report["status"] = "new";
    report["source"] = "camera_probe_mac";
    report["locale"] = toStd(localeName());
    report["platform"] = "macOS";
    report["packageName"] = "com.quorelworks.quorelCameraProbe";
    report["guestId"] = toStd(guestId);
    report["guestSecret"] = toStd(guestSecret);
    report["attachments"] = attachments;
    return report;
}

// The id of the saved report in the server's answer, or none.
std::optional<QString> savedReportId(const QString& answerText) {
    const Json saved = parseJsonObject(answerText, QStringLiteral("the report server's answer"));
    const auto result = saved.find("result");
    if (result == saved.end() || result->is_null()) return std::nullopt;
    if (!result->is_object()) {
        throw TypeError(QStringLiteral("a JSON object"), jsonTypeName(*result), QStringLiteral("\"result\""));
    }
    const auto objectId = result->find("objectId");
    if (objectId == result->end() || objectId->is_null()) return std::nullopt;
    return jsonText(*objectId);
}

// The session token of an accepted sign-in ("" when the answer has none), or
// the server's error text of a refused one.
struct SignInAnswer {
    QString token;
    std::optional<QString> refusal;
};

SignInAnswer readSignIn(const CatalogueClient::Answer& answer) {
    const Json reply = parseJsonObject(answer.text, QStringLiteral("the sign-in answer"));
    if (answer.status < 300) {
        const auto token = reply.find("sessionToken");
        return {token == reply.end() || token->is_null() ? QString() : jsonText(*token), std::nullopt};
    }
    const auto error = reply.find("error");
    return {QString(), error == reply.end() ? QStringLiteral("null") : jsonText(*error)};
}

}  // namespace

QCoro::Task<QString> Probe::send(std::optional<Attached> camera, QString email, QString name, QString note) {
    // The sweep and the window leave these alone while a send runs; the copies
    // make sure both passes over the failure files see the same list.
    const std::optional<QString> bundle = m_bundle;
    const QStringList failureFiles = m_failureContexts;
    const std::shared_ptr<const QByteArray> archive = m_unsealedBundle;

    if (!bundle && failureFiles.isEmpty()) throw PlainError(QStringLiteral("nothing to send"));
    if (bundle && !archive) {
        throw StateError(QStringLiteral("This local report can only be sent while the scan is open."));
    }

    Header header;
    header.append({QStringLiteral("name"), name});
    header.append({QStringLiteral("email"), email});
    header.append({QStringLiteral("note"), note});
    header.append({QStringLiteral("camera"), camera ? std::optional<QString>(camera->title()) : std::nullopt});
    header.append({QStringLiteral("known"), camera ? camera->known() : std::nullopt});
    header.append({QStringLiteral("platform"), QStringLiteral("macOS")});
    header.append({QStringLiteral("recorded"), QStringLiteral("sweep")});
    if (!bundle) header.append({QStringLiteral("kind"), kContextKind});

    // One client for every request of this send; its destructor closes it on
    // a failure.
    CatalogueClient client(m_config);
    Json attachments = Json::array();

    if (bundle) {
        const QString base = bundleBaseName(*bundle);
        Header withBundle = header;
        withBundle.append({QStringLiteral("bundle"), base});
        // Sealed anew from memory, with the sender's details: the sealed file
        // on disk carries none.
        const QByteArray sealed = sealEnvelope(m_config, withBundle, *archive);
        const QString uploadName = base + QStringLiteral(".sealed");
        Json pointer = co_await uploadSealed(client, uploadName, sealed);
        attachments.push_back(std::move(pointer));
    } else {
        for (const QString& path : failureFiles) {
            // Sent as it lies on disk, streamed from the file.
            // Only a real file of the workspace: a pipe or a device put in
            // its place must not hold up or flood the upload.
            QFile file;
            const int fd = openRegularFile(path, LinkRule::Refuse);
            if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
                ::close(fd);
                throw FileError(QStringLiteral("Cannot open file"), path, file.errorString());
            }
            const QString fileName = QFileInfo(path).fileName();
            Json pointer = co_await uploadSealed(client, fileName, &file);
            attachments.push_back(std::move(pointer));
        }
        const QByteArray context = sealEnvelope(m_config, header, QByteArray());
        Json pointer = co_await uploadSealed(client, kContextName, context);
        attachments.push_back(std::move(pointer));
    }

    const QByteArray body = QByteArray::fromStdString(
        reportBody(name, email, QStringLiteral("guest_") + _randomHex(16), _randomHex(32), attachments).dump());

    const QUrl reportUrl = client.url(QStringLiteral("/functions/submitFeedbackEntry"));
    const HeaderList reportHeaders = oneHeader("Content-Type", "application/json; charset=utf-8");
    const CatalogueClient::Answer answer = co_await client.post(reportUrl, reportHeaders, body);
    if (answer.status >= 300) {
        throw PlainError(QStringLiteral("report ") + QString::number(answer.status) + QStringLiteral(": ") + answer.text);
    }

    const std::optional<QString> id = savedReportId(answer.text);
    if (!id || id->isEmpty()) throw StateError(QStringLiteral("The report server did not confirm a saved report."));

    if (!bundle) {
        // Only now is it sure that the maker has them.
        for (const QString& path : failureFiles) {
            const QString marker = path + QStringLiteral(".unsent");
            // A marker that is gone or cannot be removed does not undo the send.
            if (QFileInfo::exists(marker)) QFile::remove(marker);
        }
    }

    client.close();
    co_return *id;
}

QCoro::Task<QString> Probe::signIn(QString account, QString password) const {
    // A server or proxy may repeat the request, password included, in its
    // error. A refusal is combed before our words are put around it; any other
    // failure is combed whole (a password under 4 characters is replaced only
    // where it stands alone, which keeps most of our words whole).
    const QStringList secret = passwordForms(password);
    SignInAnswer answer;
    try {
        CatalogueClient client(m_config);
        // The catalogue takes the credentials in the query.
        const QUrl url = client.url(QStringLiteral("/login?username=") + queryEncoded(account) +
                                    QStringLiteral("&password=") + queryEncoded(password));
        const HeaderList headers = oneHeader("X-Parse-Revocable-Session", "1");
        const CatalogueClient::Answer reply = co_await client.get(url, headers);
        client.close();
        answer = readSignIn(reply);
    } catch (Failure& failure) {
        failure.redact(secret);
        throw;
    }
    if (answer.refusal) {
        throw PlainError(_t(QStringLiteral("could not sign in"), QStringLiteral("登录失败")) + QStringLiteral(": ") +
                         redactSecrets(*answer.refusal, secret));
    }
    co_return answer.token;
}

QCoro::Task<void> Probe::saveSender(QString name, QString email) {
    m_senderDetails = SenderDetails{{QStringLiteral("name"), name}, {QStringLiteral("email"), email}};
    co_return;
}

QCoro::Task<SenderDetails> Probe::loadSender() const {
    SenderDetails copy = m_senderDetails;
    co_return copy;
}

QString Probe::_randomHex(int n) const { return QString::fromLatin1(m_config.random(n).toHex()); }

}  // namespace zerafin

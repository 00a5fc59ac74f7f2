// The catalogue lookup and the request conventions, against the in-process
// fake server over plain HTTP and over TLS.

#include "engine/catalogue.h"
#include "engine/failure.h"
#include "engine/probe.h"
#include "support/failure_of.h"
#include "support/fake_catalogue.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <functional>
#include <optional>
#include <vector>

using namespace zerafin;
using namespace zerafin::test;

namespace {

// The target that the lookup for vendor "03C3" and product "120A" must produce: the where query
// {"vendor":963,"product":4618} percent-encoded, since hex 3C3 is 963 and hex 120A is 4618.
const QByteArray kWorkedTarget = "/classes/AstroCamera?where=%7B%22vendor%22%3A963%2C%22product%22%3A4618%7D";

// A camera whose cases differ only in the vendor and product id text; every other constructor
// argument stays fixed.
Attached camera(const QString& vendor, const QString& product) {
    return Attached(QStringLiteral("ZWO"), QStringLiteral("ASI120MM"), vendor, product, true, 3);
}

// A canned answer with the given body and a status of 200 unless told otherwise; the other Reply
// fields keep their defaults.
Reply json(const QByteArray& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
}

// One lookup against a fresh server that answers with `reply`; also checks
// that the lookup left no connection open.
struct Lookup {
    // What inCatalogue gave: in the cases below, an empty results list gives an empty string,
    // while a failed or unreadable answer gives no value at all.
    std::optional<QString> result;
    QList<SeenRequest> requests;
    // The connections the server saw opened over the whole lookup.
    int connections = 0;
    // Whether the server saw every connection closed once the lookup had finished.
    bool allClosed = false;
};

// Runs one lookup to completion through run, then waits for the server to see every connection
// closed before copying its record, so the request list and connection count cover all that the
// lookup did. The Probe gets a callback that ignores the text it is given.
Lookup lookUp(FakeCatalogue& server, const Attached& cam) {
    Probe probe([](const QString&) {}, testConfig(server.baseUrl()));
    Lookup out;
    out.result = run(probe.inCatalogue(cam));
    out.allClosed = server.waitUntilAllClosed();
    out.requests = server.requests;
    out.connections = server.connectionsOpened();
    return out;
}

// A fresh server per call, so every request and connection counted belongs to this lookup alone;
// the handler holds its own copy of reply and gives it to every request.
Lookup lookUp(FakeCatalogue::Mode mode, const Reply& reply, const Attached& cam = camera("03C3", "120A")) {
    FakeCatalogue server(mode);
    server.handler = [reply](const SeenRequest&) { return reply; };
    return lookUp(server, cam);
}

// Each lookup test runs once over plain HTTP and once over TLS (see the instantiation below).
class CatalogueLookup : public ::testing::TestWithParam<FakeCatalogue::Mode> {
protected:
    // In TLS mode the test CA is trusted for the test's duration, and TearDown withdraws that
    // trust so it does not carry over into a test that expects an untrusted server.
    void SetUp() override {
        if (GetParam() == FakeCatalogue::Mode::Tls) trustTestCa(true);
    }
    void TearDown() override {
        if (GetParam() == FakeCatalogue::Mode::Tls) trustTestCa(false);
    }
};

TEST_P(CatalogueLookup, WorkedExampleRequest) {
    const Lookup l = lookUp(GetParam(), json(R"({"results":[{"model":"ASI120MM Mini"}]})"));
    EXPECT_EQ(l.result, std::optional<QString>(QStringLiteral("ASI120MM Mini")));
    ASSERT_EQ(l.requests.size(), 1);
    const SeenRequest& r = l.requests.front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kWorkedTarget);
    EXPECT_TRUE(r.body.isEmpty());
    // The two identification headers come first, in this order; only the
    // Host line, which HTTP/1.1 clients write right after the request line,
    // goes before them.
    QList<std::pair<QByteArray, QByteArray>> headers = r.headers;
    ASSERT_FALSE(headers.isEmpty());
    // Only a leading Host line is dropped; a Host line anywhere else stays in the list and would
    // then fail the checks on the first two positions.
    if (headers.front().first.compare("Host", Qt::CaseInsensitive) == 0) headers.removeFirst();
    // At least the two identification headers must remain once Host is gone.
    ASSERT_GE(headers.size(), 2);
    EXPECT_EQ(headers[0].first, "X-Parse-Application-Id");
    EXPECT_EQ(headers[0].second, "TestAppId0123456789012345678901234567890");
    EXPECT_EQ(headers[1].first, "X-Parse-REST-API-Key");
    EXPECT_EQ(headers[1].second, "TestRestKey012345678901234567890123456789");
    EXPECT_EQ(r.header("X-Parse-Application-Id"), headers[0].second);  // sent once only
    // The lookup opens exactly one connection and leaves none open.
    EXPECT_EQ(l.connections, 1);
    EXPECT_TRUE(l.allClosed);
}

TEST_P(CatalogueLookup, LowerCaseIdsGiveTheSameRequest) {
    // Hex digits are read without regard to case: "03c3" and "120a" give the same target as "03C3"
    // and "120A".
    const Lookup l = lookUp(GetParam(), json(R"({"results":[]})"), camera("03c3", "120a"));
    ASSERT_EQ(l.requests.size(), 1);
    EXPECT_EQ(l.requests.front().target, kWorkedTarget);
}

TEST_P(CatalogueLookup, AnswersAndTheirResults) {
    // Stands for no result at all, kept apart from QString(), the empty string expected when the
    // server lists no rows.
    const std::optional<QString> absent;
    struct Case {
        const char* name;
        Reply reply;
        std::optional<QString> expected;
    };
    // A 502 whose body is an HTML page and whose content type says so.
    Reply html = json("<html><body>Bad gateway</body></html>", 502);
    html.contentType = "text/html";
    Reply truncated;
    // Announces a Content-Length of 100 but sends only the 14 bytes of {"results":[]}.
    truncated.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
                               "{\"results\":[]}");
    Reply garbage;
    // Bytes with no HTTP status line in them.
    garbage.raw = QByteArray("this is not HTTP at all\r\n\r\n");
    Reply dropped;
    // The server closes the connection without answering.
    dropped.drop = true;
    // The status alone decides nothing: an empty results list means "none found" even with a 500,
    // and an error body gives no result even with a 200. A missing or null model reads as "?", a
    // number or boolean as its JSON text, and only the first row counts. Any body that is not
    // valid UTF-8, or not a JSON object with a results array, gives no result, as does a cut-short
    // or dropped answer.
    const Case cases[] = {
        {"empty results", json(R"({"results":[]})"), QString()},
        {"empty results with status 500", json(R"({"results":[]})", 500), QString()},
        {"model text", json(R"({"results":[{"model":"Neptune-C II"}]})"), QStringLiteral("Neptune-C II")},
        {"model missing", json(R"({"results":[{"vendor":963}]})"), QStringLiteral("?")},
        {"model null", json(R"({"results":[{"model":null}]})"), QStringLiteral("?")},
        {"model number", json(R"({"results":[{"model":12}]})"), QStringLiteral("12")},
        {"model true", json(R"({"results":[{"model":true}]})"), QStringLiteral("true")},
        {"model false", json(R"({"results":[{"model":false}]})"), QStringLiteral("false")},
        {"model non-ASCII", json("{\"results\":[{\"model\":\"\xe5\x9e\x8b\xe5\x8f\xb7 \\u00e9\"}]}"),
         QStringLiteral(u"型号 é")},
        {"only the first row counts", json(R"({"results":[{"model":"First"},{"model":"Second"}]})"),
         QStringLiteral("First")},
        {"first row not an object", json(R"({"results":["First",{"model":"Second"}]})"), absent},
        {"results missing", json(R"({"count":0})"), absent},
        {"results null", json(R"({"results":null})"), absent},
        {"results an object", json(R"({"results":{"model":"X"}})"), absent},
        {"answer is an array", json(R"([{"results":[]}])"), absent},
        {"error body", json(R"({"code":101,"error":"Object not found."})", 404), absent},
        {"error body with status 200", json(R"({"code":141,"error":"boom"})"), absent},
        {"HTML page", html, absent},
        {"empty body", json(""), absent},
        {"empty body with status 204", json("", 204), absent},
        {"invalid UTF-8 in a string", json("{\"results\":[{\"model\":\"A\xff\"}]}"), absent},
        {"overlong UTF-8", json("{\"results\":[{\"model\":\"\xc0\xaf\"}]}"), absent},
        {"UTF-8 surrogate", json("{\"results\":[{\"model\":\"\xed\xa0\x80\"}]}"), absent},
        {"truncated UTF-8 at the end", json("{\"results\":[]}\xe5\x9e"), absent},
        {"trailing garbage", json(R"({"results":[]} x)"), absent},
        {"body cut short", truncated, absent},
        {"not HTTP", garbage, absent},
        {"connection dropped", dropped, absent},
    };
    // Each case gets its own server through lookUp. Whatever the answer, it must cost exactly one
    // request and leave no connection open.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lookup l = lookUp(GetParam(), c.reply);
        EXPECT_EQ(l.result, c.expected);
        EXPECT_EQ(l.requests.size(), 1) << "the request was sent again";
        EXPECT_TRUE(l.allClosed) << "a connection stayed open";
    }
}

// Id text that is refused sends nothing: no connection, no request, no result. The refused forms
// include empty text, a "0x" prefix, a sign, surrounding spaces and twenty hex digits, while
// WhereTextForOtherIds shows that leading zeros are accepted.
TEST_P(CatalogueLookup, IdsThatAreNotHexSendNothing) {
    const struct {
        const char* vendor;
        const char* product;
    } cases[] = {{"zzzz", "120A"}, {"03C3", "12G0"}, {"", "120A"}, {"03C3", ""}, {"0x3C", "120A"},
                 {"-3C3", "120A"}, {" 3C3", "120A"}, {"03C3", "120A "}, {"+3C3", "120A"},
                 {"FFFFFFFFFFFFFFFFFFFF", "120A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " / " + c.product);
        const Lookup l = lookUp(GetParam(), json(R"({"results":[]})"),
                                camera(QString::fromLatin1(c.vendor), QString::fromLatin1(c.product)));
        EXPECT_EQ(l.result, std::nullopt);
        EXPECT_EQ(l.connections, 0);
        EXPECT_TRUE(l.requests.isEmpty());
    }
}

// The where text carries the ids as decimal numbers: "A0A0" gives 41120, "1" gives 1, and the
// leading zeros of "000003C3" fall away, giving 963.
TEST_P(CatalogueLookup, WhereTextForOtherIds) {
    const struct {
        const char* vendor;
        const char* product;
        const char* where;
    } cases[] = {
        {"0000", "0000", R"({"vendor":0,"product":0})"},
        {"FFFF", "ffff", R"({"vendor":65535,"product":65535})"},
        {"A0A0", "1", R"({"vendor":41120,"product":1})"},
        {"000003C3", "00120A", R"({"vendor":963,"product":4618})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const Lookup l = lookUp(GetParam(), json(R"({"results":[]})"),
                                camera(QString::fromLatin1(c.vendor), QString::fromLatin1(c.product)));
        ASSERT_EQ(l.requests.size(), 1);
        const QByteArray target = l.requests.front().target;
        ASSERT_TRUE(target.startsWith("/classes/AstroCamera?where="));
        // The query value starts after the first '=', the one after "where", and decodes back to
        // the JSON text it was made from.
        EXPECT_EQ(QByteArray::fromPercentEncoding(target.mid(target.indexOf('=') + 1)), c.where);
    }
}

// Names each instance by its transport, so a failing test reports Plain or Tls as its suffix.
INSTANTIATE_TEST_SUITE_P(Transports, CatalogueLookup,
                         ::testing::Values(FakeCatalogue::Mode::Plain, FakeCatalogue::Mode::Tls),
                         [](const auto& info) {
                             return info.param == FakeCatalogue::Mode::Tls ? std::string("Tls")
                                                                           : std::string("Plain");
                         });

// A connection that closes before any answer fails the request; it is never
// sent a second time (Qt's HTTP layer would, on its own), whatever the method
// and wherever the body comes from.
TEST_P(CatalogueLookup, ClosedConnectionFailsAndIsNotRetried) {
    // One server serves all three requests. Its record is cleared at the start of each, so the
    // count of one applies to that request alone.
    FakeCatalogue server(GetParam());
    server.handler = [](const SeenRequest&) {
        Reply dropped;
        dropped.drop = true;
        return dropped;
    };
    const Config config = testConfig(server.baseUrl());
    // A 64 KiB temporary file, rewound after writing, is the body of the file-backed POST.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(QByteArray(64 * 1024, 'x'));
    file.seek(0);
    const QUrl url = QUrl(server.baseUrl() + QStringLiteral("/functions/submitFeedbackEntry"));
    const HeaderList json = {{"Content-Type", "application/json"}};
    // Three ways to send: a GET, a POST of 4 MiB held in memory, and a POST whose body is read
    // from the file.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<CatalogueClient::Answer>(CatalogueClient&)>>>
        requests = {
            {"GET", [&](CatalogueClient& c) { return c.get(url); }},
            {"POST bytes", [&](CatalogueClient& c) { return c.post(url, json, QByteArray(4 << 20, '{')); }},
            {"POST file", [&](CatalogueClient& c) { return c.post(url, json, static_cast<QIODevice*>(&file)); }},
        };
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name);
        server.requests.clear();
        CatalogueClient client(config);
        // run must throw NetworkError rather than return an answer.
        EXPECT_THROW(run(request(client)), NetworkError);
        // The client is closed first. The server must then see every connection closed and exactly
        // one request recorded.
        client.close();
        EXPECT_TRUE(server.waitUntilAllClosed());
        EXPECT_EQ(server.requests.size(), 1);
    }
}

// A GET sends no content: the empty body that keeps Qt from re-sending it
// shows on the wire only as "Content-Length: 0".
TEST(CatalogueClientTest, GetSendsNoContent) {
    FakeCatalogue server;
    server.handler = [](const SeenRequest&) { return json(R"({"results":[]})"); };
    const Config config = testConfig(server.baseUrl());
    CatalogueClient client(config);
    EXPECT_EQ(run(client.get(client.url(QStringLiteral("/classes/AstroCamera")))).status, 200);
    ASSERT_EQ(server.requests.size(), 1);
    const SeenRequest& r = server.requests.front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_TRUE(r.header("Content-Type").isEmpty());
    EXPECT_TRUE(r.header("Transfer-Encoding").isEmpty());
}

// One redirect is followed. 307 and 308 send the same method and body to the
// new address; 301, 302 and 303 are followed by a GET, but a POST answered
// with one of them is never turned into a GET: that answer is the POST's
// own. A connection dropped after a redirect is still not retried.
TEST(CatalogueClientTest, OneRedirectIsFollowedAndAPostIsNeverTurnedIntoAGet) {
    struct Case {
        QByteArray method;
        int hop;  // the status of the redirect
        // When set, the server drops the connection instead of answering the redirected request.
        bool lastDrops;
        int status;  // of the answer that the caller gets
        qsizetype requests;
    };
    // Every GET follows the redirect and ends at 200 after two requests. A POST answered with 301,
    // 302 or 303 stops there, with that status and one request. A POST answered with 307 or 308 is
    // sent again and ends at 200. In the last row the second answer is dropped, so the call throws
    // and its status of 0 is never checked.
    const QList<Case> cases = {
        {"GET", 301, false, 200, 2},   {"GET", 302, false, 200, 2},   {"GET", 303, false, 200, 2},
        {"GET", 307, false, 200, 2},   {"GET", 308, false, 200, 2},   {"POST", 301, false, 301, 1},
        {"POST", 302, false, 302, 1},  {"POST", 303, false, 303, 1},  {"POST", 307, false, 200, 2},
        {"POST", 308, false, 200, 2},  {"POST", 308, true, 0, 2},
    };
    const QByteArray sentBody = R"({"report":1})";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method.constData() << " " << c.hop << " drop " << c.lastDrops);
        FakeCatalogue server;
        server.handler = [&c](const SeenRequest& r) {
            // "/0" is the first address; any other target, here "/1" from the Location header,
            // gets the final answer.
            if (r.target == "/0") {
                Reply redirect;
                // The fake server closes the connection after a raw answer, so
                // it says so (else the next hop may go out on the closing one).
                redirect.raw = "HTTP/1.1 " + QByteArray::number(c.hop) +
                               " Moved\r\nLocation: /1\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmoved.\n";
                return redirect;
            }
            Reply last = json(R"({"result":"ok"})");
            last.drop = c.lastDrops;
            return last;
        };
        const Config config = testConfig(server.baseUrl());
        CatalogueClient client(config);
        const QUrl first = client.url(QStringLiteral("/0"));
        auto answer = c.method == "GET" ? client.get(first)
                                        : client.post(first, {{"Content-Type", "application/json"}}, sentBody);
        if (c.lastDrops) {
            EXPECT_THROW(run(std::move(answer)), NetworkError);
        } else {
            const CatalogueClient::Answer got = run(std::move(answer));
            EXPECT_EQ(got.status, c.status);
            // With one request, the caller's text is the redirect's own 7-byte body "moved.\n";
            // with two, it is the final JSON.
            EXPECT_EQ(got.text, c.requests == 1 ? QStringLiteral("moved.\n") : QStringLiteral(R"({"result":"ok"})"));
        }
        ASSERT_EQ(server.requests.size(), c.requests);
        // Every request, the redirected one included, keeps the method. A POST sends its body
        // again unchanged, and a GET carries none.
        for (const SeenRequest& r : server.requests) {
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.body, c.method == "POST" ? sentBody : QByteArray());
        }
    }
}

// An upload answered with a redirect: the one request it asks for goes out,
// on a connection of its own, and nothing more, whatever the server does with
// its connections; a second redirect, to the same address included, ends the
// upload in plain words.
TEST(CatalogueClientTest, AnUploadIsSentOnceMoreAfterARedirectAndNeverAgain) {
    const QByteArray stored = R"({"name":"a.sealed","url":"u"})";
    struct Case {
        const char* name;
        std::function<Reply(int request)> answer;  // for the first, second, … request
        qsizetype requests;
        const char* failure;  // the reason in the failure, "%1" for the server's address; none: status 201
    };
    // A 307 to "/files/a.sealed", the upload's own address. With close, it is written raw and
    // without "Connection: close", so the server ends the connection unannounced. Without close,
    // it is a plain reply on a connection that stays open.
    const auto redirect = [](bool close) {
        Reply r;
        r.status = 307;
        r.headers = {{"Location", "/files/a.sealed"}};
        if (close) r.raw = "HTTP/1.1 307 Moved\r\nLocation: /files/a.sealed\r\nContent-Length: 0\r\n\r\n";
        return r;
    };
    const auto ok = [&stored] { return json(stored, 201); };
    // The first two cases end with status 201. A dropped or reset redirected upload fails as a
    // cut-short answer, and a second redirect fails naming the address it points to. Every case
    // sends exactly two requests.
    const QList<Case> cases = {
        {"redirect on a kept connection", [&](int i) { return i == 0 ? redirect(false) : ok(); }, 2, nullptr},
        {"redirect, then the connection closes unannounced", [&](int i) { return i == 0 ? redirect(true) : ok(); }, 2,
         nullptr},
        {"redirect, then the redirected upload is dropped",
         [&](int i) { return i == 0 ? redirect(true) : Reply{.drop = true}; }, 2,
         "the server closed the connection before a full answer"},
        {"redirect, then the redirected upload is reset",
         [&](int i) { return i == 0 ? redirect(false) : Reply{.reset = true}; }, 2,
         "the server closed the connection before a full answer"},
        {"redirect to itself, every time, closing", [&](int) { return redirect(true); }, 2,
         "the server redirected it again, to '%1/files/a.sealed'; a request follows one redirect only"},
        {"redirect to itself, every time, kept", [&](int) { return redirect(false); }, 2,
         "the server redirected it again, to '%1/files/a.sealed'; a request follows one redirect only"},
    };
    // A 256 KiB body shared by all cases; it is rewound before each case because the previous case
    // read it.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(QByteArray(256 * 1024, 's'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCatalogue server;
        // The index is the request count less one, so that answer(0) goes to the first request and
        // answer(1) to the redirected one.
        server.handler = [&](const SeenRequest&) { return c.answer(int(server.requests.size()) - 1); };
        const Config config = testConfig(server.baseUrl());
        file.seek(0);
        {
            // The client lives in this block, so it is destroyed before the checks below, which
            // expect every connection closed.
            CatalogueClient client(config);
            auto upload = client.post(client.url(QStringLiteral("/files/a.sealed")),
                                      {{"Content-Type", "application/octet-stream"}}, static_cast<QIODevice*>(&file));
            if (!c.failure) {
                EXPECT_EQ(run(std::move(upload)).status, 201);
            } else {
                // The failure must be of the Network kind. Its description must read exactly as
                // the method, the URL and the reason, with %1 in the reason replaced by the
                // server's base URL.
                const auto [kind, description] = describe(failureOf(std::move(upload)));
                EXPECT_EQ(kind, Failure::Kind::Network);
                EXPECT_EQ(description, QStringLiteral("NetworkException: POST, url = '%1/files/a.sealed' (%2)")
                                           .arg(server.baseUrl(), QString::fromUtf8(c.failure).arg(server.baseUrl())));
            }
        }
        EXPECT_TRUE(server.waitUntilAllClosed());
        EXPECT_EQ(server.requests.size(), c.requests);
        EXPECT_EQ(server.connectionsOpened(), 2) << "the redirected upload goes on a connection of its own";
        for (const SeenRequest& r : server.requests) {
            EXPECT_EQ(r.method, "POST");
            // Both requests carry the full 256 KiB, so the redirected upload sends the file again
            // from its start.
            EXPECT_EQ(r.body.size(), 256 * 1024);
        }
    }
}

// A file that shrinks while it is being sent fails the upload; the request is
// not left hanging short of the length it announced.
TEST(CatalogueClientTest, BodyFileThatShrinksFailsTheUpload) {
    FakeCatalogue server;
    server.handler = [](const SeenRequest&) { return json(R"({"result":"ok"})"); };
    const Config config = testConfig(server.baseUrl());
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    // A 1 MiB body, cut to 1000 bytes after post() is called and before run drives the upload.
    file.write(QByteArray(1 << 20, 'x'));
    file.seek(0);
    CatalogueClient client(config);
    auto upload = client.post(client.url(QStringLiteral("/files/a.sealed")), {}, static_cast<QIODevice*>(&file));
    file.resize(1000);
    try {
        run(std::move(upload));
        ADD_FAILURE() << "no failure";
    } catch (const NetworkError& e) {
        EXPECT_TRUE(e.description().endsWith("(the body to send could not be read: it ended before its announced size)"))
            << e.description().toStdString();
    }
    // The server records no request, so the short body never reached it as a complete one.
    EXPECT_TRUE(server.requests.isEmpty());
}

// A server whose certificate the client does not trust: no answer, nothing open.
TEST(CatalogueTls, UntrustedServerGivesTheAbsentResult) {
    // Trust is withdrawn here explicitly, whatever an earlier test left behind.
    trustTestCa(false);
    FakeCatalogue server(FakeCatalogue::Mode::Tls);
    // The server would answer "Leaked", so any result other than none would mean a request got
    // through.
    server.handler = [](const SeenRequest&) { return json(R"({"results":[{"model":"Leaked"}]})"); };
    const Lookup l = lookUp(server, camera("03C3", "120A"));
    EXPECT_EQ(l.result, std::nullopt);
    EXPECT_TRUE(l.requests.isEmpty()) << "a request went out over an untrusted connection";
    EXPECT_TRUE(l.allClosed);
}

TEST(CatalogueLookupNetwork, NothingListeningGivesTheAbsentResult) {
    quint16 port = 0;
    {
        FakeCatalogue closed;  // take a free port, then give it back
        port = closed.serverPort();
    }
    Probe probe([](const QString&) {}, testConfig(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    // A refused connection gives no result rather than a thrown failure.
    EXPECT_EQ(run(probe.inCatalogue(camera("03C3", "120A"))), std::nullopt);
}

// Each lookup has its own client: several lookups in a row each open one
// connection and leave none behind.
TEST(CatalogueLookupNetwork, EveryLookupClosesItsOwnConnection) {
    FakeCatalogue server;
    server.handler = [](const SeenRequest&) { return json(R"({"results":[{"model":"M"}]})"); };
    Probe probe([](const QString&) {}, testConfig(server.baseUrl()));
    // Five lookups through one Probe; after each one, the server must see every connection closed
    // before the next begins.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(run(probe.inCatalogue(camera("03C3", "120A"))), std::optional<QString>(QStringLiteral("M")));
        EXPECT_TRUE(server.waitUntilAllClosed());
    }
    EXPECT_EQ(server.requests.size(), 5);
    EXPECT_EQ(server.connectionsOpened(), 5);
    // Five requests on five connections, and no request carries a Cookie header.
    for (const SeenRequest& r : server.requests) EXPECT_TRUE(r.header("Cookie").isEmpty());
}

// The client reports a cut-short answer as a failed network operation (other
// operations check statuses and must not take a partial body for an answer),
// and gives an HTTP error status back as an answer.
TEST(CatalogueClientTest, StatusesAndBrokenAnswers) {
    FakeCatalogue server;
    // Routes by target. "/cut" announces 50 bytes and sends fewer, "/bad-utf8" holds an invalid
    // byte, "/drop" closes without answering, and anything else gets a 400 error body.
    server.handler = [](const SeenRequest& r) {
        if (r.target == "/cut") {
            Reply cut;
            cut.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"objectId\":");
            return cut;
        }
        if (r.target == "/bad-utf8") return json("{\"a\":\"\xff\"}", 200);
        if (r.target == "/drop") {
            Reply dropped;
            dropped.drop = true;
            return dropped;
        }
        return json(R"({"code":209,"error":"invalid session token"})", 400);
    };
    const Config config = testConfig(server.baseUrl());
    {
        CatalogueClient client(config);
        const auto answer = run(client.get(client.url(QStringLiteral("/login"))));
        // A 400 comes back as an ordinary answer, with its body text intact.
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.text, R"({"code":209,"error":"invalid session token"})");
    }
    {
        CatalogueClient client(config);
        try {
            run(client.get(client.url(QStringLiteral("/cut"))));
            ADD_FAILURE() << "a cut-short answer was taken as an answer";
        } catch (const Failure& f) {
            // A cut-short body is a Network failure, and its description names the URL.
            EXPECT_EQ(f.kind(), Failure::Kind::Network);
            EXPECT_TRUE(f.description().contains(server.baseUrl() + "/cut")) << f.description().toStdString();
        }
    }
    {
        CatalogueClient client(config);
        try {
            run(client.get(client.url(QStringLiteral("/bad-utf8"))));
            ADD_FAILURE() << "invalid UTF-8 was accepted";
        } catch (const Failure& f) {
            // Invalid UTF-8 in the body is a Format failure, not a Network one.
            EXPECT_EQ(f.kind(), Failure::Kind::Format);
        }
    }
    EXPECT_TRUE(server.waitUntilAllClosed());
}

TEST(CatalogueClientTest, FailedConnectionNamesTheUrlWithoutItsQuery) {
    quint16 port = 0;
    {
        FakeCatalogue closed;
        port = closed.serverPort();
    }
    const Config config = testConfig(QStringLiteral("http://127.0.0.1:%1").arg(port));
    CatalogueClient client(config);
    try {
        // The query holds a password. The failure must name the host, port and path, leave the
        // query out, and say that the connection was refused.
        run(client.get(client.url(QStringLiteral("/login?username=u&password=secret"))));
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(f.kind(), Failure::Kind::Network);
        const QString d = f.description();
        EXPECT_TRUE(d.contains(QStringLiteral("127.0.0.1:%1/login").arg(port))) << d.toStdString();
        EXPECT_FALSE(d.contains(QStringLiteral("secret"))) << d.toStdString();
        EXPECT_TRUE(d.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << d.toStdString();
    }
}

TEST(PercentEncode, UriComponentRules) {
    // The characters left as they are; everything else except ASCII letters and digits is
    // percent-encoded.
    const QByteArray keep = "-_.!~*'()";
    // The worked example's where text, giving the same bytes as the query in kWorkedTarget.
    EXPECT_EQ(percentEncode(QStringLiteral(R"({"vendor":963,"product":4618})"), keep),
              "%7B%22vendor%22%3A963%2C%22product%22%3A4618%7D");
    // A space becomes %20, not "+", and '%' itself becomes %25; reserved marks such as '/', '?',
    // '&' and '=' are all encoded.
    EXPECT_EQ(percentEncode(QStringLiteral("aZ09-_.!~*'() /?#&=+$,;@[]%"), keep),
              "aZ09-_.!~*'()%20%2F%3F%23%26%3D%2B%24%2C%3B%40%5B%5D%25");
    // Non-ASCII text is encoded as its UTF-8 bytes: é is C3 A9 and 型 is E5 9E 8B.
    EXPECT_EQ(percentEncode(QStringLiteral(u"é型"), keep), "%C3%A9%E5%9E%8B");
}

}  // namespace


// Sending reports and signing in, against the fake catalogue server: the exact
// requests, the sealed report header as the maker opens it, and every answer
// rule.
#include "engine/failure.h"
#include "engine/json.h"
#include "engine/probe.h"
#include "support/fake_catalogue.h"
#include "support/fixtures.h"
#include "support/sealed_opener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

using namespace zerafin;
using namespace zerafin::test;

namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // Records whether the variable was set at all, so the destructor can tell an empty old value
    // from an absent one.
    ScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (m_had) {
            qputenv(m_name, m_old);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

// The envelope inside a sealed file, opened with the tests' key.
OpenedEnvelope openEnvelope(const QByteArray& sealed) {
    // Uses EXPECT rather than ASSERT so that it can still return a value. If opening fails, it
    // splits an empty envelope and the caller's own checks then fail.
    const std::optional<QByteArray> envelope = openSealed(sealed);
    EXPECT_TRUE(envelope.has_value()) << "the sealed file opens with the test key";
    return splitEnvelope(envelope.value_or(QByteArray()));
}

// A POST to the target with the content type and both identification headers.
void expectPost(const SeenRequest& request, const QByteArray& target, const QByteArray& contentType) {
    SCOPED_TRACE(target.toStdString());
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, target);
    EXPECT_EQ(request.header("Content-Type"), contentType);
    // Both values come from the test configuration, and every POST of a send must carry them.
    EXPECT_EQ(request.header("X-Parse-Application-Id"), "TestAppId0123456789012345678901234567890");
    EXPECT_EQ(request.header("X-Parse-REST-API-Key"), "TestRestKey012345678901234567890123456789");
}

// Runs the action and turns any exception into describeFailure's text, so tests can compare
// failures as plain strings. It returns "(no failure)" when nothing throws.
QString describe(const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        return describeFailure(std::current_exception());
    }
    return QStringLiteral("(no failure)");
}

// Fixed "random" bytes: 0, 1, 2, ... so the report body is known byte for byte.
QByteArray countingBytes(int n) {
    // With these bytes a 16-byte draw is 00..0f and a 32-byte draw is 00..1f. The expected report
    // body shows these as its guestId and guestSecret hex.
    QByteArray bytes(n, '\0');
    for (int i = 0; i < n; ++i) bytes[i] = char(i);
    return bytes;
}

const Attached kCamera(QStringLiteral("ZWO"), QStringLiteral("ASI120MM Mini"), QStringLiteral("03C3"),
                       QStringLiteral("120A"), true, 2, QStringLiteral("ASI120MM"));

class Sending : public ::testing::Test {
protected:
    // locale is declared first, so LC_ALL is set before the server and the probe exist. It is also
    // restored only after they are gone. This is why the report's locale reads en_US.
    Sending() : locale("LC_ALL", "en_US.UTF-8") {
        Config config = testConfig(server.baseUrl(), {}, home.path());
        config.randomBytes = countingBytes;
        probe = std::make_unique<Probe>([](const QString&) {}, config);
        // Each upload is answered with its own name, so the report shows the order.
        server.handler = [this](const SeenRequest& request) {
            if (request.target.startsWith("/files/")) {
                if (uploadReply) return *uploadReply;
                // mid(7) drops the seven characters of "/files/", leaving the uploaded file's
                // name.
                const QByteArray name = request.target.mid(7);
                return Reply{201, R"({"url":"https://files.example/)" + name + R"(","name":"stored-)" + name + "\"}"};
            }
            return reportReply;
        };
    }

    // A completed sweep's result: the archive sealed into the workspace, its
    // bytes kept in memory.
    QString completedSweep(const QString& archiveName, const QByteArray& bytes) {
        // The counter gives each sweep its own folder (scan-1, scan-2, ...), so repeated calls in
        // one test never overwrite each other.
        const QString scan = scratch.path() + "/scan-" + QString::number(++folders);
        writeFile(scan + "/" + archiveName, bytes);
        return run(probe->protectCompletedBundle(scan + "/" + archiveName, scan));
    }

    // A failed run's folder, sealed and marked unsent.
    QString failedRun(const QString& name) {
        const QString folder = scratch.path() + "/" + name;
        writeFile(folder + "/trace.txt", "trace of " + name.toUtf8());
        // value() throws if protectFailedRun yields no path, which fails the test at once.
        return run(probe->protectFailedRun(folder)).value();
    }

    QString send(std::optional<Attached> camera = std::nullopt, const QString& email = "e@example.com",
                 const QString& name = "N", const QString& note = "a note") {
        return run(probe->send(std::move(camera), email, name, note));
    }

    // The send's client is closed and no connection of it stays open.
    void expectClosed() { EXPECT_TRUE(server.waitUntilAllClosed()) << server.connectionsOpen(); }

    ScopedEnv locale;
    FakeCatalogue server;
    QTemporaryDir home;
    QTemporaryDir scratch;
    int folders = 0;
    std::unique_ptr<Probe> probe;
    // Left empty, uploads get the default answer built from the file's name.
    std::optional<Reply> uploadReply;
    // The default answer confirms a saved report with objectId abc123, which send returns.
    Reply reportReply{200, R"({"result":{"objectId":"abc123"}})"};
};

TEST_F(Sending, CompletedSweepSendsOneFreshlySealedFileAndTheReport) {
    // A name outside ASCII: blanks and "ü" give one "_" each, the character
    // outside the Basic Multilingual Plane two.
    const QString bundle = completedSweep(QString::fromUtf8("Kamera ü 𝄞.tar.gz"), "archive bytes");
    const QString unsent = failedRun("left-over");  // not sent with a completed sweep
    const auto archive = probe->unsealedBundle();
    const QStringList contexts = probe->failureContexts();

    const QString id = send(kCamera, "z@example.com", QString::fromUtf8("Zoë 张"), "hello \"there\"");
    EXPECT_EQ(id, "abc123");
    expectClosed();
    EXPECT_EQ(server.connectionsOpened(), 1) << "one client for the whole send";

    // A completed sweep sends only its archive and the report. The unsent failure file from the
    // earlier run is left out.
    ASSERT_EQ(server.requests.size(), 2);
    const SeenRequest& upload = server.requests[0];
    // The name has one blank, one "ü", another blank and one clef that counts twice, giving
    // 1+1+1+2 = 5 underscores. The name then gets ".sealed" appended.
    expectPost(upload, "/files/Kamera_____.tar.gz.sealed", "application/octet-stream");
    // The archive is sealed afresh at send time, with the sender's details in the header and the
    // in-memory archive bytes as the payload.
    const OpenedEnvelope opened = openEnvelope(upload.body);
    // The header order is fixed: sender details, then camera (vendor and model joined by a blank),
    // then the known model, platform, how it was recorded, and the original bundle name.
    EXPECT_EQ(opened.header,
              QString::fromUtf8(R"({"name":"Zoë 张","email":"z@example.com","note":"hello \"there\"",)"
                                R"("camera":"ZWO ASI120MM Mini","known":"ASI120MM","platform":"macOS",)"
                                R"("recorded":"sweep","bundle":"Kamera ü 𝄞.tar.gz"})"));
    EXPECT_EQ(opened.payload, "archive bytes");

    const SeenRequest& report = server.requests[1];
    expectPost(report, "/functions/submitFeedbackEntry", "application/json; charset=utf-8");
    // The body is compared byte for byte. The attachment uses the stored name and url from the
    // upload's answer, and the guest fields come from the counting random bytes.
    const QByteArray expectedBody = QString::fromUtf8(
        R"({"name":"Zoë 张","email":"z@example.com",)"
        R"("idea":"Camera probe, collected by the Zerafin on macOS. Sealed; open with tools/decrypt_probe.py.",)"
        R"("type":"camera_report","status":"new","source":"camera_probe_mac","locale":"en_US",)"
        R"("platform":"macOS","packageName":"com.quorelworks.quorelCameraProbe",)"
        R"("guestId":"guest_000102030405060708090a0b0c0d0e0f",)"
        R"("guestSecret":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
        R"("attachments":[{"__type":"File","name":"stored-Kamera_____.tar.gz.sealed",)"
        R"("url":"https://files.example/Kamera_____.tar.gz.sealed"}]})").toUtf8();
    EXPECT_EQ(report.body, expectedBody);

    // Nothing of the engine changed, and the failure file stays marked.
    EXPECT_EQ(probe->bundle(), bundle);
    EXPECT_EQ(probe->unsealedBundle(), archive);
    EXPECT_EQ(*probe->unsealedBundle(), "archive bytes");
    EXPECT_EQ(probe->failureContexts(), contexts);
    EXPECT_TRUE(QFileInfo::exists(unsent + ".unsent"));
}

TEST_F(Sending, FailureFilesGoAsTheyLieThenTheContextAndTheMarkersGo) {
    const QString first = failedRun("run-a");
    const QString second = failedRun("run-b");
    // A marker removed earlier is no failure.
    ASSERT_TRUE(QFile::remove(second + ".unsent"));

    EXPECT_EQ(send(std::nullopt, "e@example.com", "N", "a note"), "abc123");
    expectClosed();

    // Four requests in order: the two failure files, then the failure-context file, then the
    // report.
    ASSERT_EQ(server.requests.size(), 4);
    const QString firstName = QFileInfo(first).fileName();
    const QString secondName = QFileInfo(second).fileName();
    EXPECT_EQ(server.requests[0].target, "/files/" + firstName.toUtf8());
    // Failure files are uploaded as they lie on disk, not sealed again.
    EXPECT_EQ(server.requests[0].body, readFile(first));
    EXPECT_EQ(server.requests[1].target, "/files/" + secondName.toUtf8());
    EXPECT_EQ(server.requests[1].body, readFile(second));
    EXPECT_EQ(server.requests[2].target, "/files/camera-probe-failure-context.sealed");
    const OpenedEnvelope context = openEnvelope(server.requests[2].body);
    EXPECT_EQ(context.header,
              QStringLiteral(R"({"name":"N","email":"e@example.com","note":"a note","camera":null,"known":null,)"
              R"("platform":"macOS","recorded":"sweep","kind":"failed_camera_probe_context"})"));
    // The context file is an envelope with the sender's details, null camera fields, a kind member
    // and an empty payload.
    EXPECT_EQ(context.payload, QByteArray());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server.requests[i].header("Content-Type"), "application/octet-stream");
    }

    const QByteArray body = server.requests[3].body;
    const qsizetype attachments = body.indexOf(R"("attachments":)");
    ASSERT_GT(attachments, 0);
    // Attachments follow the upload order, each built from its upload's answer.
    EXPECT_EQ(body.mid(attachments),
              R"("attachments":[)"
              R"({"__type":"File","name":"stored-)" + firstName.toUtf8() + R"(","url":"https://files.example/)" +
                  firstName.toUtf8() + R"("},)"
              R"({"__type":"File","name":"stored-)" + secondName.toUtf8() + R"(","url":"https://files.example/)" +
                  secondName.toUtf8() + R"("},)"
              R"({"__type":"File","name":"stored-camera-probe-failure-context.sealed",)"
              R"("url":"https://files.example/camera-probe-failure-context.sealed"}]})");

    // After the report is confirmed, the first marker is gone. The second had been removed
    // beforehand, and its absence did not stop the send.
    EXPECT_FALSE(QFileInfo::exists(first + ".unsent"));
    EXPECT_TRUE(QFileInfo::exists(first)) << "the sealed files stay";
    EXPECT_TRUE(QFileInfo::exists(second));
    // failureContexts still lists both files after the send.
    EXPECT_EQ(probe->failureContexts(), (QStringList{first, second}));
}

TEST_F(Sending, RefusedAnswersFailAndKeepEverything) {
    // Builds a redirect-status answer with a Location header, so the case checks the client does
    // not follow it.
    const auto moved = [](int status) { return Reply{status, "{}", "application/json", {{"Location", "/moved"}}}; };
    struct Case {
        const char* name;
        std::optional<Reply> upload;
        Reply report;
        QString description;
        int requests;
    };
    // A refused upload stops after the first request. A refused report comes after all four (two
    // failure files, the context and the report), which accounts for 1 or 4 requests.
    const QList<Case> cases{
        {"upload 300", Reply{300, "moved"}, {}, "Exception: file upload 300: moved", 1},
        {"upload 500 with text", Reply{500, "kaputt ä"}, {}, QString::fromUtf8("Exception: file upload 500: kaputt ä"), 1},
        {"report 300", std::nullopt, Reply{300, "nope"}, "Exception: report 300: nope", 4},
        {"report 503", std::nullopt, Reply{503, R"({"error":"down"})"}, R"(Exception: report 503: {"error":"down"})", 4},
        // A POST is never turned into a GET that sends nothing: these answers are its own.
        {"upload 301", moved(301), {}, "Exception: file upload 301: {}", 1},
        {"upload 302", moved(302), {}, "Exception: file upload 302: {}", 1},
        {"upload 303", moved(303), {}, "Exception: file upload 303: {}", 1},
        {"report 301", std::nullopt, moved(301), "Exception: report 301: {}", 4},
        {"report 302", std::nullopt, moved(302), "Exception: report 302: {}", 4},
        {"report 303", std::nullopt, moved(303), "Exception: report 303: {}", 4},
        {"no result", std::nullopt, Reply{200, "{}"}, "Bad state: The report server did not confirm a saved report.", 4},
        {"null result", std::nullopt, Reply{200, R"({"result":null})"},
         "Bad state: The report server did not confirm a saved report.", 4},
        {"result without objectId", std::nullopt, Reply{200, R"({"result":{}})"},
         "Bad state: The report server did not confirm a saved report.", 4},
        {"empty objectId", std::nullopt, Reply{200, R"({"result":{"objectId":""}})"},
         "Bad state: The report server did not confirm a saved report.", 4},
    };
    const QString first = failedRun("run-a");
    const QString second = failedRun("run-b");
    // Both failure files are reused across cases, so every case checks that the markers and the
    // context list survived.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears only the recorded requests before each case.
        server.requests.clear();
        uploadReply = c.upload;
        reportReply = c.report;
        EXPECT_EQ(describe([&] { send(); }), c.description);
        EXPECT_EQ(server.requests.size(), c.requests);
        expectClosed();
        // The markers go only once a report is confirmed.
        EXPECT_TRUE(QFileInfo::exists(first + ".unsent"));
        EXPECT_TRUE(QFileInfo::exists(second + ".unsent"));
        EXPECT_EQ(probe->failureContexts(), (QStringList{first, second}));
    }
}

TEST_F(Sending, ReportAnswerRules) {
    struct Case {
        const char* name;
        Reply report;
        QString outcome;  // the id, or the failure's description
    };
    const QList<Case> cases{
        {"201 is success", Reply{201, R"({"result":{"objectId":"x1"}})"}, "x1"},
        {"number id", Reply{200, R"({"result":{"objectId":7}})"}, "7"},
        {"other members ignored", Reply{299, R"({"a":1,"result":{"b":2,"objectId":"y"}})"}, "y"},
        {"result not an object", Reply{200, R"({"result":"x1"})"},
         R"(TypeError: expected a JSON object, found string in "result")"},
    };
    // A completed sweep is made once and sent in every case, which needs the archive to stay
    // available after each send.
    completedSweep("scan.tar.gz", "bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reportReply = c.report;
        QString outcome;
        const QString failure = describe([&] { outcome = send(kCamera); });
        // outcome stays empty when send throws, so the failure text stands in for it.
        EXPECT_EQ(outcome.isEmpty() ? failure : outcome, c.outcome);
        expectClosed();
    }
}

TEST_F(Sending, AnswersThatAreNotJsonObjectsFailWithTheirOwnDescription) {
    completedSweep("scan.tar.gz", "bytes");
    uploadReply = Reply{200, "<html>"};
    // The streamed message only runs send a second time if the check fails.
    EXPECT_TRUE(describe([&] { send(); }).startsWith("FormatException: ")) << describe([&] { send(); }).toStdString();
    uploadReply.reset();
    reportReply = Reply{200, "[1]"};
    EXPECT_TRUE(describe([&] { send(); }).startsWith("TypeError: expected a JSON object"));
    // A lone 0xff byte is not valid UTF-8, so the reader fails it as a format error.
    reportReply = Reply{200, "\xff"};
    EXPECT_TRUE(describe([&] { send(); }).startsWith("FormatException: "));
    expectClosed();
}

// A number beyond what the reader can hold is bad JSON like any other, told
// in the same words, naming the answer.
TEST_F(Sending, ANumberOutOfRangeIsAFormatFailureOfItsAnswer) {
    completedSweep("scan.tar.gz", "bytes");
    // 1e400 is beyond the range of a double, so the number cannot be held.
    uploadReply = Reply{201, R"({"name":"a","url":1e400})"};
    EXPECT_EQ(describe([&] { send(); }), "FormatException: the file store's answer (the number 1e400 is too large)");
    uploadReply.reset();
    reportReply = Reply{200, R"({"result":{"objectId":-1e400}})"};
    EXPECT_EQ(describe([&] { send(); }),
              "FormatException: the report server's answer (the number -1e400 is too large)");
    // This replaces the fixture handler, so only the sign-in request is answered this way after
    // this point.
    server.handler = [](const SeenRequest&) { return Reply{200, R"({"sessionToken":1e400})"}; };
    EXPECT_EQ(describe([&] { run(probe->signIn("u", "p")); }),
              "FormatException: the sign-in answer (the number 1e400 is too large)");
    expectClosed();
}

// Every way a connection can end before a full answer has come is told in the
// same words, for each request of a send and for the sign-in.
TEST_F(Sending, AConnectionClosedBeforeAFullAnswerSaysSo) {
    Reply dropped;
    dropped.drop = true;
    Reply reset;
    reset.reset = true;
    Reply cutBody;
    // Promises 50 body bytes but sends fewer before the connection ends.
    cutBody.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"objectId\":");
    Reply cutHead;
    // Ends the connection in the middle of a header name.
    cutHead.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Len");
    const QList<std::pair<const char*, Reply>> endings{
        {"closed", dropped}, {"reset", reset}, {"body cut short", cutBody}, {"head cut short", cutHead}};
    const QString base = server.baseUrl();
    const QString closed = QStringLiteral(" (the server closed the connection before a full answer)");
    completedSweep("scan.tar.gz", "bytes");
    for (const auto& [name, ending] : endings) {
        SCOPED_TRACE(name);
        uploadReply = ending;
        EXPECT_EQ(describe([&] { send(); }),
                  "NetworkException: POST, url = '" + base + "/files/scan.tar.gz.sealed'" + closed);
        uploadReply.reset();
        reportReply = ending;
        EXPECT_EQ(describe([&] { send(); }),
                  "NetworkException: POST, url = '" + base + "/functions/submitFeedbackEntry'" + closed);
        server.handler = [&](const SeenRequest&) { return ending; };
        EXPECT_EQ(describe([&] { run(probe->signIn("u", "p")); }),
                  QString::fromUtf8("NetworkException: GET, url = '") + base + QString::fromUtf8("/login?…'") + closed);
        expectClosed();
        server.handler = [this](const SeenRequest& request) {
            if (request.target.startsWith("/files/")) {
                if (uploadReply) return *uploadReply;
                return Reply{201, R"({"url":"u","name":"n"})"};
            }
            return reportReply;
        };
        reportReply = Reply{200, R"({"result":{"objectId":"abc123"}})"};
    }
}

TEST_F(Sending, NothingToSendOrTheArchiveForgottenMakesNoRequest) {
    // With no sweep and no failure file there is nothing to send, and no request is made.
    EXPECT_EQ(describe([&] { send(); }), "Exception: nothing to send");
    completedSweep("scan.tar.gz", "bytes");
    failedRun("run-a");
    // Once the archive is forgotten, the completed sweep cannot be sent, even though a failure
    // file exists. The refusal comes before any connection is opened.
    probe->forgetUnsealedBundle();
    EXPECT_EQ(describe([&] { send(kCamera); }),
              "Bad state: This local report can only be sent while the scan is open.");
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_EQ(server.connectionsOpened(), 0);
}

TEST_F(Sending, AFailureFileThatCannotBeReadFailsTheSend) {
    const QString gone = failedRun("run-a");
    // The file is removed but its marker stays, so the send still tries it and fails to open it.
    ASSERT_TRUE(QFile::remove(gone));
    const QString description = describe([&] { send(); });
    EXPECT_TRUE(description.startsWith("FileSystemException: Cannot open file, path = '" + gone + "'"))
        << description.toStdString();
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(gone + ".unsent"));
}

// A named pipe in a failure file's place fails the send at once, before any
// request: the upload neither waits for a writer nor streams without end.
TEST_F(Sending, AFailureFileThatIsANamedPipeFailsTheSendAtOnce) {
    const QString piped = failedRun("run-a");
    ASSERT_TRUE(QFile::remove(piped));
    // The pipe takes the sealed file's exact path while its marker remains.
    ASSERT_EQ(::mkfifo(QFile::encodeName(piped).constData(), 0644), 0);
    EXPECT_EQ(describe([&] { send(); }), "FileSystemException: Cannot open file, path = '" + piped +
                                             "' (it is a named pipe, not a regular file)");
    EXPECT_TRUE(server.requests.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(piped + ".unsent"));
}

TEST_F(Sending, ANetworkFailureFailsTheSendWithItsOwnDescription) {
    completedSweep("scan.tar.gz", "bytes");
    // Designated initialiser: only drop is set, so the server closes the connection without
    // answering.
    uploadReply = Reply{.drop = true};
    EXPECT_TRUE(describe([&] { send(); }).startsWith("NetworkException: POST")) << describe([&] { send(); }).toStdString();
    expectClosed();
}

TEST_F(Sending, SignInEncodesTheQueryAndSendsTheSessionHeader) {
    struct Case {
        QString account;
        QString password;
        QByteArray target;
    };
    // Blanks become "+". The characters "&", "=" and "+" are escaped so they cannot split the
    // query. "-._~" stay as they are, while "*", "'", "(", ")" and the other reserved characters
    // are percent-encoded in upper-case hex.
    const QList<Case> cases{
        {"stargazer", "", "/login?username=stargazer&password="},
        {"a b", "pass word", "/login?username=a+b&password=pass+word"},
        {"x", "a&b", "/login?username=x&password=a%26b"},
        {"x", "a=b", "/login?username=x&password=a%3Db"},
        {"x", "a+b", "/login?username=x&password=a%2Bb"},
        {QString::fromUtf8("zoë"), "-._~*'()%/?#", "/login?username=zo%C3%AB&password=-._~%2A%27%28%29%25%2F%3F%23"},
    };
    server.handler = [](const SeenRequest&) { return Reply{200, R"({"sessionToken":"r:token","objectId":"u1"})"}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        server.requests.clear();
        EXPECT_EQ(run(probe->signIn(c.account, c.password)), "r:token");
        ASSERT_EQ(server.requests.size(), 1);
        const SeenRequest& request = server.requests[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.header("X-Parse-Revocable-Session"), "1");
        EXPECT_EQ(request.body, QByteArray());
        // The identification headers come first, the session header after them.
        QList<QByteArray> ours;
        // Collects the custom headers in the order they were sent, so their order can be checked.
        for (const auto& [name, value] : request.headers) {
            if (name.startsWith("X-Parse-")) ours.append(name);
        }
        EXPECT_EQ(ours, (QList<QByteArray>{"X-Parse-Application-Id", "X-Parse-REST-API-Key", "X-Parse-Revocable-Session"}));
        expectClosed();
    }
}

TEST_F(Sending, SignInAnswers) {
    struct Case {
        const char* name;
        const char* locale;
        Reply reply;
        QString outcome;
    };
    const QList<Case> cases{
        {"token", "en_US.UTF-8", Reply{200, R"({"sessionToken":"r:abc"})"}, "r:abc"},
        {"no token", "en_US.UTF-8", Reply{201, R"({"objectId":"u1"})"}, ""},
        {"null token", "en_US.UTF-8", Reply{200, R"({"sessionToken":null})"}, ""},
        {"refused", "en_US.UTF-8", Reply{404, R"({"code":101,"error":"Invalid username/password."})"},
         "Exception: could not sign in: Invalid username/password."},
        {"refused without error", "en_US.UTF-8", Reply{300, R"({"code":101})"}, "Exception: could not sign in: null"},
        {"refused, Chinese", "zh_CN.UTF-8", Reply{401, R"({"error":"bad"})"},
         QString::fromUtf8("Exception: 登录失败: bad")},
        {"refused, Traditional Chinese", "zh_TW", Reply{401, R"({"error":null})"},
         QString::fromUtf8("Exception: 登录失败: null")},
        {"refused, not JSON", "en_US.UTF-8", Reply{500, "<html>"}, "FormatException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overrides the fixture's LC_ALL for this case only. The destructor puts en_US.UTF-8 back
        // before the next case.
        ScopedEnv locale("LC_ALL", c.locale);
        server.handler = [&](const SeenRequest&) { return c.reply; };
        QString outcome = QStringLiteral("(none)");
        const QString failure = describe([&] { outcome = run(probe->signIn("u", "p")); });
        // Successful cases compare the token exactly; failures compare only the prefix, because a
        // format failure's full text is not given here.
        if (failure == "(no failure)") {
            EXPECT_EQ(outcome, c.outcome);
        } else {
            EXPECT_TRUE(failure.startsWith(c.outcome)) << failure.toStdString();
        }
        expectClosed();
    }
    // Signing in leaves the stored sender details empty.
    EXPECT_TRUE(probe->senderDetails().isEmpty()) << "sign-in stores nothing";
}

TEST_F(Sending, ADroppedSignInNeverShowsThePassword) {
    server.handler = [](const SeenRequest&) { return Reply{.drop = true}; };
    const QString description = describe([&] { run(probe->signIn("stargazer", "Top Secret+1")); });
    EXPECT_TRUE(description.startsWith("NetworkException: GET")) << description.toStdString();
    // None of the account name, part of the password, or the query's key word may appear in the
    // failure text.
    for (const char* secret : {"Secret", "password", "stargazer"}) {
        EXPECT_FALSE(description.contains(QLatin1String(secret))) << description.toStdString();
    }
    expectClosed();
}

// A server or proxy that echoes the request target in its error: the password
// is gone from the failure in every form the echo may give it, while the rest
// of the server's words stay.
TEST_F(Sending, AnEchoedSignInNeverShowsThePassword) {
    const QString password = QString::fromUtf8("Pa ss+wörd&\"x");
    // The password as the client encodes it: blanks as "+", "+" as %2B, "ö" as its two UTF-8
    // bytes, "&" as %26 and the quote as %22.
    const QByteArray asSent = "Pa+ss%2Bw%C3%B6rd%26%22x";
    const QList<std::pair<const char*, QByteArray>> echoes{
        {"as sent", asSent},
        {"lower-case hex", "Pa+ss%2bw%c3%b6rd%26%22x"},
        {"%20 for the blank", "Pa%20ss%2Bw%C3%B6rd%26%22x"},
        {"%20, lower-case hex", "Pa%20ss%2bw%c3%b6rd%26%22x"},
        {"decoded", password.toUtf8()},
        {"decoded but the + kept", QString::fromUtf8("Pa+ss+wörd&\"x").toUtf8()},
    };
    // How the echo comes back: as the error text, inside an error object
    // (shown as JSON), or in an answer cut short (shown by the JSON reader).
    const auto quoted = [](const QByteArray& text) { return QByteArray::fromStdString(Json(text.toStdString()).dump()); };
    const QList<std::pair<const char*, std::function<Reply(const QByteArray&)>>> carriers{
        {"error text", [&](const QByteArray& e) { return Reply{400, R"({"error":)" + quoted(e) + "}"}; }},
        {"error object", [&](const QByteArray& e) { return Reply{400, R"({"error":{"message":)" + quoted(e) + "}}"}; }},
        {"cut short", [&](const QByteArray& e) { return Reply{400, R"({"error":)" + quoted(e).chopped(1)}; }},
    };
    for (const auto& [echoName, echoed] : echoes) {
        for (const auto& [carrierName, carrier] : carriers) {
            SCOPED_TRACE(std::string(echoName) + ", " + carrierName);
            server.handler = [&](const SeenRequest& r) {
                QByteArray target = r.target;
                // Swaps the encoded password in the echoed target for this variant, so each
                // spelling of it reaches the client.
                target.replace(asSent, echoed);
                return carrier("bad request " + target);
            };
            const QString description = describe([&] { run(probe->signIn("stargazer", password)); });
            EXPECT_TRUE(description.contains("bad request /login?username=stargazer&password=")) << description.toStdString();
            // Each piece comes from one spelling of the password, so finding any of them means
            // part of the password leaked.
            for (const char* piece : {"Pa", "w%", "rd&", "rd%"}) {
                EXPECT_FALSE(description.contains(QLatin1String(piece))) << description.toStdString();
            }
            EXPECT_FALSE(description.contains(QString::fromUtf8("wö"))) << description.toStdString();
            expectClosed();
        }
    }
}

// A short password is taken out only where it stands alone, and an empty one
// takes nothing out.
TEST_F(Sending, ShortPasswordsLeaveTheRestOfTheEchoAlone) {
    server.handler = [](const SeenRequest& r) {
        return Reply{400, R"({"error":"bad request )" + r.target + R"( from login"})"};
    };
    // An empty password takes nothing out, and the whole echo is kept.
    EXPECT_EQ(describe([&] { run(probe->signIn("u", "")); }),
              "Exception: could not sign in: bad request /login?username=u&password= from login");
    // "o" and "in" also occur inside "login" and "from"; only the copy standing alone after
    // "password=" is replaced by the ellipsis.
    EXPECT_EQ(describe([&] { run(probe->signIn("u", "o")); }),
              QString::fromUtf8("Exception: could not sign in: bad request /login?username=u&password=… from login"));
    EXPECT_EQ(describe([&] { run(probe->signIn("u", "in")); }),
              QString::fromUtf8("Exception: could not sign in: bad request /login?username=u&password=… from login"));
}

TEST_F(Sending, SenderDetailsLiveInMemoryAsCopies) {
    // Nothing is stored at the start, so loading returns an empty list.
    EXPECT_TRUE(run(probe->loadSender()).isEmpty());
    run(probe->saveSender(QString::fromUtf8("Zoë"), "z@example.com"));
    SenderDetails copy = run(probe->loadSender());
    const SenderDetails expected{{"name", QString::fromUtf8("Zoë")}, {"email", "z@example.com"}};
    EXPECT_EQ(copy, expected);
    // Changing the returned copy must leave the probe's own details as they were.
    copy[0].second = "changed";
    EXPECT_EQ(probe->senderDetails(), expected);
    // Saving empty strings keeps both members with empty values rather than dropping them.
    run(probe->saveSender("", ""));
    EXPECT_EQ(run(probe->loadSender()), (SenderDetails{{"name", ""}, {"email", ""}}));
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/Library")) << "nothing is written to disk";
}

TEST(RandomHex, TwoLowerCaseDigitsPerByte) {
    Config fixed = testConfig();
    // Five fixed bytes are served; left(n) trims them to the size asked for.
    fixed.randomBytes = [](int n) { return QByteArray::fromHex("00 0f a5 ff 10").left(n); };
    const Probe probe([](const QString&) {}, fixed);
    // Zero bytes give an empty string, and the four bytes 00 0f a5 ff give eight lower-case
    // digits.
    EXPECT_EQ(probe._randomHex(0), "");
    EXPECT_EQ(probe._randomHex(4), "000fa5ff");

    const Probe real([](const QString&) {}, testConfig());
    const QString a = real._randomHex(32);
    EXPECT_EQ(a.size(), 64);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(a).hasMatch());
    // Two draws of 32 bytes from the real source are expected to differ.
    EXPECT_NE(a, real._randomHex(32));
}

}  // namespace

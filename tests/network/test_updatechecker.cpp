// Version server replies: decoding of replies made by protoc from text messages, and the query
// over HTTP against the in-process test server.
#include "net/httpdownloader.h"
#include "session/updatechecker.h"
#include "startup/configuration.h"
#include "testhttpserver.h"
#include "versioninfo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Encodes a text-format Versions message with protoc, an encoder independent of ours.
QByteArray protocEncode(const QByteArray &text)
{
    // Runs protoc with the text message on standard input and collects the binary encoding from
    // standard output; if protoc fails the result is empty, which the callers'
    // ASSERT_FALSE(body.isEmpty()) catches.
    QProcess p;
    p.start("protoc", {"--encode=talvenor.update.Versions",
                       "--proto_path=" TL3_SOURCE_DIR "/updateserver_client", "UpdateMessage.proto"});
    p.write(text);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    return p.readAllStandardOutput();
}

// The first item is the version number as decimal text and the second is the version string.
typedef QPair<QString, QString> VPair;

struct ReplyCase {
    const char *what;
    QByteArray text;
    UpdateVersions expected;
};

} // namespace

TEST(VersionReply, ProtocEncodedRepliesDecodeToTheExpectedMap)
{
    // The expected maps show the rules: on a repeated channel name the first one wins, a negative
    // version number reads back as an unsigned 32-bit value (-1 becomes 4294967295), and one
    // channel without version_string, a missing licenseAgreementId or no channels at all gives an
    // empty map.
    const QList<ReplyCase> cases = {
        {"two channels",
         "licenseAgreementId: 3\n"
         "channels { name: 'stable' version_number: 5000 version_string: '3.0.50' }\n"
         "channels { name: 'beta' version_number: 5100 version_string: '3.1.0-beta \\303\\244' }\n",
         {{"stable", VPair("5000", "3.0.50")},
          {"beta", VPair("5100", QString::fromUtf8("3.1.0-beta \xc3\xa4"))}}},
        {"a repeated name keeps the first",
         "licenseAgreementId: 1\n"
         "channels { name: 'beta' version_number: 7 version_string: 'first' }\n"
         "channels { name: 'stable' version_number: 6 version_string: 's' }\n"
         "channels { name: 'beta' version_number: 8 version_string: 'second' }\n",
         {{"beta", VPair("7", "first")}, {"stable", VPair("6", "s")}}},
        {"negative number read as unsigned 32-bit",
         "licenseAgreementId: 1\n"
         "channels { name: 'alpha' version_number: -1 version_string: 'x' }\n",
         {{"alpha", VPair("4294967295", "x")}}},
        {"second channel lacks version_string: whole reply invalid",
         "licenseAgreementId: 1\n"
         "channels { name: 'stable' version_number: 5000 version_string: 'ok' }\n"
         "channels { name: 'beta' version_number: 5100 }\n",
         {}},
        {"licenseAgreementId missing",
         "channels { name: 'stable' version_number: 1 version_string: 'a' }\n",
         {}},
        {"no channels", "licenseAgreementId: 9\n", {}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray body = protocEncode(c.text);
        ASSERT_FALSE(body.isEmpty());
        EXPECT_EQ(UpdateChecker::decodeVersions(body), c.expected);
    }
    // An empty body and bytes that are not a valid message both decode to an empty map.
    EXPECT_TRUE(UpdateChecker::decodeVersions(QByteArray()).isEmpty());
    EXPECT_TRUE(UpdateChecker::decodeVersions(QByteArray("\xff\xff\xff\xff garbage")).isEmpty());
}

TEST(VersionReply, ParseVersionsResultCodesAndUntouchedOutput)
{
    const QByteArray good =
        protocEncode("licenseAgreementId: 42\n"
                     "channels { name: 'b' version_number: 2 version_string: 'two' }\n"
                     "channels { name: 'b' version_number: 3 version_string: 'three' }\n");
    VersionInfo info;
    // Zero means success. channelNames keeps both "b" entries in order, while the channels map
    // keeps only the first, with number 2.
    ASSERT_EQ(parseVersions(good.constData(), unsigned(good.size()), &info), 0);
    EXPECT_EQ(info.licenseAgreementId, 42);
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"b", "b"}));
    ASSERT_EQ(info.channels.size(), 1u);
    EXPECT_EQ(info.channels.at("b").versionString, "two");
    EXPECT_EQ(info.channels.at("b").versionNumber, 2);

    VersionInfo untouched;
    untouched.licenseAgreementId = 77;
    untouched.channelNames = {"keep"};
    // Result code 1 for null data and code 2 for a truncated message; in both cases the output
    // object is left exactly as it was.
    EXPECT_EQ(parseVersions(nullptr, 10, &untouched), 1);
    // A truncated message is incomplete.
    EXPECT_EQ(parseVersions(good.constData(), unsigned(good.size() - 3), &untouched), 2);
    EXPECT_EQ(untouched.licenseAgreementId, 77);
    EXPECT_EQ(untouched.channelNames, std::vector<std::string>{"keep"});
}

TEST(VersionReply, ChannelVersionLookup)
{
    const UpdateVersions v = {{"stable", VPair("1", "a")}, {"beta", VPair("2", "b")}};
    // Index 0 maps to "stable" and 1 to "beta"; index 2 names a key absent from v, and indices
    // outside the mapped range, including -1, give an empty pair.
    EXPECT_EQ(UpdateChecker::channelVersion(v, 0), VPair("1", "a"));
    EXPECT_EQ(UpdateChecker::channelVersion(v, 1), VPair("2", "b"));
    EXPECT_EQ(UpdateChecker::channelVersion(v, 2), VPair()); // no "alpha" key
    EXPECT_EQ(UpdateChecker::channelVersion(v, 3), VPair());
    EXPECT_EQ(UpdateChecker::channelVersion(v, -1), VPair());
}

namespace {

// A port on 127.0.0.1 that nobody listens on.
QUrl deadUrl(const QString &path)
{
    // Binding port 0 lets the system pick a free port, which is then released, so a connection to
    // it is refused unless another process takes the port in the meantime.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QString("http://127.0.0.1:%1%2").arg(port).arg(path));
}

QByteArray fetch(const QUrl &url, int stallMs = HTTPDownloader::kStallTimeoutMs,
                 int totalMs = HTTPDownloader::kTotalTimeoutMs)
{
    // The stall and total limits default to the downloader's own constants;
    // GivesUpOnASilentOrDrippingServer passes shorter ones.
    HTTPDownloader *d = new HTTPDownloader(QNetworkRequest(url), stallMs, totalMs);
    QSignalSpy spy(d, SIGNAL(download_available(QByteArray)));
    QSignalSpy destroyed(d, SIGNAL(destroyed()));
    d->start();
    EXPECT_TRUE(spy.wait(10000));
    EXPECT_EQ(spy.count(), 1);
    // The thread object removes itself once its thread has ended.
    EXPECT_TRUE(destroyed.count() == 1 || destroyed.wait(10000));
    return spy.isEmpty() ? QByteArray("<none>") : spy.at(0).at(0).toByteArray();
}

} // namespace

// A 404, a connection closed partway through the body, a body 300000 bytes over kMaxBodySize and a
// refused connection must all give an empty result.
TEST(HTTPDownloaderTest, BodyOnSuccessEmptyOnAnyFailure)
{
    TestHttpServer server;
    server.setFile("/ok", "the body");
    server.setResponse("/missing", TestHttpServer::Response::withStatus(404));
    server.setResponse("/cut", TestHttpServer::Response::closing(QByteArray(1000, 'x'), 10));
    server.setFile("/huge", QByteArray(int(HTTPDownloader::kMaxBodySize) + 300000, 'h'));

    EXPECT_EQ(fetch(QUrl(server.baseUrl() + "ok")), QByteArray("the body"));
    EXPECT_EQ(fetch(QUrl(server.baseUrl() + "missing")), QByteArray());
    EXPECT_EQ(fetch(QUrl(server.baseUrl() + "cut")), QByteArray());
    EXPECT_EQ(fetch(QUrl(server.baseUrl() + "huge")), QByteArray());
    EXPECT_EQ(fetch(deadUrl("/x")), QByteArray());
    // A single request for /ok shows the downloader does not retry a successful fetch.
    EXPECT_EQ(server.requestCount("/ok"), 1);
    // Every request must ask for the identity encoding, so compressed bodies are not requested.
    for (const TestHttpServer::Request &r : server.requests())
        EXPECT_EQ(r.header("Accept-Encoding"), QByteArray("identity"));
}

TEST(HTTPDownloaderTest, EncodedReplyIsRefusedWithoutInflating)
{
    TestHttpServer server;
    // The server declares a gzip-encoded body built from 1 << 30 zero bytes.
    TestHttpServer::Response bomb = TestHttpServer::Response::ok(testnet::gzipOfZeros(qint64(1) << 30));
    bomb.extraHeaders << "Content-Encoding: gzip";
    server.setResponse("/tl3-client-2", bomb);
    const qint64 peakBefore = testnet::peakRssKiB();
    EXPECT_EQ(fetch(QUrl(server.baseUrl() + "tl3-client-2")), QByteArray());
    // Peak resident memory may grow by less than 64 MiB (64 * 1024 KiB), far below the 1 GiB the
    // body would inflate to.
    EXPECT_LT(testnet::peakRssKiB() - peakBefore, 64 * 1024);
    EXPECT_EQ(server.requestCount("/tl3-client-2"), 1);
}

TEST(HTTPDownloaderTest, GivesUpOnASilentOrDrippingServer)
{
    // These two constants pin the defaults that fetch uses when no limits are given.
    EXPECT_EQ(HTTPDownloader::kStallTimeoutMs, 30000);
    EXPECT_EQ(HTTPDownloader::kTotalTimeoutMs, 60000);
    TestHttpServer server;
    TestHttpServer::Response silent = TestHttpServer::Response::ok("never sent");
    // With hold set, the server accepts the request but never answers, so only the stall limit can
    // end the fetch.
    silent.hold = true;
    server.setResponse("/silent", silent);
    TestHttpServer::Response drip = TestHttpServer::Response::ok(QByteArray(100000, 'd'));
    // One byte every 20 ms keeps the stall timer from firing; 100000 bytes would take 2000 s, so
    // only the total limit of 1200 ms ends it.
    drip.dripBytes = 1;
    drip.dripIntervalMs = 20;
    server.setResponse("/drip", drip);
    struct Case {
        const char *path;
        qint64 atLeastMs; // the limit that applies
    };
    // Stall limit 400 ms, total limit 1200 ms.
    for (const Case &c : {Case{"/silent", 400}, Case{"/drip", 1200}}) {
        SCOPED_TRACE(c.path);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(fetch(QUrl(server.baseUrl() + QString(c.path).mid(1)), 400, 1200), QByteArray());
        // The 20 ms slack below allows for timer rounding; the upper bound only guards against a
        // hang.
        EXPECT_GE(clock.elapsed(), c.atLeastMs - 20);
        EXPECT_LT(clock.elapsed(), c.atLeastMs + 3000);
    }
}

TEST(UpdateCheckerTest, QueryEmitsTheDecodedMapOnceAndDeletesItself)
{
    TestHttpServer server;
    server.setFile("/tl3-client-2",
                   protocEncode("licenseAgreementId: 3\n"
                                "channels { name: 'stable' version_number: 5000 version_string: '3.0' }\n"));
    struct Case {
        QUrl url;
        UpdateVersions expected;
    };
    const QList<Case> cases = {
        {QUrl(server.baseUrl() + "tl3-client-2"), {{"stable", VPair("5000", "3.0")}}},
        {deadUrl("/tl3-client-2"), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        // The checker is not deleted by the test because it removes itself after emitting; the
        // destroyed spy checks this.
        UpdateChecker *checker = new UpdateChecker(nullptr, c.url);
        QSignalSpy spy(checker, SIGNAL(update_available(UpdateVersions)));
        QSignalSpy destroyed(checker, SIGNAL(destroyed()));
        checker->check();
        ASSERT_TRUE(spy.wait(10000));
        EXPECT_TRUE(destroyed.count() == 1 || destroyed.wait(5000));
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).value<UpdateVersions>(), c.expected);
    }
    // Only the first case reaches the server, so a count of one also shows a single request per
    // check.
    EXPECT_EQ(server.requestCount("/tl3-client-2"), 1);
}

TEST(UpdateCheckerTest, SilentServerEndsInTheFailureBox)
{
    TestHttpServer server;
    TestHttpServer::Response silent = TestHttpServer::Response::ok("never sent");
    silent.hold = true;
    server.setResponse("/tl3-client-2", silent);
    QWidget mainWindow;
    mainWindow.setObjectName("MainWindow");
    Configuration config;
    // Stall limit 300 ms and total limit 1000 ms, so the silent server is given up on after about
    // 300 ms.
    UpdateChecker *checker = new UpdateChecker(&config, QUrl(server.baseUrl() + "tl3-client-2"), 300, 1000);
    QObject::connect(checker, SIGNAL(update_available(UpdateVersions)), &config,
                     SLOT(on_updateAvailable(UpdateVersions)));
    QString text;
    qint64 shownAfterMs = -1;
    QElapsedTimer clock;
    QTimer closer;
    closer.setInterval(10);
    // Polls every 10 ms for a modal QMessageBox, records its text and how long it took to appear,
    // then presses Abort to dismiss it.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        closer.stop();
        shownAfterMs = clock.elapsed();
        text = box->text();
        box->button(QMessageBox::Abort)->click();
    });
    closer.start();
    QTimer giveUp;
    giveUp.setSingleShot(true);
    // A safety net: after 10 s the event loop exits with 99, so a return value of 0 from exec
    // shows that something else ended the loop.
    QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    giveUp.start(10000);
    clock.start();
    checker->check();
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(text, "Failed to query latest client\nversion from update server.");
    // 280 rather than 300 allows a little timer slack below the 300 ms stall limit.
    EXPECT_GE(shownAfterMs, 280);
    EXPECT_LT(shownAfterMs, 3000);
    // The failed query must leave the configuration not ready.
    EXPECT_FALSE(config.m_Ready);
}

TEST(UpdateCheckerTest, DefaultServerUrlPath)
{
    EXPECT_EQ(UpdateChecker::defaultServerUrl().path(), "/tl3-client-2");
}

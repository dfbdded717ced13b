// The download task against the in-process test server: attempts and the waits between them,
// status codes, sizes, short and encoded replies, the stall time-out, cancellation, the cap at the
// expected size, and continuing a partial file with a Range request.
#include "net/downloadtaskspecification.h"
#include "startup/configuration.h"
#include "testhttpserver.h"
#include "testutil.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Exposes the transfer counters and waits between attempts on the test's own clock: each wait is
// recorded and the next attempt follows at once.
class ProbeDownload : public DownloadTaskSpecification {
public:
    using DownloadTaskSpecification::DownloadTaskSpecification;
    // Tests DownloadTaskSpecification against the in-process TestHttpServer. ProbeDownload exposes
    // the received and total counters and whether a reply is held, and replaces the wait before a
    // retry: it records the wait and starts the next attempt on the next turn of the event loop.
    // makeTask builds a probe for version 42 and "data/file.bin", which with the fixture's base
    // URL gives kPath; it attaches spies for finished, canceled and error and collects messages.
    // Each test sets the server's answers for kPath and checks the messages, the waits, the
    // request headers and the file on disk.
    qint64 received() const { return m_BytesReceived; }
    qint64 total() const { return m_BytesTotal; }
    bool transferring() const { return m_Reply != nullptr; }
    // Each wait asked for, in milliseconds, in order.
    QList<int> m_Waits;

protected:
    void waitBeforeRetry(int waitMs) override
    {
        m_Waits << waitMs;
        // A zero-delay timer runs the next attempt after the current handler returns, not from
        // inside it.
        QTimer::singleShot(0, this, [this] { startNextAttempt(); });
    }
};

// Random content makes a misplaced or repeated piece show up as a mismatch with the body.
QByteArray randomBytes(int n)
{
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

class DownloadTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        // The task appends the version and the remote name to this base, which gives kPath.
        Configuration::s_DownloadBaseUrl = m_Server.baseUrl() + "updater-images/client/";
    }

    // The task for remote "data/file.bin" of version 42.
    ProbeDownload *makeTask(qint64 expectedSize)
    {
        // 0.5 is the task's share of overall progress, which the tests compare against m_Progress.
        m_Task.reset(
            new ProbeDownload(&m_Manager, "data/file.bin", 42, localFile(), expectedSize, nullptr, 0.5));
        m_Finished.reset(new QSignalSpy(m_Task.get(), SIGNAL(finished(TaskSpecification *))));
        m_Canceled.reset(new QSignalSpy(m_Task.get(), SIGNAL(canceled(TaskSpecification *))));
        // error(QString) is a separate signal from message; several tests check that it stays
        // silent.
        m_Errors.reset(new QSignalSpy(m_Task.get(), SIGNAL(error(QString))));
        QObject::connect(m_Task.get(), &TaskSpecification::message,
                         [this](const QString &m) { m_Messages << m; });
        return m_Task.get();
    }
    bool ended() const { return m_Finished->count() + m_Canceled->count() > 0; }
    bool waitEnd()
    {
        return testnet::waitUntil([this] { return ended(); });
    }
    QString localFile() const { return m_Dir.path() + "/file.bin"; }
    QString partialFile() const { return DownloadTaskSpecification::partialFileName(localFile()); }
    // Indexes count every request the server has seen in this test, across all cases.
    QByteArray rangeOf(int request) const { return m_Server.requests().at(request).header("Range"); }

    static constexpr const char *kPath = "/updater-images/client/42/data/file.bin";

    QTemporaryDir m_Dir;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Manager;
    std::unique_ptr<ProbeDownload> m_Task;
    std::unique_ptr<QSignalSpy> m_Finished, m_Canceled, m_Errors;
    QStringList m_Messages;
};

} // namespace

TEST_F(DownloadTaskTest, CompleteDownloadWritesTheFile)
{
    const QByteArray body = randomBytes(70000);
    m_Server.setFile(kPath, body);
    ProbeDownload *t = makeTask(body.size());
    QSignalSpy progress(t, SIGNAL(updateProgress(qreal)));
    // The URL is base + version + remote name.
    EXPECT_EQ(t->downloadUrl().toString(), m_Server.baseUrl() + "updater-images/client/42/data/file.bin");
    t->execute();
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(m_Finished->count(), 1);
    EXPECT_EQ(t->m_TaskState, TASK_FINISHED);
    EXPECT_EQ(testutil::readFile(localFile()), body);
    // A clean download produces exactly these two messages.
    EXPECT_EQ(m_Messages, QStringList({"Downloading data/file.bin", "Downloading data/file.bin finished"}));
    EXPECT_EQ(m_Errors->count(), 0);
    // The task ends at its full share of 0.5.
    EXPECT_DOUBLE_EQ(t->m_Progress, 0.5);
    // Data is moved in pieces of at most 4096 bytes, each followed by a progress report.
    EXPECT_GE(progress.count(), 70000 / 4096);
    for (const QList<QVariant> &p : progress)
        EXPECT_LE(p.at(0).toDouble(), 0.5);
}

TEST_F(DownloadTaskTest, NotFoundFiveTimesThenGivesUpWithoutError)
{
    m_Server.setResponse(kPath, TestHttpServer::Response::withStatus(404));
    // An old file under the target name; a failed download must not leave it there.
    ASSERT_TRUE(testutil::writeFile(localFile(), "old content"));
    ProbeDownload *t = makeTask(100);
    t->execute();
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(m_Canceled->count(), 1);
    EXPECT_EQ(m_Finished->count(), 0);
    EXPECT_EQ(t->m_TaskState, TASK_FAILED);
    // Giving up is reported through canceled and messages, not through error.
    EXPECT_EQ(m_Errors->count(), 0);
    QStringList expected{"Downloading data/file.bin"};
    for (int i = 0; i < 5; ++i)
        expected << "data/file.bin returned 404";
    expected << "Unable to download data/file.bin";
    EXPECT_EQ(m_Messages, expected);
    // Five attempts; the fifth 404 ends the task with no further wait, so four waits are recorded.
    EXPECT_EQ(m_Server.requestCount(kPath), 5);
    EXPECT_FALSE(QFile::exists(localFile()));
    EXPECT_FALSE(QFile::exists(partialFile()));
    // Before the second, third, fourth and fifth attempt, on the test's clock.
    EXPECT_EQ(t->m_Waits, QList<int>({1000, 2000, 4000, 8000}));
}

TEST_F(DownloadTaskTest, NextAttemptWaitsOnATimerThatCancelStops)
{
    const QByteArray body = randomBytes(3000);
    m_Server.setResponses(kPath,
                          {TestHttpServer::Response::withStatus(503), TestHttpServer::Response::ok(body)});
    QList<qint64> arrivals;
    QElapsedTimer clock;
    clock.start();
    // The time since start at which each request arrives.
    QObject::connect(&m_Server, &TestHttpServer::requestReceived, [&] { arrivals << clock.elapsed(); });

    // The product's own timer, with a short wait.
    m_Task.reset(new ProbeDownload(&m_Manager, "data/file.bin", 42, localFile(), body.size(), nullptr, 1.0));
    // The plain class, not the probe, so a real timer waits the 300 ms given as the only entry of
    // the wait list.
    DownloadTaskSpecification plain(&m_Manager, "data/file.bin", 42, localFile(), body.size(), nullptr, 1.0,
                                    {300});
    QSignalSpy done(&plain, SIGNAL(finished(TaskSpecification *)));
    plain.execute();
    ASSERT_TRUE(done.wait(10000));
    ASSERT_EQ(arrivals.size(), 2);
    // The second request comes at least the 300 ms wait after the first.
    EXPECT_GE(arrivals.at(1) - arrivals.at(0), 300);
    EXPECT_EQ(testutil::readFile(localFile()), body);

    // Cancelled while it waits: no further attempt.
    m_Server.setResponse(kPath, TestHttpServer::Response::withStatus(503));
    DownloadTaskSpecification waiting(&m_Manager, "data/file.bin", 42, localFile(), body.size(), nullptr, 1.0,
                                      {200});
    QSignalSpy canceled(&waiting, SIGNAL(canceled(TaskSpecification *)));
    const int before = m_Server.requestCount(kPath);
    waiting.execute();
    // After the first failed request, the task is 50 ms into its 200 ms wait when it is cancelled.
    ASSERT_TRUE(testnet::waitUntil([&] { return m_Server.requestCount(kPath) == before + 1; }));
    testnet::waitUntil([] { return false; }, 50);
    waiting.cancel();
    // canceled is emitted inside cancel().
    EXPECT_EQ(canceled.count(), 1);
    // 400 ms is past the 200 ms timer, so a request here would mean the timer still fired.
    testnet::waitUntil([] { return false; }, 400);
    EXPECT_EQ(m_Server.requestCount(kPath), before + 1);
}

TEST_F(DownloadTaskTest, ShortEndIsAFailedAttemptAndTheRetryCompletes)
{
    const QByteArray body = randomBytes(20000);
    struct Case {
        const char *what;
        qint64 expected;      // size given at construction
        qint64 contentLength; // -1: the body size, -2: no header
        bool namesSizes;      // the reply ends without a network error: the new message
    };
    const QList<Case> cases = {
        {"manifest size, no Content-Length", body.size(), -2, true},
        {"manifest size, with Content-Length", body.size(), -1, false},
        {"no size known, Content-Length", -1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m_Messages.clear();
        // The server sends the first 10000 bytes and closes the connection.
        TestHttpServer::Response cut = TestHttpServer::Response::closing(body, 10000);
        cut.contentLength = c.contentLength;
        m_Server.setResponses(kPath, {cut, TestHttpServer::Response::ok(body)});
        const int before = m_Server.requestCount(kPath);
        ProbeDownload *t = makeTask(c.expected);
        t->execute();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(m_Finished->count(), 1) << m_Messages.join(" | ").toStdString();
        EXPECT_EQ(testutil::readFile(localFile()), body);
        EXPECT_FALSE(QFile::exists(partialFile()));
        // At least two requests: the cut one and the one that completes.
        EXPECT_GE(m_Server.requestCount(kPath) - before, 2);
        if (c.namesSizes) {
            EXPECT_TRUE(m_Messages.contains("Download of data/file.bin ended after 10000 of 20000 bytes"))
                << m_Messages.join(" | ").toStdString();
        }
    }
}

TEST_F(DownloadTaskTest, EncodedReplyFailsWithoutInflating)
{
    // A small body that inflates to 1 GiB if anything unpacks it.
    const QByteArray bomb = testnet::gzipOfZeros(qint64(1) << 30);
    // The compressed body stays under 2 MiB.
    ASSERT_LT(bomb.size(), 2 * 1024 * 1024);
    TestHttpServer::Response r = TestHttpServer::Response::ok(bomb);
    r.extraHeaders << "Content-Encoding: gzip";
    m_Server.setResponse(kPath, r);
    // Once with the inflated size as expected size and once with no size.
    for (qint64 expected : {qint64(1) << 30, qint64(-1)}) {
        SCOPED_TRACE(expected);
        m_Messages.clear();
        const int before = m_Server.totalRequests();
        const qint64 peakBefore = testnet::peakRssKiB();
        ProbeDownload *t = makeTask(expected);
        t->execute();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(t->m_TaskState, TASK_FAILED);
        // One message per attempt, five attempts.
        EXPECT_EQ(m_Messages.count("data/file.bin was sent with a content encoding"), 5);
        // Peak memory rises by less than 64 MiB (64 * 1024 KiB), far below the 1 GiB an unpacked
        // body would need.
        EXPECT_LT(testnet::peakRssKiB() - peakBefore, 64 * 1024);
        EXPECT_FALSE(QFile::exists(localFile()));
        const QList<TestHttpServer::Request> requests = m_Server.requests().mid(before);
        ASSERT_FALSE(requests.isEmpty());
        for (const TestHttpServer::Request &q : requests)
            EXPECT_EQ(q.header("Accept-Encoding"), QByteArray("identity"));
    }
}

TEST_F(DownloadTaskTest, CutTransferContinuesWithARangeRequest)
{
    const QByteArray body = randomBytes(100000);
    struct Case {
        const char *what;
        bool honourRange;
        QByteArray secondStatusRange; // what the second request asks for
        qint64 bytesSent;             // body bytes the server sent in all
    };
    const QList<Case> cases = {
        {"server continues the file", true, "bytes=60000-", 100000},
        {"server ignores Range and sends it all again", false, "bytes=60000-", 160000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The first reply breaks off after 60000 bytes and carries an ETag.
        TestHttpServer::Response cut = TestHttpServer::Response::closing(body, 60000);
        cut.extraHeaders << "ETag: \"v1\"";
        TestHttpServer::Response rest = TestHttpServer::Response::ok(body);
        rest.honourRange = c.honourRange;
        m_Server.setResponses(kPath, {cut, rest});
        const int before = m_Server.totalRequests();
        const qint64 sentBefore = m_Server.bodyBytesSent();
        ProbeDownload *t = makeTask(body.size());
        t->execute();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(m_Finished->count(), 1);
        EXPECT_EQ(testutil::readFile(localFile()), body);
        EXPECT_FALSE(QFile::exists(partialFile()));
        ASSERT_EQ(m_Server.totalRequests() - before, 2);
        // The first request asks for the whole file.
        EXPECT_EQ(rangeOf(before), QByteArray());
        EXPECT_EQ(rangeOf(before + 1), c.secondStatusRange);
        // The data the first reply was sent with must still be the data the server has.
        EXPECT_EQ(m_Server.requests().at(before + 1).header("If-Range"), QByteArray("\"v1\""));
        EXPECT_EQ(m_Server.bodyBytesSent() - sentBefore, c.bytesSent);
        // One wait of 1000 ms, before the second request.
        EXPECT_EQ(t->m_Waits, QList<int>{1000});
    }
}

TEST_F(DownloadTaskTest, PartialFileOfAnEarlierRunIsContinuedOrStartedAfresh)
{
    const QByteArray body = randomBytes(50000);
    struct Case {
        const char *what;
        QByteArray partial;         // left by the earlier run
        TestHttpServer::Response r; // answer to a Range request
        QList<QByteArray> ranges;   // Range header of each request
        qint64 expected;            // size given at construction
    };
    TestHttpServer::Response continues = TestHttpServer::Response::ok(body);
    continues.honourRange = true;
    // A 206 that starts at 29000, not at 30000, does not continue the partial file.
    TestHttpServer::Response wrongPart = TestHttpServer::Response::ok(body.mid(30000));
    wrongPart.status = 206;
    wrongPart.extraHeaders << "Content-Range: bytes 29000-48999/50000";
    // A 206 for a file of 60000 bytes where 50000 are expected.
    TestHttpServer::Response otherLength = TestHttpServer::Response::ok(body.mid(30000));
    otherLength.status = 206;
    otherLength.extraHeaders << "Content-Range: bytes 30000-49999/60000";
    // For partials of 50000 or 60000 bytes the task sends no Range, so this answer delivers the
    // whole body.
    TestHttpServer::Response beyondEnd = TestHttpServer::Response::ok(body);
    beyondEnd.honourRange = true;
    const QList<Case> cases = {
        {"the rest is asked for", body.left(30000), continues, {"bytes=30000-"}, body.size()},
        {"size unknown: the rest is asked for", body.left(30000), continues, {"bytes=30000-"}, -1},
        {"a part that does not continue the file",
         body.left(30000),
         wrongPart,
         {"bytes=30000-", ""},
         body.size()},
        {"a part of a file of another length",
         body.left(30000),
         otherLength,
         {"bytes=30000-", ""},
         body.size()},
        {"size unknown: a part that does not continue the file",
         body.left(30000),
         wrongPart,
         {"bytes=30000-", ""},
         -1},
        {"partial data as long as the file is not trusted",
         QByteArray(50000, 'x'),
         beyondEnd,
         {""},
         body.size()},
        {"longer than the file", QByteArray(60000, 'x'), beyondEnd, {""}, body.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m_Messages.clear();
        ASSERT_TRUE(testutil::writeFile(partialFile(), c.partial));
        // The range answer first; a request without Range gets the whole file.
        TestHttpServer::Response whole = TestHttpServer::Response::ok(body);
        // The first request gets the case's answer, and a retry gets the whole file.
        m_Server.setResponses(kPath, {c.r, whole});
        const int before = m_Server.totalRequests();
        ProbeDownload *t = makeTask(c.expected);
        t->execute();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(m_Finished->count(), 1) << m_Messages.join(" | ").toStdString();
        // The total is 50000 even when no size was given at construction.
        EXPECT_EQ(t->total(), body.size());
        EXPECT_EQ(testutil::readFile(localFile()), body);
        QList<QByteArray> ranges;
        for (int i = before; i < m_Server.totalRequests(); ++i)
            ranges << rangeOf(i);
        // Rejected parts lead to a second request without Range; accepted ones need only one
        // request.
        EXPECT_EQ(ranges, c.ranges);
        // The next case must not find the previous case's file under the final name.
        QFile::remove(localFile());
    }
}

TEST_F(DownloadTaskTest, AttemptsThatCarryTheFileFurtherDoNotUseUpTheCount)
{
    // Every reply is cut after a tenth of the file: only continuing makes progress.
    const QByteArray body = randomBytes(100000);
    for (bool honourRange : {true, false}) {
        SCOPED_TRACE(honourRange);
        m_Messages.clear();
        QFile::remove(partialFile());
        TestHttpServer::Response r = TestHttpServer::Response::ok(body);
        r.honourRange = honourRange;
        // With no Content-Length, each reply ends cleanly after 10000 bytes.
        r.closeAfter = 10000;
        r.contentLength = -2;
        m_Server.setResponse(kPath, r);
        const int before = m_Server.totalRequests();
        ProbeDownload *t = makeTask(body.size());
        t->execute();
        ASSERT_TRUE(waitEnd());
        if (honourRange) {
            EXPECT_EQ(m_Finished->count(), 1);
            EXPECT_EQ(testutil::readFile(localFile()), body);
            // With Range, each attempt adds 10000 bytes: 10 requests for 100000, and the wait
            // stays at 1000 instead of doubling.
            EXPECT_EQ(m_Server.totalRequests() - before, 10);
            EXPECT_EQ(t->m_Waits, QVector<int>(9, 1000).toList());
        } else {
            // Without Range each reply repeats the first 10000 bytes, so after five attempts the
            // task gives up.
            EXPECT_EQ(t->m_TaskState, TASK_FAILED);
            EXPECT_EQ(m_Server.totalRequests() - before, 5);
            EXPECT_EQ(m_Messages.last(), "Unable to download data/file.bin");
        }
    }
}

TEST_F(DownloadTaskTest, EarlyCloseIsRetriedFromTheStart)
{
    const QByteArray body = randomBytes(20000);
    // A cut reply after 5000 bytes, then 503, then the whole body.
    m_Server.setResponses(kPath,
                          {TestHttpServer::Response::closing(body, 5000),
                           TestHttpServer::Response::withStatus(503), TestHttpServer::Response::ok(body)});
    ProbeDownload *t = makeTask(body.size());
    t->execute();
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(m_Finished->count(), 1);
    EXPECT_EQ(m_Server.requestCount(kPath), 3);
    EXPECT_EQ(testutil::readFile(localFile()), body);
    EXPECT_TRUE(m_Messages.contains("data/file.bin returned 503"));
    // Start, the closed connection, the status, the end.
    EXPECT_EQ(m_Messages.size(), 4);
}

TEST_F(DownloadTaskTest, TotalSizeComesFromTheManifestWhenGiven)
{
    struct Case {
        const char *what;
        qint64 expected;       // size given at construction
        qint64 announced;      // Content-Length sent (-2: none)
        quint64 reportedTotal; // total in the statistics
    };
    const QList<Case> cases = {
        {"manifest size stays against a larger announced length", 5000, 9000, 5000},
        {"manifest size stays against a smaller announced length", 5000, 3000, 5000},
        {"size learned from the transfer", -1, 9000, 9000},
        {"no size at all", -1, -2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer::Response r;
        r.body = randomBytes(2000);
        r.contentLength = c.announced;
        // 300 bytes, then the server stalls.
        r.stallAfter = 300;
        // The network layer reports sizes at most every 150 ms, so the data comes in slowly.
        r.dripBytes = 50;
        r.dripIntervalMs = 60;
        m_Server.setResponse(kPath, r);
        QFile::remove(partialFile()); // the cancelled case before kept its data for a later run
        ProbeDownload *t = makeTask(c.expected);
        t->execute();
        // The total is learned only when no size was given and a length was announced.
        const bool learns = c.expected == -1 && c.announced > 0;
        ASSERT_TRUE(testnet::waitUntil(
            [&] { return t->received() == 300 && (!learns || t->total() == c.announced); }));
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        t->getDownloadProgress(&done, &total, &speed, &downloading);
        EXPECT_EQ(done, 300u);
        EXPECT_EQ(total, c.reportedTotal);
        // The first poll counts all 300 bytes.
        EXPECT_EQ(speed, 300u);
        EXPECT_TRUE(downloading);
        if (c.reportedTotal == 0)
            EXPECT_DOUBLE_EQ(t->m_Progress, 0.0);
        else
            EXPECT_DOUBLE_EQ(t->m_Progress, 0.5 * 300 / qreal(c.reportedTotal));
        t->getDownloadProgress(&done, &total, &speed, &downloading);
        EXPECT_EQ(speed, 0u) << "speed counts bytes since the previous poll";
        t->cancel();
    }
}

TEST_F(DownloadTaskTest, StallIsRestartedFromByteZeroAfterSixteenPolls)
{
    const QByteArray body = randomBytes(30000);
    m_Server.setResponses(
        kPath, {TestHttpServer::Response::stalling(body, 10000), TestHttpServer::Response::ok(body)});
    ProbeDownload *t = makeTask(body.size());
    t->execute();
    // The server has sent 10000 bytes and then stopped.
    ASSERT_TRUE(testnet::waitUntil([t] { return t->received() == 10000; }));
    quint64 done, total, speed;
    bool downloading;
    // Fifteen polls without new data still report a running transfer and send no new request.
    for (int poll = 1; poll <= 15; ++poll) {
        done = total = speed = 0;
        downloading = false;
        t->getDownloadProgress(&done, &total, &speed, &downloading);
        ASSERT_TRUE(downloading) << poll;
    }
    EXPECT_EQ(m_Server.requestCount(kPath), 1);
    EXPECT_FALSE(m_Messages.contains("file data/file.bin timed out"));
    downloading = false;
    // The sixteenth poll reports the stall, logs the time-out and drops the received count to 0.
    t->getDownloadProgress(&done, &total, &speed, &downloading);
    EXPECT_FALSE(downloading);
    EXPECT_TRUE(m_Messages.contains("file data/file.bin timed out"));
    EXPECT_EQ(t->received(), 0);
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(m_Finished->count(), 1);
    // The second request gets the whole body from byte zero.
    EXPECT_EQ(m_Server.requestCount(kPath), 2);
    EXPECT_EQ(testutil::readFile(localFile()), body);
}

TEST_F(DownloadTaskTest, MoreDataThanExpectedFailsEveryAttempt)
{
    struct Case {
        const char *what;
        qint64 expected;
        qint64 unknownLimit;
        qint64 announced;
    };
    const QList<Case> cases = {
        {"server announces and sends more than the manifest size", 1000,
         DownloadTaskSpecification::kUnknownSizeLimit, -1},
        {"endless body without a length", 1000, DownloadTaskSpecification::kUnknownSizeLimit, -2},
        {"unknown size beyond the fixed limit", -1, 6000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m_Messages.clear();
        TestHttpServer::Response r;
        r.body = randomBytes(20000);
        r.contentLength = c.announced;
        m_Server.setResponse(kPath, r);
        const int before = m_Server.requestCount(kPath);
        ProbeDownload *t = makeTask(c.expected);
        // The first two cases keep the default limit.
        t->setUnknownSizeLimit(c.unknownLimit);
        t->execute();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(t->m_TaskState, TASK_FAILED);
        // One message per attempt, five attempts.
        EXPECT_EQ(m_Messages.count("Server sent more data than expected for data/file.bin"), 5);
        EXPECT_EQ(m_Messages.last(), "Unable to download data/file.bin");
        // Five attempts by the task; the network layer itself may resend a request once when the
        // server closes a connection early, so the server can see one more.
        EXPECT_GE(m_Server.requestCount(kPath) - before, 5);
        EXPECT_LE(m_Server.requestCount(kPath) - before, 6);
        EXPECT_FALSE(QFile::exists(localFile()));
    }
    // Exactly the expected size is fine.
    m_Server.setFile(kPath, QByteArray(1000, 'k'));
    makeTask(1000)->execute();
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(m_Finished->count(), 1);
}

TEST_F(DownloadTaskTest, CancelAndSiblingAbortStopTheTransfer)
{
    // Each reply sends 1000 of 5000 bytes and then stalls.
    m_Server.setResponse(kPath, TestHttpServer::Response::stalling(randomBytes(5000), 1000));

    // Not running: only the flag.
    ProbeDownload *idle = makeTask(5000);
    // A task that never ran only sets the flag and emits nothing.
    idle->cancel();
    EXPECT_TRUE(idle->m_CancelRequested);
    EXPECT_EQ(idle->m_TaskState, TASK_IDLE);
    EXPECT_FALSE(ended());

    struct Case {
        const char *what;
        bool sibling;
        int state;
        QStringList messages;
    };
    const QList<Case> cases = {
        {"cancel", false, TASK_CANCELED, {"Downloading data/file.bin"}},
        {"sibling failed",
         true,
         TASK_FAILED,
         {"Downloading data/file.bin", "Abort downloading data/file.bin"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m_Messages.clear();
        ProbeDownload *t = makeTask(5000);
        t->execute();
        ASSERT_TRUE(testnet::waitUntil([t] { return t->received() == 1000; }));
        // Until it is complete the data never stands under the file's own name.
        EXPECT_FALSE(QFile::exists(localFile()));
        if (c.sibling) {
            // A second task, used only as a sender other than t.
            ProbeDownload other(&m_Manager, "x", 1, m_Dir.path() + "/x", -1, nullptr, 1.0);
            // The task itself as the failed sibling is ignored.
            ASSERT_TRUE(QMetaObject::invokeMethod(t, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, t)));
            EXPECT_FALSE(ended());
            ASSERT_TRUE(
                QMetaObject::invokeMethod(t, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, &other)));
        } else {
            t->cancel();
        }
        // One canceled signal in both cases; cancelling gives TASK_CANCELED, and a failed sibling
        // gives TASK_FAILED.
        EXPECT_EQ(m_Canceled->count(), 1);
        EXPECT_EQ(t->m_TaskState, c.state);
        EXPECT_FALSE(t->transferring());
        EXPECT_FALSE(QFile::exists(localFile()));
        // Kept for a later run of the session to continue.
        EXPECT_EQ(QFileInfo(partialFile()).size(), 1000);
        // Removed so the next case starts without a partial file.
        QFile::remove(partialFile());
        EXPECT_EQ(m_Messages, c.messages);
        EXPECT_EQ(m_Errors->count(), 0);
    }
}

TEST_F(DownloadTaskTest, UnwritableTargetFailsAtOnce)
{
    m_Server.setFile(kPath, "x");
    m_Task.reset(
        new ProbeDownload(&m_Manager, "data/file.bin", 42, m_Dir.path() + "/no/such/dir/f", 1, nullptr, 1.0));
    QSignalSpy errors(m_Task.get(), SIGNAL(error(QString)));
    QSignalSpy canceled(m_Task.get(), SIGNAL(canceled(TaskSpecification *)));
    m_Task->execute();
    // The error comes inside execute(), before any request.
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(),
              QString("Unable to create file %1 for saving").arg(m_Dir.path() + "/no/such/dir/f"));
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(m_Task->m_TaskState, TASK_FAILED);
    // No request reaches the server.
    EXPECT_EQ(m_Server.totalRequests(), 0);
}

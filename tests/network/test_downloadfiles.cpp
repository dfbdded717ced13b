// The file download list: parallel streams, directories, planned totals, and the digest check that
// keeps a mismatching file from going any further.
#include "net/downloadfilelisttaskspecification.h"
#include "net/downloadtaskspecification.h"
#include "startup/configuration.h"
#include "testhttpserver.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Tests the task that downloads a list of files into the session directory. Version 7 and the
// entry folder "files" give server paths /7/files/<name>. addFile serves a body and appends a list
// entry with the body's SHA-512 and size, so a body changed afterwards no longer matches. start()
// builds the task over m_Lists with a 0.4 progress share and no waits between attempts, attaches
// spies for finished and canceled, collects messages and executes. waitEnd() waits for either
// signal. The tests cover the stream limit, start order, directory creation, planned totals,
// failures that abort siblings, progress shares and continuing a partial file.
QString sha512(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());
}

class DownloadFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Session.isValid());
        // The base URL is static, so each test points it at its own server.
        Configuration::s_DownloadBaseUrl = m_Server.baseUrl();
        m_Config.m_TempDir = m_Session.path();
        m_Config.m_Version = 7;
        // The default number of parallel transfers; several tests lower it.
        m_Config.m_Streams = 6;
    }

    // Serves the body for the entry and appends the entry (with the body's digest and size).
    void addFile(const QString &name, const QByteArray &body, bool hold = false)
    {
        TestHttpServer::Response r = TestHttpServer::Response::ok(body);
        r.hold = hold;
        m_Server.setResponse(path(name), r);
        // The digest and size are taken from this body; a later setFile or setResponse changes
        // only what the server sends.
        m_Lists.downloads.append(DownloadEntry{"files", name, sha512(body), quint64(body.size())});
    }
    static QString path(const QString &name) { return "/7/files/" + name; }

    void start()
    {
        // No waits between attempts here; the waits themselves are the download task's tests.
        m_Task.reset(
            new DownloadFileListTaskSpecification(&m_Lists, &m_Manager, &m_Config, nullptr, 0.4, {0}));
        m_Finished.reset(new QSignalSpy(m_Task.get(), SIGNAL(finished(TaskSpecification *))));
        m_Canceled.reset(new QSignalSpy(m_Task.get(), SIGNAL(canceled(TaskSpecification *))));
        // Messages are kept in order, so tests can read the order in which files were started.
        QObject::connect(m_Task.get(), &TaskSpecification::message,
                         [this](const QString &m) { m_Messages << m; });
        m_Task->execute();
    }
    bool waitEnd()
    {
        // The list has ended when either signal has been emitted once.
        return testnet::waitUntil([this] { return m_Finished->count() + m_Canceled->count() > 0; });
    }

    QTemporaryDir m_Session;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Manager;
    Configuration m_Config;
    DownloadReplaceLists m_Lists;
    std::unique_ptr<DownloadFileListTaskSpecification> m_Task;
    std::unique_ptr<QSignalSpy> m_Finished, m_Canceled;
    QStringList m_Messages;
};

} // namespace

TEST_F(DownloadFilesTest, StreamsLimitTheTransfersAndListOrderIsKept)
{
    // Two rounds on one fixture; files, messages and the request baseline are reset at the start
    // of each round.
    for (int streams : {6, 2}) {
        SCOPED_TRACE(streams);
        DownloadFilesTest::TearDown();
        m_Lists.downloads.clear();
        m_Messages.clear();
        const int before = m_Server.totalRequests();
        m_Config.m_Streams = streams;
        QStringList expectedOrder;
        for (int i = 0; i < 10; ++i) {
            // Names carry the stream count, so the second round's files do not collide with the
            // first round's on the server or on disk.
            const QString name = QString("s%1/f%2.bin").arg(streams).arg(i);
            // Sizes are 1000 to 1009 bytes, and each reply is held open until releaseAll.
            addFile(name, QByteArray(1000 + i, char('a' + i)), true);
            expectedOrder << path(name);
        }
        start();
        // Exactly `streams` held replies shows that this many transfers started.
        ASSERT_TRUE(testnet::waitUntil([&] { return m_Server.heldCount() == streams; }));
        // Nothing more starts while these are busy.
        testnet::waitUntil([] { return false; }, 300);
        EXPECT_EQ(m_Server.totalRequests() - before, streams);
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        m_Task->getDownloadProgress(&done, &total, &speed, &downloading);
        EXPECT_TRUE(downloading);
        // 1000 + 1001 + ... + 1009 = 10 * 1000 + (0 + 1 + ... + 9) = 10045, the sum over the whole
        // list even though only some files are running.
        EXPECT_EQ(total, quint64(10 * 1000 + 45)); // the planned total from the first poll on
        m_Server.releaseAll();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(m_Finished->count(), 1);
        // Started in list order (the server may see simultaneous requests in any order).
        QStringList started;
        for (const QString &m : m_Messages)
            if (m.startsWith("Downloading files/") && !m.endsWith(" finished"))
                started << "/7/" + m.mid(12);
        EXPECT_EQ(started.join(" ").toStdString(), expectedOrder.join(" ").toStdString());
        // Simultaneous requests can reach the server in any order, so the first `streams` are
        // sorted; single-digit names sort in list order.
        QStringList firstRequests = m_Server.requestLog().mid(before, streams);
        firstRequests.sort();
        EXPECT_EQ(firstRequests.join(" ").toStdString(),
                  expectedOrder.mid(0, streams).join(" ").toStdString());
        for (const DownloadEntry &e : m_Lists.downloads)
            EXPECT_EQ(testutil::readFile(m_Session.path() + "/" + e.name).size(), int(e.size));
        // The list ends at its full share of 0.4.
        EXPECT_DOUBLE_EQ(m_Task->m_Progress, 0.4);
        // The list's own message comes before any per-file message.
        EXPECT_EQ(m_Messages.first(), "Downloading files");
    }
}

TEST_F(DownloadFilesTest, DirectoriesExistBeforeTheFirstTransfer)
{
    addFile("a/b/c.so", "c");
    addFile("a/b/d.so", "d");
    addFile("top.bin", "t");
    bool dirsReady = false;
    // At the first request, the nested directory of a/b/c.so must already exist.
    QObject::connect(&m_Server, &TestHttpServer::requestReceived, [&] {
        if (m_Server.totalRequests() == 1)
            dirsReady = QDir(m_Session.path() + "/a/b").exists();
    });
    start();
    ASSERT_TRUE(waitEnd());
    EXPECT_EQ(m_Finished->count(), 1);
    EXPECT_TRUE(dirsReady);
    EXPECT_EQ(testutil::readFile(m_Session.path() + "/a/b/d.so"), QByteArray("d"));

    // A file in the way of a directory: the list fails before any transfer.
    m_Lists.downloads.clear();
    // A plain file named "blocked" sits where the directory for blocked/x.bin must be made.
    ASSERT_TRUE(testutil::writeFile(m_Session.path() + "/blocked", "file"));
    addFile("blocked/x.bin", "x");
    const int before = m_Server.totalRequests();
    m_Messages.clear();
    start();
    // The failure is reported inside execute(), so the spy is read without waiting.
    EXPECT_EQ(m_Canceled->count(), 1);
    EXPECT_EQ(m_Task->m_TaskState, TASK_FAILED);
    EXPECT_EQ(
        m_Messages,
        QStringList{QString("Could not create dir %1/blocked").arg(QDir(m_Session.path()).canonicalPath())});
    // Waiting 100 ms confirms that no transfer starts late.
    testnet::waitUntil([] { return false; }, 100);
    EXPECT_EQ(m_Server.totalRequests(), before);
}

TEST_F(DownloadFilesTest, PlannedTotalStandsAgainstAnnouncedLengths)
{
    addFile("one.bin", QByteArray(4000, '1'));
    // one.bin sends 1000 of its 4000 bytes and then stalls, and it announces a Content-Length of
    // 9999.
    TestHttpServer::Response r = TestHttpServer::Response::stalling(QByteArray(4000, '1'), 1000);
    r.contentLength = 9999;
    m_Server.setResponse(path("one.bin"), r);
    // two.bin is held; one held reply and two requests mean both files are running.
    addFile("two.bin", QByteArray(3000, '2'), true);
    start();
    ASSERT_TRUE(
        testnet::waitUntil([&] { return m_Server.heldCount() == 1 && m_Server.totalRequests() == 2; }));
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    ASSERT_TRUE(testnet::waitUntil([&] {
        done = total = speed = 0;
        m_Task->getDownloadProgress(&done, &total, &speed, &downloading);
        return done == 1000;
    }));
    // 4000 + 3000 = 7000 from the list sizes, not 9999 + 3000 from the announced length.
    EXPECT_EQ(total, 7000u);
    m_Task->cancel();
    ASSERT_TRUE(waitEnd());
    // The first cancelled file aborts its running sibling, which counts as a failure below the list.
    EXPECT_EQ(m_Canceled->count(), 1);
    // The final state depends on which file's end is handled first, so only "not finished" is
    // checked.
    EXPECT_NE(m_Task->m_TaskState, TASK_FINISHED);
}

TEST_F(DownloadFilesTest, FailuresFailTheListAndAbortTheOtherTransfers)
{
    struct Case {
        const char *what;
        bool badDigest; // else: the server answers 404
        QString expectedMessage;
    };
    const QList<Case> cases = {
        {"digest differs from the product ini", true, "Signature check failed for %1/bad.bin"},
        {"file cannot be downloaded", false, "Unable to download files/bad.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m_Lists.downloads.clear();
        m_Messages.clear();
        // With two streams, bad.bin and slow.bin run together while never.bin waits for a free
        // stream.
        m_Config.m_Streams = 2;
        addFile("bad.bin", "the real content");
        if (c.badDigest) {
            // The list holds the digest of "the real content", so this body fails the check.
            m_Server.setFile(path("bad.bin"), "tampered content");
        } else {
            m_Server.setResponse(path("bad.bin"), TestHttpServer::Response::withStatus(404));
        }
        addFile("slow.bin", QByteArray(5000, 's'));
        // slow.bin stalls after 10 bytes, so it is still running when bad.bin fails.
        m_Server.setResponse(path("slow.bin"), TestHttpServer::Response::stalling(QByteArray(5000, 's'), 10));
        addFile("never.bin", "n");
        // The server is shared by both cases, so only requests after this count are checked.
        const int neverBefore = m_Server.requestCount(path("never.bin"));
        start();
        ASSERT_TRUE(waitEnd());
        EXPECT_EQ(m_Canceled->count(), 1);
        EXPECT_EQ(m_Task->m_TaskState, TASK_FAILED);
        EXPECT_TRUE(m_Messages.contains(QString(c.expectedMessage).arg(m_Session.path())))
            << m_Messages.join(" | ").toStdString();
        EXPECT_TRUE(m_Messages.contains("Abort downloading files/slow.bin"));
        // The aborted sibling leaves no file under its final name.
        EXPECT_FALSE(QFile::exists(m_Session.path() + "/slow.bin"));
        // A file that does not match is not left for a later step or run to take.
        EXPECT_FALSE(QFile::exists(m_Session.path() + "/bad.bin"));
        // A failure before never.bin gets a stream means never.bin is never requested.
        EXPECT_EQ(m_Server.requestCount(path("never.bin")), neverBefore);
    }
}

TEST_F(DownloadFilesTest, EmptyListFinishesAtOnce)
{
    // An empty list finishes inside execute(), which is why nothing is awaited.
    start();
    EXPECT_EQ(m_Finished->count(), 1);
    EXPECT_EQ(m_Messages, QStringList{"No downloads needed"});
    EXPECT_EQ(m_Server.totalRequests(), 0);
}

TEST_F(DownloadFilesTest, EachFileIsAnEqualShareDownloadThenCheck)
{
    // One stream runs the files one after another, so the progress steps come in a fixed order.
    m_Config.m_Streams = 1;
    addFile("first.bin", QByteArray(20000, 'f'));
    addFile("second.bin", QByteArray(30000, 's'));
    // The whole range 0 to 1.0 is the list's share; no wait list is passed here.
    m_Task.reset(new DownloadFileListTaskSpecification(&m_Lists, &m_Manager, &m_Config, nullptr, 1.0));
    QList<qreal> steps;
    QObject::connect(m_Task.get(), &TaskSpecification::updateProgress, [&](qreal p) { steps << p; });
    m_Finished.reset(new QSignalSpy(m_Task.get(), SIGNAL(finished(TaskSpecification *))));
    m_Canceled.reset(new QSignalSpy(m_Task.get(), SIGNAL(canceled(TaskSpecification *))));
    m_Task->execute();
    ASSERT_TRUE(waitEnd());
    ASSERT_EQ(m_Finished->count(), 1);
    // Steps are sums of fractions, so each is matched within 1e-9.
    const auto reached = [&](qreal v) {
        return std::any_of(steps.begin(), steps.end(), [v](qreal p) { return qAbs(p - v) < 1e-9; });
    };
    // Half the list per file: 0.8 of that share after its download, the rest after its check.
    EXPECT_TRUE(reached(0.4));
    // First file: 0.5 * 0.8 = 0.4 after its download and 0.5 after its check; second: 0.5 + 0.4 =
    // 0.9, then 1.0.
    EXPECT_TRUE(reached(0.5));
    EXPECT_TRUE(reached(0.9));
    EXPECT_DOUBLE_EQ(steps.last(), 1.0);
    // No step goes past the share.
    for (qreal p : steps)
        EXPECT_LE(p, 1.0 + 1e-9);
}

TEST_F(DownloadFilesTest, ContinuedSessionAsksForTheRestAndStillChecksTheWholeFile)
{
    // The two halves differ, so 40000 bytes of 'x' cannot pass for the start of the file.
    const QByteArray body = QByteArray(40000, 'b') + QByteArray(40000, 'e');
    struct Case {
        const char *what;
        QByteArray partial; // left in the session directory by an earlier run
        bool finishes;
    };
    const QList<Case> cases = {
        {"the first half of the file", body.left(40000), true},
        {"data that is not the start of the file", QByteArray(40000, 'x'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        m_Lists.downloads.clear();
        addFile("big.bin", body);
        TestHttpServer::Response r = TestHttpServer::Response::ok(body);
        // With honourRange the server answers a Range request with only the rest.
        r.honourRange = true;
        m_Server.setResponse(path("big.bin"), r);
        const QString local = m_Session.path() + "/big.bin";
        // The partial file lies under the name the task uses, as an earlier run would have left
        // it.
        ASSERT_TRUE(testutil::writeFile(DownloadTaskSpecification::partialFileName(local), c.partial));
        const int before = m_Server.totalRequests();
        start();
        ASSERT_TRUE(waitEnd());
        ASSERT_EQ(m_Server.totalRequests() - before, 1);
        // In both cases the task asks from byte 40000, the length of the partial, without checking
        // its contents first.
        EXPECT_EQ(m_Server.requests().at(before).header("Range"), QByteArray("bytes=40000-"));
        // In the second case the joined file is 40000 'x' and 40000 'e', which fails the digest,
        // so the list does not finish and the file is removed.
        EXPECT_EQ(m_Finished->count(), c.finishes ? 1 : 0);
        EXPECT_EQ(QFile::exists(local), c.finishes);
        if (c.finishes) {
            EXPECT_EQ(testutil::readFile(local), body);
        }
        // The partial file is gone whether the joined file passed or not.
        EXPECT_FALSE(QFile::exists(DownloadTaskSpecification::partialFileName(local)));
    }
}

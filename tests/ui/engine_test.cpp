// The update engine: continuing or cleaning away a session (and never touching a directory that
// is not a session of ours), the run's outcome, clean-up, the banner cache and the banner picture.
#include "qtprint.h"
#include "session/updateinidata.h"
#include "testutil.h"
#include "uitesthelpers.h"

#include <QFileInfo>
#include <QNetworkDatagram>
#include <QSettings>
#include <QSignalSpy>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Collects the first argument of each recorded signal as text, in the order the signals came.
QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts << args.at(0).toString();
    return texts;
}

void writeRecord(int version, const QString &dir)
{
    // Writes the local record with the given version and session directory. The install directory
    // and client type are fixed, so a continued session reads "/opt/tl3" back as its install
    // directory.
    UpdateIniData::modify(version, dir, QStringLiteral("/opt/tl3"), QStringLiteral("update_linux_amd64"));
}

QString recordedDir()
{
    // Reads the directory stored under current/dir in the local record.
    return QSettings(UpdateIniData::localIniPath(), QSettings::IniFormat).value("current/dir").toString();
}

// Members are destroyed in reverse order. The engine therefore goes before the configuration it
// points to and before m_Places.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 5100 is the running version: a record of 5000 is another version's session, and a record
        // of 5100 is this version's.
        m_Config.m_Version = 5100;
        m_Config.m_ClientType = QStringLiteral("update_linux_amd64");
        // The engine keeps the configuration's address. Changes made to m_Config after this line,
        // as in the first test, are seen when initialize() runs.
        m_Engine.reset(new TestEngine(&m_Config));
        // No banner server on the default port is ever asked by these tests.
        m_Engine->m_BannerPort = 1;
    }

    ScopedTempPlaces m_Places;
    Configuration m_Config;
    std::unique_ptr<TestEngine> m_Engine;
};

} // namespace

TEST_F(EngineTest, ContinuesTheRecordedSessionOfTheSameVersion)
{
    // A record naming this version's directory keeps it as it is. The engine reports the find,
    // takes the temporary and install directories from the record, and leaves the files already
    // there in place.
    const QString dir = m_Places.makeSessionDir(3);
    ASSERT_TRUE(testutil::writeFile(dir + "/already_downloaded", "x"));
    writeRecord(5000, dir);
    m_Config.m_Version = 5000;
    QSignalSpy messages(m_Engine.get(), &UpdateEngine::message);

    ASSERT_TRUE(m_Engine->initialize());
    EXPECT_EQ(m_Engine->state(), UpdateEngine::POST_INIT);
    EXPECT_TRUE(m_Engine->isSessionActive());
    EXPECT_EQ(messagesOf(messages), QStringList{"Previous update session for v. 5000 found"});
    EXPECT_EQ(m_Config.m_TempDir, dir);
    EXPECT_EQ(m_Config.m_InstallDir, "/opt/tl3");
    EXPECT_TRUE(QFileInfo::exists(dir + "/already_downloaded"));
}

TEST_F(EngineTest, CleansAwayTheSessionOfAnotherVersion)
{
    const QString dir = m_Places.makeSessionDir(3);
    ASSERT_TRUE(QDir().mkpath(dir + "/sub/deeper"));
    ASSERT_TRUE(testutil::writeFile(dir + "/sub/deeper/file", "x"));
    ASSERT_TRUE(testutil::writeFile(dir + "/.hidden", "x"));
    writeRecord(5000, dir);
    // The whole file goes, other groups included, before the new record is written.
    QSettings(UpdateIniData::localIniPath(), QSettings::IniFormat).setValue("update/streams", 3);
    QSignalSpy messages(m_Engine.get(), &UpdateEngine::message);

    // Another version's session directory is removed with everything in it, nested and hidden
    // files included. A new directory is made and recorded under version 5100.
    ASSERT_TRUE(m_Engine->initialize());
    EXPECT_EQ(messagesOf(messages),
              (QStringList{"Cleanup previous session (v. 5000, " + dir + ") files...", "Ok"}));
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_NE(m_Config.m_TempDir, dir);
    EXPECT_TRUE(QFileInfo(m_Config.m_TempDir).isDir());
    EXPECT_EQ(m_Config.m_InstallDir, m_Places.m_App);
    QSettings ini(UpdateIniData::localIniPath(), QSettings::IniFormat);
    EXPECT_EQ(ini.value("current/version").toInt(), 5100);
    EXPECT_EQ(ini.value("current/dir").toString(), m_Config.m_TempDir);
    EXPECT_FALSE(ini.contains("update/streams"));
}

TEST_F(EngineTest, RecordedDirectoriesThatAreNotOurSessionsAreNeverRemoved)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString outside = elsewhere.path() + "/talvenor_temp_1"; // right name, wrong place
    ASSERT_TRUE(QDir().mkpath(outside));
    const QString precious = m_Places.m_Temp + "/precious";
    ASSERT_TRUE(QDir().mkpath(precious));
    const QString linkTarget = m_Places.m_Temp + "/linked_target";
    ASSERT_TRUE(QDir().mkpath(linkTarget));
    const QString link = m_Places.m_Temp + "/talvenor_temp_7";
    // A link whose name looks like a session directory, pointing at a real directory.
    ASSERT_EQ(::symlink(linkTarget.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    const QString plainFile = m_Places.m_Temp + "/talvenor_temp_8";
    ASSERT_TRUE(testutil::writeFile(plainFile, "not a directory"));

    struct Case {
        const char *name;
        QString recorded;
        QString canary; // a file that must survive
    };
    // Each recorded path is something that is not a session directory the engine made. It must
    // survive both the clean-up path and the continue path.
    const Case cases[] = {
        {"outside the temporary directory", outside, outside + "/keep"},
        {"a directory of another name", precious, precious + "/keep"},
        {"a link to a directory", link, linkTarget + "/keep"},
        {"a plain file", plainFile, plainFile},
        {"the root directory", "/", "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For the plain file and the root directory the canary is the recorded path itself, so
        // nothing is written.
        if (c.canary != c.recorded) {
            ASSERT_TRUE(testutil::writeFile(c.canary, "keep"));
        }
        for (int recordedVersion : {5000, 5100}) { // cleaned away, or continued
            SCOPED_TRACE(recordedVersion);
            writeRecord(recordedVersion, c.recorded);
            // A fresh engine per pass, sharing m_Config, so every initialize() starts from the
            // record just written.
            TestEngine engine(&m_Config);
            QSignalSpy messages(&engine, &UpdateEngine::message);
            ASSERT_TRUE(engine.initialize());
            EXPECT_TRUE(QFileInfo::exists(c.canary));
            EXPECT_TRUE(QFileInfo::exists(c.recorded));
            // Neither "Ok", the end of a clean-up, nor the continue message may appear: the
            // recorded path is simply left alone.
            EXPECT_FALSE(messagesOf(messages).contains("Ok"));
            EXPECT_FALSE(messagesOf(messages).contains("Previous update session for v. 5100 found"));
            // A fresh session of ours took its place in the record.
            EXPECT_NE(m_Config.m_TempDir, c.recorded);
            EXPECT_TRUE(UpdateEngine::isOwnSessionDir(m_Config.m_TempDir, m_Places.m_Temp, true));
            EXPECT_EQ(recordedDir(), m_Config.m_TempDir);
        }
    }
}

TEST_F(EngineTest, SessionIsContinuedOnlyInAPrivateDirectory)
{
    // A world-writable session directory of the same version is not continued, and the file
    // planted in it stays.
    const QString shared = m_Places.makeSessionDir(4, 0777);
    ASSERT_TRUE(testutil::writeFile(shared + "/planted", "x"));
    writeRecord(5100, shared);
    ASSERT_TRUE(m_Engine->initialize());
    EXPECT_NE(m_Config.m_TempDir, shared);
    EXPECT_TRUE(QFileInfo::exists(shared + "/planted"));

    if (::geteuid() != 0)
        return; // a directory of another user needs root to make
    const QString foreign = m_Places.makeSessionDir(5);
    // Hands the directory to uid 65534, which only works as root. isOwnSessionDir must then reject
    // it, while a directory the test just made passes.
    ASSERT_EQ(::chown(foreign.toLocal8Bit().constData(), 65534, 65534), 0);
    EXPECT_FALSE(UpdateEngine::isOwnSessionDir(foreign, m_Places.m_Temp, false));
    EXPECT_TRUE(UpdateEngine::isOwnSessionDir(m_Places.makeSessionDir(6), m_Places.m_Temp, true));
}

TEST_F(EngineTest, RunOutcomes)
{
    struct Case {
        const char *name;
        std::function<void(TestEngine &)> end;
        bool finished;
        bool userAbortMessage;
    };
    // Each case ends the run in one way. Cancelled and failed runs both emit updateCanceled and
    // end in CANCELED, and only the failure emits an error.
    const Case cases[] = {
        {"finished", [](TestEngine &e) { e.m_Task->finish(); }, true, false},
        {"cancelled by the user", [](TestEngine &e) { e.cancelUpdate(); }, false, true},
        {"failed", [](TestEngine &e) { e.m_Task->fail(); }, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a record. A failed or cancelled case leaves one behind, as
        // checked below.
        QFile::remove(UpdateIniData::localIniPath());
        TestEngine engine(&m_Config);
        QSignalSpy messages(&engine, &UpdateEngine::message);
        QSignalSpy errors(&engine, &UpdateEngine::error);
        QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
        QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
        QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);

        engine.cancelUpdate(); // POST_INIT or before: nothing to cancel
        ASSERT_TRUE(engine.initialize());
        // At POST_INIT a cancel is ignored as well: the state stays, and the task created next
        // sees no cancel call.
        engine.cancelUpdate();
        EXPECT_EQ(engine.state(), UpdateEngine::POST_INIT);
        ASSERT_TRUE(engine.startUpdate());
        ASSERT_TRUE(engine.m_Task);
        EXPECT_EQ(engine.m_Task->m_CancelCalls, 0);
        EXPECT_EQ(engine.state(), UpdateEngine::RUNNING);
        const QString sessionDir = m_Config.m_TempDir;

        c.end(engine);
        // Waits for whichever end signal the case produces before checking the counts.
        ASSERT_TRUE(testnet::waitUntil([&]() { return finished.size() + canceled.size() > 0; }, 5000));
        EXPECT_EQ(finished.size(), c.finished ? 1 : 0);
        EXPECT_EQ(canceled.size(), c.finished ? 0 : 1);
        EXPECT_EQ(engine.state(), c.finished ? UpdateEngine::FINISHED : UpdateEngine::CANCELED);
        EXPECT_FALSE(engine.isSessionActive());
        EXPECT_EQ(messagesOf(messages).contains("User aborted update"), c.userAbortMessage);
        EXPECT_EQ(messagesOf(messages).contains("Update successfully finished"), c.finished);
        EXPECT_EQ(errors.size(), QString(c.name) == "failed" ? 1 : 0);
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.last().at(1).toULongLong(), 0u); // the last statistics are zeroes
        // Step one: the local record goes after success and stays after a failure; the session
        // directory stays either way for step two or a later run.
        EXPECT_EQ(QFileInfo::exists(UpdateIniData::localIniPath()), !c.finished);
        EXPECT_TRUE(QFileInfo::exists(sessionDir));
        ASSERT_TRUE(testnet::waitUntil([&]() { return engine.m_Task.isNull(); }, 5000)); // released

        if (!c.finished) {
            // Only a run that did not finish needs resetAfterCancel() to return to PRE_INIT.
            engine.resetAfterCancel();
            EXPECT_EQ(engine.state(), UpdateEngine::PRE_INIT);
        }
    }
}

TEST_F(EngineTest, PollsTheRunningTaskWhileItRuns)
{
    EXPECT_EQ(m_Engine->m_PollIntervalMs, 1000);
    // The default poll of 1000 ms is lowered to 20 ms, so a progress report comes quickly.
    m_Engine->m_PollIntervalMs = 20;
    ASSERT_TRUE(m_Engine->initialize());
    QSignalSpy progress(m_Engine.get(), &UpdateEngine::downloadProgress);
    ASSERT_TRUE(m_Engine->startUpdate());
    ASSERT_TRUE(progress.wait(3000));
    // The first report carries the running task's statistics, in the signal's argument order.
    EXPECT_EQ(progress.first(), (QList<QVariant>{40ull, 100ull, 7ull, true}));
    // Ends the task, so the engine is not left running when the fixture is destroyed.
    m_Engine->m_Task->finish();
}

TEST_F(EngineTest, StepTwoRemovesItsSessionDirectoryAfterSuccess)
{
    // Step two runs from the session directory itself: its record lies there.
    const QString dir = m_Places.makeSessionDir(2);
    ASSERT_TRUE(testutil::writeFile(dir + "/update", "new updater"));
    Configuration::overrideUpdaterDir(dir);
    writeRecord(5100, dir);
    m_Config.m_ClientUpdate = 1;
    ASSERT_TRUE(m_Engine->initialize());
    EXPECT_EQ(m_Config.m_TempDir, dir);
    ASSERT_TRUE(m_Engine->startUpdate());
    // The spy is attached after the start, so only the messages of the ending are compared. The
    // directory is checked right after finish(), with no wait, so the removal happens before
    // finish() returns.
    QSignalSpy messages(m_Engine.get(), &UpdateEngine::message);
    m_Engine->m_Task->finish();
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_EQ(messagesOf(messages), (QStringList{"Remove temporary files...", "Temporary files removed.",
                                                 "Update successfully finished"}));
}

TEST_F(EngineTest, RemoveDirContentsNeverFollowsALink)
{
    const QString dir = m_Places.makeSessionDir(1);
    QTemporaryDir outside;
    ASSERT_TRUE(testutil::writeFile(outside.path() + "/keep", "x"));
    ASSERT_TRUE(QDir().mkpath(dir + "/sub"));
    ASSERT_EQ(
        ::symlink(outside.path().toLocal8Bit().constData(), (dir + "/sub/link").toLocal8Bit().constData()),
        0);
    ASSERT_TRUE(testutil::writeFile(dir + "/file", "x"));
    // Deletes the directory's contents without entering a link. The file outside survives, and the
    // link itself is kept.
    UpdateEngine::removeDirContents(dir);
    EXPECT_TRUE(QFileInfo::exists(outside.path() + "/keep"));
    EXPECT_FALSE(QFileInfo::exists(dir + "/file"));
    EXPECT_TRUE(QFileInfo(dir + "/sub/link").isSymLink()); // neither followed nor removed
}

namespace {

// A banner server on 127.0.0.1 that counts the requests it gets.
class CountingUdpServer {
public:
    CountingUdpServer()
    {
        m_Socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        // Only counts datagrams, never answers, so the engine can only get a banner from its
        // cache.
        QObject::connect(&m_Socket, &QUdpSocket::readyRead, [this]() {
            while (m_Socket.hasPendingDatagrams()) {
                m_Socket.receiveDatagram();
                ++m_Requests;
            }
        });
    }
    quint16 port() const { return m_Socket.localPort(); }
    QUdpSocket m_Socket;
    int m_Requests = 0;
};

} // namespace

TEST_F(EngineTest, BannerCacheIsUsedWithoutAskingTheServerButOnlyWhenItIsOurs)
{
    CountingUdpServer server;
    const QByteArray picture = "picture bytes";
    struct Case {
        const char *name;
        std::function<bool()> plant;
        bool used;
    };
    // The cache's two files: the picture, and the click address stored percent-encoded.
    const QString pic = UpdateEngine::bannerPicturePath();
    const QString txt = UpdateEngine::bannerUrlPath();
    QTemporaryDir elsewhere;
    const QString foreignPic = elsewhere.path() + "/pic";
    // The cache is used only when both files exist and the picture is a plain file of this user.
    // Otherwise the engine asks the server.
    const Case cases[] = {
        {"both files ours",
         [&]() {
             return testutil::writeFile(pic, picture) &&
                    testutil::writeFile(txt, "https%3A%2F%2Fexample.org%2Fa%20b");
         },
         true},
        {"picture missing", [&]() { return testutil::writeFile(txt, "https%3A%2F%2Fexample.org%2F"); },
         false},
        {"picture is a link",
         [&]() {
             return testutil::writeFile(foreignPic, picture) &&
                    ::symlink(foreignPic.toLocal8Bit().constData(), pic.toLocal8Bit().constData()) == 0 &&
                    testutil::writeFile(txt, "https%3A%2F%2Fexample.org%2F");
         },
         false},
        {"picture of another user",
         [&]() {
             return testutil::writeFile(pic, picture) &&
                    ::chown(pic.toLocal8Bit().constData(), 65534, 65534) == 0 &&
                    testutil::writeFile(txt, "https%3A%2F%2Fexample.org%2F");
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file to another uid needs root, so this case is skipped otherwise.
        if (QString(c.name) == "picture of another user" && ::geteuid() != 0)
            continue; // needs root to give a file away
        // Clears the previous case's files; a planted link is removed as a link.
        QFile::remove(pic);
        QFile::remove(txt);
        ASSERT_TRUE(c.plant());
        server.m_Requests = 0;
        TestEngine engine(&m_Config);
        engine.m_BannerPort = server.port();
        engine.m_BannerTimeoutMs = 50;
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        // A cache hit emits bannerFound synchronously: found is checked without waiting. The
        // stored address "a%20b" comes back decoded as "a b".
        engine.getBanner();
        if (c.used) {
            ASSERT_EQ(found.size(), 1);
            EXPECT_EQ(found[0].at(0).toByteArray(), picture);
            EXPECT_EQ(found[0].at(1).toString(), "https://example.org/a b");
            // One pass of the event loop, so a request that had been sent would already be
            // counted.
            QCoreApplication::processEvents();
            EXPECT_EQ(server.m_Requests, 0);
        } else {
            EXPECT_TRUE(found.isEmpty());
            EXPECT_TRUE(testnet::waitUntil([&]() { return server.m_Requests > 0; }, 3000));
        }
    }
}

TEST_F(EngineTest, BannerPictureIsNeverReadPastItsLimit)
{
    TestHttpServer http;
    struct Case {
        const char *name;
        int size;
        bool announced;
        bool accepted;
    };
    // The limit is 270000 bytes, whether or not the server announces the length. One byte more, or
    // a 2 MiB body without a length, never produces the signal.
    const Case cases[] = {
        {"270000 announced", 270000, true, true},
        {"270001 announced", 270001, true, false},
        {"270000 without a length", 270000, false, true},
        {"270001 without a length", 270001, false, false},
        {"two megabytes without a length", 2 * 1024 * 1024, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own path, so its response does not replace another case's.
        const QString path = QString("/banner%1%2.png").arg(c.size).arg(c.announced);
        TestHttpServer::Response response = TestHttpServer::Response::ok(QByteArray(c.size, 'b'));
        if (!c.announced)
            response.contentLength = -2;
        http.setResponse(path, response);
        TestEngine engine(&m_Config);
        QSignalSpy found(&engine, &UpdateEngine::bannerFound);
        // Calls the slot by name with the picture address and the click address. mid(1) drops the
        // path's leading slash before it is appended to baseUrl().
        QMetaObject::invokeMethod(&engine, "onBannerFound", Q_ARG(QString, http.baseUrl() + path.mid(1)),
                                  Q_ARG(QString, "https://example.org/"));
        // Either the picture arrives, or the transfer is dropped and nothing ever comes.
        if (c.accepted) {
            ASSERT_TRUE(found.wait(10000));
            EXPECT_EQ(found[0].at(0).toByteArray().size(), c.size);
            EXPECT_EQ(found[0].at(1).toString(), "https://example.org/");
        } else {
            // 1.5 s of silence is taken as the transfer having been dropped.
            EXPECT_FALSE(found.wait(1500));
        }
    }
}

TEST_F(EngineTest, BannerPictureOnlyFromAWebAddress)
{
    const QString local = m_Places.m_Temp + "/secret.png";
    ASSERT_TRUE(testutil::writeFile(local, "secret"));
    QSignalSpy found(m_Engine.get(), &UpdateEngine::bannerFound);
    // A file address of an existing local file, text that is no address, and an ftp address: none
    // of them is fetched.
    for (const QString &url : {"file://" + local, QString("not a url"), QString("ftp://127.0.0.1/x.png")})
        QMetaObject::invokeMethod(m_Engine.get(), "onBannerFound", Q_ARG(QString, url), Q_ARG(QString, "x"));
    EXPECT_FALSE(found.wait(300));
}

// The product ini download: what a new or continued session fetches, the check that always runs,
// and the clean-up of files that do not verify.
#include "releasefixture.h"
#include "tasktesthelpers.h"

#include "net/inidownloadtaskspecification.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

namespace {

// Drives IniDownloadTaskSpecification for the updater's product ini against a local test server.
// It checks which sub-steps the task creates, what it requests, and what it leaves in the session
// directory. SetUp publishes a one-file release of version 12. run() builds a fresh task on every
// call, so the only state that carries from one run to the next is the session directory and the
// server's cumulative request counts. Both tests first do one complete run and then reuse or
// corrupt the files it left.
const QString kIni = "update_linux_amd64.ini";

class IniDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Session.isValid());
        // Configuration::s_DownloadBaseUrl is static, so each test points it at its own server
        // again.
        Configuration::s_DownloadBaseUrl = m_Server.baseUrl();
        m_Config.m_TempDir = m_Session.path();
        m_Config.m_Version = 12;
        // With m_ClientUpdate 0 the task fetches kIni, the ini published two lines below.
        m_Config.m_ClientUpdate = 0;
        m_Release.plain("updater", "update", "program");
        ASSERT_TRUE(m_Release.publish(kIni));
    }
    QString sess(const QString &name) const { return m_Session.path() + "/" + name; }

    int run()
    {
        // A new task per call; 0.1 is also the value the first test expects in m_Progress once the
        // task ends.
        m_Task.reset(new IniDownloadTaskSpecification(&m_Manager, &m_Config, nullptr, 0.1));
        m_Log.reset(new SignalLog(m_Task.get()));
        m_Task->execute();
        // Waits up to 30 seconds for an end signal. -1 is no task state, so a timeout fails any
        // comparison with TASK_FINISHED or TASK_FAILED.
        if (!waitUntil([this] { return m_Log->ends() > 0; }, 30000))
            return -1;
        // Delivers events still queued after the end, so the log and the state are final before
        // they are read.
        drainEvents();
        return m_Task->m_TaskState;
    }
    QList<qreal> weights() const
    {
        QList<qreal> w;
        // One entry per sub-step, in order, so comparing this list against a table also checks how
        // many steps were created.
        for (TaskSpecification *t : m_Task->m_SubTasks)
            w << t->m_Weight;
        return w;
    }

    QTemporaryDir m_Session;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Manager;
    Configuration m_Config;
    ReleaseFixture m_Release{&m_Server, 12};
    std::unique_ptr<IniDownloadTaskSpecification> m_Task;
    std::unique_ptr<SignalLog> m_Log;
};

} // namespace

TEST_F(IniDownloadTest, FilesOfAnUnfinishedSessionAreReusedAndTheCheckAlwaysRuns)
{
    struct Case {
        bool iniThere, sigThere;
        QList<qreal> weights;
        int iniRequests, sigRequests;
    };
    // Each row gives which of the two files the session already holds, the expected step weights,
    // and how many new requests the compressed ini and the signature get. For example, with only
    // the ini present, just the signature is fetched (0, 1) and two steps remain.
    const QList<Case> cases = {
        {false, false, {0.3333, 1.0, 0.3333, 0.3334}, 1, 1},
        {true, false, {0.3333, 0.6667}, 0, 1},
        {false, true, {0.3333, 1.0, 0.6667}, 1, 0},
        {true, true, {1.0}, 0, 0},
    };
    // A complete session to take the files from.
    ASSERT_EQ(run(), TASK_FINISHED);
    const QByteArray ini = testutil::readFile(sess(kIni)), sig = testutil::readFile(sess(kIni + ".sig"));
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("ini %1 sig %2").arg(c.iniThere).arg(c.sigThere).toStdString());
        // Clears the ini, its compressed download and the signature, so each case starts only from
        // what it writes back.
        for (const QString &f : {kIni, kIni + "._lzma2_", kIni + ".sig"})
            QFile::remove(sess(f));
        if (c.iniThere)
            testutil::writeFile(sess(kIni), ini);
        if (c.sigThere)
            testutil::writeFile(sess(kIni + ".sig"), sig);
        // Request counts accumulate over the whole test, so each case compares differences.
        const int iniBefore = m_Server.requestCount(m_Release.path(kIni + "._lzma2_"));
        const int sigBefore = m_Server.requestCount(m_Release.path(kIni + ".sig"));
        EXPECT_EQ(run(), TASK_FINISHED);
        ASSERT_EQ(weights().size(), c.weights.size());
        for (int i = 0; i < c.weights.size(); ++i)
            EXPECT_NEAR(weights()[i], c.weights[i], 1e-9) << i;
        EXPECT_EQ(m_Server.requestCount(m_Release.path(kIni + "._lzma2_")) - iniBefore, c.iniRequests);
        EXPECT_EQ(m_Server.requestCount(m_Release.path(kIni + ".sig")) - sigBefore, c.sigRequests);
        // Whether reused or fetched again, the ini ends up byte-identical to the one from the
        // first run.
        EXPECT_EQ(testutil::readFile(sess(kIni)), ini);
        EXPECT_EQ(m_Log->m_Events.first(), "message:Download / check product ini");
        // The task's progress ends at the 0.1 given to its constructor in run(), whichever steps
        // it had.
        EXPECT_NEAR(m_Task->m_Progress, 0.1, 1e-12);
    }
}

TEST_F(IniDownloadTest, FilesThatDoNotVerifyFailTheStepAndAreRemoved)
{
    struct Case {
        const char *what;
        QString file;
        QByteArray content;
    };
    // A verified first run supplies genuine ini and signature bytes to corrupt.
    ASSERT_EQ(run(), TASK_FINISHED);
    const QByteArray ini = testutil::readFile(sess(kIni)), sig = testutil::readFile(sess(kIni + ".sig"));
    // Each row overwrites one of the two files: extra ini lines, a 10-byte signature, or a
    // signature of the right size made only of 'x'.
    const QList<Case> cases = {
        {"tampered product ini", kIni, ini + "[delete]\nx=0\n"},
        {"signature of the wrong length", kIni + ".sig", sig.left(10)},
        {"signature of another file", kIni + ".sig", QByteArray(sig.size(), 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both good files are restored first, since the previous case's failure removed them.
        testutil::writeFile(sess(kIni), ini);
        testutil::writeFile(sess(kIni + ".sig"), sig);
        testutil::writeFile(sess(c.file), c.content);
        const int requests = m_Server.totalRequests();
        EXPECT_EQ(run(), TASK_FAILED);
        // Files already in the session are checked, not downloaded, so a failed check adds no
        // request.
        EXPECT_EQ(m_Server.totalRequests(), requests);
        EXPECT_TRUE(m_Log->m_Events.contains("message:Signature check failed for " + sess(kIni)));
        EXPECT_TRUE(m_Log->m_Events.contains("message:Could not verify the product ini file. Aborting"));
        // All three names are gone, the compressed download included, so a later run must fetch
        // everything again.
        for (const QString &f : {kIni, kIni + "._lzma2_", kIni + ".sig"})
            EXPECT_FALSE(QFile::exists(sess(f))) << f.toStdString();
    }
}

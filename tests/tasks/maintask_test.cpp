// Whole runs through the main task alone (no window): a client run that installs a small release,
// an updater run that assembles the new updater copy, and the ways a run stops.
#include "releasefixture.h"
#include "tasktesthelpers.h"

#include "install/updateselfunziptaskspecification.h"
#include "net/inidownloadtaskspecification.h"
#include "session/updateinidata.h"
#include "startup/configuration.h"
#include "tasks/maintaskspecification.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace {

// Runs MainTaskSpecification end to end against a TestHttpServer that serves releases built by
// ReleaseFixture or by the release tool. MainTaskTest configures a client run; UpdaterRunTest
// switches to the updater's own release; FallbackTest is parameterised by the kind of bad patch.
// Each test prepares the installation, calls run(), and then compares the installation tree from
// treeContents with an expected map. It also inspects sub-step states by index, request counts and
// order on the server, logged messages, and the session record read through QSettings.
// Configuration::s_DownloadBaseUrl and the updater directory override are static, so SetUp sets
// the former and TearDown clears the latter.
const int kVersion = 5100;

QByteArray fixtureBytes(const QString &name)
{
    return testutil::readFile(testutil::fixture(name));
}

// Writes its arguments, one a line, into the file named by the first one (without its "--").
const QByteArray kPostScript = "#!/bin/sh\nout=\"${1#--}\"\nprintf '%s\\n' \"$@\" > \"$out\"\n";

class MainTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both temporary directories must exist before any path is taken from them.
        ASSERT_TRUE(m_Install.isValid() && m_Session.isValid());
        Configuration::s_DownloadBaseUrl = m_Server.baseUrl();
        m_Config.m_TempDir = m_Session.path();
        m_Config.m_InstallDir = m_Install.path();
        m_Config.m_Version = kVersion;
        // Three download streams; UserCancelDuringParallelDownloadsEndsCanceled waits for exactly
        // this many held requests.
        m_Config.m_Streams = 3;
        // 1 makes this a client run; UpdaterRunTest and the two-step test set it to 0.
        m_Config.m_ClientUpdate = 1;
    }
    // Clears the updater directory override that several tests and fixtures set, so the next test
    // starts without it.
    void TearDown() override { Configuration::overrideUpdaterDir(QString()); }

    QString inst(const QString &rel) const { return m_Install.path() + "/" + rel; }
    QString sess(const QString &rel) const { return m_Session.path() + "/" + rel; }

    // Version 1 installed; version 2 published: a patched program, a packed new file, a gzipped
    // changed file, an unchanged file, a deleted file and a post-install command.
    void clientRelease()
    {
        // Version 1 on disk: the old program plus three text files. same.txt matches the release,
        // and old.txt is listed for deletion.
        testutil::writeFile(inst("tool"), fixtureBytes("ensemble/elf64_x64.old"));
        testutil::writeFile(inst("gz.txt"), "old text\n");
        testutil::writeFile(inst("same.txt"), "unchanged\n");
        testutil::writeFile(inst("old.txt"), "obsolete\n");

        // The program is offered both as a patch from the old build and as a packed full file; the
        // tests check that only the patch is requested.
        m_Release.patch("client", "tool", fixtureBytes("ensemble/elf64_x64.old"),
                        fixtureBytes("ensemble/elf64_x64.new"));
        m_Release.packed("client", "tool", fixtureBytes("ensemble/elf64_x64.new"));
        m_Release.packed("client", "data/packed.dat", QByteArray(5000, 'p') + "end");
        m_Release.gzipped("client", "gz.txt", QByteArray("new text\n").repeated(50));
        m_Release.plain("client", "same.txt", "unchanged\n");
        m_Release.plain("client", "post.sh", kPostScript);
        m_Release.line("delete", "old.txt", "0");
        // The post-install value runs post.sh with __TL3_DIR__/post.log and second. The script
        // receives each argument with a leading "--" and writes them into the path taken from its
        // first argument, which gives the post.log expected below.
        m_Release.line("postinstall", "post.sh", "linux64,__TL3_DIR__/post.log::second");
        ASSERT_TRUE(m_Release.publish("tl3_client_linux_amd64.ini"));

        // The expectation starts from the version-1 tree and applies each published change. "data"
        // maps to "dir" because treeContents lists directories with that marker.
        m_Expected = treeContents(m_Install.path());
        m_Expected.remove("old.txt");
        m_Expected["tool"] = fixtureBytes("ensemble/elf64_x64.new");
        m_Expected["data"] = "dir";
        m_Expected["data/packed.dat"] = QByteArray(5000, 'p') + "end";
        m_Expected["gz.txt"] = QByteArray("new text\n").repeated(50);
        m_Expected["post.sh"] = kPostScript;
        // For example, an install in /i yields the two lines "--/i/post.log" and "--second".
        m_Expected["post.log"] = "--" + inst("post.log").toUtf8() + "\n--second\n";
    }

    // Runs a new main task to its end; returns its final state.
    int run()
    {
        m_Task.reset(new MainTaskSpecification(&m_Manager, &m_Config, nullptr, 1.0));
        m_Log.reset(new SignalLog(m_Task.get()));
        m_Task->execute();
        // Whole client runs are given a minute, twice the ini test's wait.
        if (!waitUntil([this] { return m_Log->ends() > 0; }, 60000))
            return -1;
        drainEvents();
        return m_Task->m_TaskState;
    }
    // The root's progress just before its end, and after it.
    void expectProgressSums(qreal before)
    {
        // Collects the numbers from "progress:" events, skipping the 9-character prefix.
        QList<qreal> values;
        for (const QString &e : m_Log->m_Events)
            if (e.startsWith("progress:"))
                values << e.mid(9).toDouble();
        ASSERT_GE(values.size(), 2);
        // The second-to-last value is the sum the root reaches before it ends, for example 1.2 in
        // a client run. The last value, and the stored progress, must be exactly 1.0.
        EXPECT_NEAR(values.at(values.size() - 2), before, 1e-9);
        EXPECT_EQ(values.last(), 1.0);
        EXPECT_EQ(m_Task->m_Progress, 1.0);
    }
    QStringList messages() const
    {
        QStringList m;
        // Strips the 8-character "message:" prefix, so callers compare against the text alone.
        for (const QString &e : m_Log->m_Events)
            if (e.startsWith("message:"))
                m << e.mid(8);
        return m;
    }
    // Indexes follow the root's sub-task list. In a seven-step client run, 0 is the ini download,
    // 2 the downloads, 4 the replacement, and the last two the deletion and the post-install
    // command, as the tests below use them.
    int stepState(int i) const { return m_Task->m_SubTasks.at(i)->m_TaskState; }
    // The session record of step two: in the session directory, beside the updater copy that
    // runs that step.
    void recordInSession()
    {
        // The record must lie in the updater directory, so that directory is redirected to the
        // session first.
        Configuration::overrideUpdaterDir(m_Session.path());
        QSettings record(sess("update.ini"), QSettings::IniFormat);
        record.setValue("current/version", kVersion);
        record.setValue("current/dir", m_Session.path());
        record.setValue("current/tl3dir", m_Install.path());
        // The QSettings object writes these values to disk when it is destroyed at the end of this
        // method.
        record.setValue("current/type", "client_linux_amd64");
    }
    // Versions 5000 and 5100 of both products below w, and what the release tool's publish
    // command writes of 5100 for a web server, served by the test server.
    void publishVersion5100(const QString &w)
    {
        // Textually different from kPostScript but with the same effect: it writes its arguments,
        // one per line, into the file named by the first.
        const QByteArray post = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${1#--}\"\n";
        testutil::writeFile(w + "/v5000/client/bin/tl3client_linux_amd64",
                            fixtureBytes("ensemble/elf64_x64.old"));
        testutil::writeFile(w + "/v5000/client/data/a.txt", "kept\n");
        testutil::writeFile(w + "/v5000/client/old.txt", "dropped\n");
        testutil::writeFile(w + "/v5100/client/bin/tl3client_linux_amd64",
                            fixtureBytes("ensemble/elf64_x64.new"));
        testutil::writeFile(w + "/v5100/client/data/a.txt", "kept\n");
        testutil::writeFile(w + "/v5100/client/data/b.txt", QByteArray("new file\n").repeated(100));
        testutil::writeFile(w + "/v5100/client/bin/post.sh", post);
        testutil::writeFile(w + "/v5000/updater/update", fixtureBytes("ensemble/pe32.old"));
        testutil::writeFile(w + "/v5100/updater/update", fixtureBytes("ensemble/pe32.new"));
        QByteArray err;
        // Publishes 5100 with patches from 5000 for both products, signed with the demo key. A
        // non-zero exit fails the test and prints the tool's stderr.
        ASSERT_EQ(testutil::runProgram(testutil::releaseTool(),
                                       {"publish", "--root", w + "/www", "--version", "5100", "--key",
                                        QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem"), "--client",
                                        w + "/v5100/client", "--client-from", "5000=" + w + "/v5000/client",
                                        "--updater", w + "/v5100/updater", "--updater-from",
                                        "5000=" + w + "/v5000/updater", "--no-version-reply", "--command",
                                        "client postinstall bin/post.sh __TL3_DIR__/post.log"},
                                       nullptr, &err),
                  0)
            << err.constData();
        const QString images = w + "/www/updater-images/client";
        const auto published = treeContents(images);
        // Serves every published file (the "dir" entries are skipped) under
        // /updater-images/client/, relative paths unchanged.
        for (auto it = published.cbegin(); it != published.cend(); ++it)
            if (it.value() != "dir")
                m_Server.setFile("/updater-images/client/" + it.key(), it.value());
        // Downloads are then resolved below that prefix, so paths such as 5100/... map to the
        // published tree.
        Configuration::s_DownloadBaseUrl = m_Server.baseUrl() + "updater-images/client/";
    }

    QTemporaryDir m_Install, m_Session;
    TestHttpServer m_Server;
    QNetworkAccessManager m_Manager;
    Configuration m_Config;
    ReleaseFixture m_Release{&m_Server, kVersion};
    QMap<QString, QByteArray> m_Expected;
    std::unique_ptr<MainTaskSpecification> m_Task;
    std::unique_ptr<SignalLog> m_Log;
};

} // namespace

TEST_F(MainTaskTest, ClientRunInstallsTheReleaseByteForByte)
{
    clientRelease();
    // On failure the logged messages are printed, since they show which step stopped.
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    EXPECT_EQ(treeContents(m_Install.path()), m_Expected);
    EXPECT_EQ(messages().first(), "Starting update process for client");
    // The patch was used for the installed program, not the full download.
    EXPECT_EQ(m_Server.requestCount(m_Release.path("client/tool._patch_")), 1);
    // Neither the full program nor the unchanged file is fetched: same.txt already matches on
    // disk.
    EXPECT_EQ(m_Server.requestCount(m_Release.path("client/tool._lzma2_")), 0);
    EXPECT_EQ(m_Server.requestCount(m_Release.path("client/same.txt")), 0);
    ASSERT_EQ(m_Task->m_SubTasks.size(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(stepState(i), TASK_FINISHED) << i;
    // Every one of the seven steps ran, and the root's sum before its end is 1.2.
    expectProgressSums(1.2);
}

TEST_F(MainTaskTest, ClientRunWithNothingNewRunsEveryStepOnEmptyLists)
{
    // The only published file is already installed byte for byte, so every list is empty.
    testutil::writeFile(inst("same.txt"), "unchanged\n");
    m_Release.plain("client", "same.txt", "unchanged\n");
    ASSERT_TRUE(m_Release.publish("tl3_client_linux_amd64.ini"));
    const auto before = treeContents(m_Install.path());
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    EXPECT_EQ(treeContents(m_Install.path()), before);
    EXPECT_TRUE(messages().contains("No downloads needed"));
    // The install condition message is absent even though each step ends finished.
    EXPECT_FALSE(messages().contains("Starting install condition"));
    EXPECT_TRUE(messages().contains("Starting file updates"));
    EXPECT_TRUE(messages().contains("Starting deleting files"));
    for (int i = 0; i < m_Task->m_SubTasks.size(); ++i)
        EXPECT_EQ(stepState(i), TASK_FINISHED) << i;
    expectProgressSums(1.2);
}

TEST_F(MainTaskTest, TamperedProductIniOfAContinuedSessionIsFetchedAfreshByTheNextRun)
{
    clientRelease();
    // An earlier run of this session left a product ini and signature; then one byte changed.
    ASSERT_EQ(run(), TASK_FINISHED);
    const QString ini = sess("tl3_client_linux_amd64.ini");
    // Appending one newline is enough to break the signature of the ini this session already
    // holds.
    testutil::writeFile(ini, testutil::readFile(ini) + "\n");
    // A fresh installation of version 1 to update again.
    for (const char *f : {"tool", "gz.txt", "post.sh", "post.log", "data/packed.dat"})
        QFile::remove(inst(QString(f)));
    testutil::writeFile(inst("tool"), fixtureBytes("ensemble/elf64_x64.old"));
    testutil::writeFile(inst("gz.txt"), "old text\n");
    testutil::writeFile(inst("old.txt"), "obsolete\n");
    const auto before = treeContents(m_Install.path());
    const int requests = m_Server.totalRequests();

    EXPECT_EQ(run(), TASK_FAILED);
    // The tampered ini is rejected without any download, so the request total stays the same.
    EXPECT_EQ(m_Server.totalRequests(), requests); // nothing downloaded
    EXPECT_EQ(treeContents(m_Install.path()), before);
    EXPECT_TRUE(messages().contains("Could not verify the product ini file. Aborting"));
    // Only the first step started; every later one stayed idle.
    for (int i = 1; i < m_Task->m_SubTasks.size(); ++i)
        EXPECT_EQ(stepState(i), TASK_IDLE) << i;
    // The unverified files are gone, so the next run downloads them again.
    EXPECT_FALSE(QFile::exists(ini));
    EXPECT_FALSE(QFile::exists(ini + ".sig"));
    EXPECT_FALSE(QFile::exists(ini + "._lzma2_"));

    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    // Two requests in all for the compressed ini: one from the first run and one from this run,
    // because the bad files were removed.
    EXPECT_EQ(m_Server.requestCount(m_Release.path("tl3_client_linux_amd64.ini._lzma2_")), 2);
    EXPECT_EQ(treeContents(m_Install.path()), m_Expected);
}

TEST_F(MainTaskTest, FailingFirstStepLeavesEveryLaterStepIdle)
{
    clientRelease();
    // A 404 on the compressed product ini makes the very first step fail.
    m_Server.setResponse(m_Release.path("tl3_client_linux_amd64.ini._lzma2_"),
                         TestHttpServer::Response::withStatus(404));
    const auto before = treeContents(m_Install.path());
    EXPECT_EQ(run(), TASK_FAILED);
    EXPECT_EQ(stepState(0), TASK_FAILED);
    for (int i = 1; i < m_Task->m_SubTasks.size(); ++i)
        EXPECT_EQ(stepState(i), TASK_IDLE) << i;
    EXPECT_EQ(treeContents(m_Install.path()), before);
}

TEST_F(MainTaskTest, FailingDownloadLeavesTheInstallationUntouched)
{
    clientRelease();
    // A server error on one packed file fails the download step (index 2); the later steps never
    // start, and nothing in the installation changes.
    m_Server.setResponse(m_Release.path("client/packed.dat._lzma2_"),
                         TestHttpServer::Response::withStatus(500));
    const auto before = treeContents(m_Install.path());
    EXPECT_EQ(run(), TASK_FAILED);
    EXPECT_EQ(stepState(2), TASK_FAILED);
    for (int i = 3; i < m_Task->m_SubTasks.size(); ++i)
        EXPECT_EQ(stepState(i), TASK_IDLE) << i;
    EXPECT_EQ(treeContents(m_Install.path()), before);
}

TEST_F(MainTaskTest, FailingReplacementRestoresTheInstallationAndRunsNoPostInstallCommand)
{
    clientRelease();
    // A download that arrives as published but does not become what the product ini promises
    // (non-gzip bytes pass through the gzip unpacker unchanged). Last in the list, so the other
    // files are in place by then and must be taken back.
    const QByteArray body = "actual bytes";
    m_Server.setFile(m_Release.path("client/zz_broken.txt.gz"), body);
    // The five fields are: the download's digest, its size (12 for "actual bytes"), the digest of
    // the promised result, that result's size (8, the length of "promised"), and the target name.
    // Only the last check can fail.
    m_Release.line("client", "zz_broken.txt.gz",
                   QString("%1::%2::%3::8::zz_broken.txt")
                       .arg(ReleaseFixture::sha512(body))
                       .arg(body.size())
                       .arg(ReleaseFixture::sha512("promised")));
    ASSERT_TRUE(m_Release.publish("tl3_client_linux_amd64.ini"));
    const auto before = treeContents(m_Install.path());
    EXPECT_EQ(run(), TASK_FAILED);
    EXPECT_EQ(stepState(4), TASK_FAILED);
    // Neither the deletion nor the post-install command runs after the failed replacement.
    EXPECT_EQ(stepState(5), TASK_IDLE);
    EXPECT_EQ(stepState(6), TASK_IDLE);
    EXPECT_EQ(treeContents(m_Install.path()), before);
    // post.log would only appear if post.sh had run.
    EXPECT_FALSE(QFile::exists(inst("post.log")));
}

TEST_F(MainTaskTest, UserCancelDuringParallelDownloadsEndsCanceled)
{
    clientRelease();
    // Four downloads are held open by the server, so none of them can finish before the cancel.
    for (const char *f :
         {"client/tool._patch_", "client/packed.dat._lzma2_", "client/gz.txt.gz", "client/post.sh"}) {
        TestHttpServer::Response r = TestHttpServer::Response::ok("held");
        r.hold = true;
        m_Server.setResponse(m_Release.path(QString(f)), r);
    }
    const auto before = treeContents(m_Install.path());
    m_Task.reset(new MainTaskSpecification(&m_Manager, &m_Config, nullptr, 1.0));
    m_Log.reset(new SignalLog(m_Task.get()));
    m_Task->execute();
    // Cancels only once three requests are held, the number of streams from SetUp, so the cancel
    // hits downloads already in flight.
    ASSERT_TRUE(waitUntil([this] { return m_Server.heldCount() == 3; }, 30000));
    m_Task->cancel();
    ASSERT_TRUE(waitUntil([this] { return m_Log->ends() > 0; }, 30000));
    drainEvents();
    EXPECT_EQ(m_Task->m_TaskState, TASK_CANCELED);
    EXPECT_EQ(stepState(2), TASK_CANCELED);
    // A single end signal, even though several downloads were stopped.
    EXPECT_EQ(m_Log->ends(), 1);
    EXPECT_EQ(treeContents(m_Install.path()), before);
}

namespace {

// Step one: the updater's own release, assembled as a new copy in the session directory.
class UpdaterRunTest : public MainTaskTest {
protected:
    void SetUp() override
    {
        MainTaskTest::SetUp();
        // 0 switches to the updater's release; the installation directory doubles as the installed
        // updater's directory.
        m_Config.m_ClientUpdate = 0;
        Configuration::overrideUpdaterDir(m_Install.path());
        // Registers UpdateIniData::modifyTempIni as the writer of the session record; TearDown
        // unregisters it again.
        UpdateSelfUnzipTaskSpecification::setSessionRecordWriter(&UpdateIniData::modifyTempIni);

        testutil::writeFile(inst("update"), fixtureBytes("ensemble/elf64_x64.old"));
        testutil::writeFile(inst("lib.so"), "library, unchanged\n");
        testutil::writeFile(inst("translations/update_de.qm"), "de");
        testutil::writeFile(inst("translations/update_fr.qm"), "fr new");
        testutil::writeFile(inst("translations/qt_de.qm"), "qt");
        // Step one's record sits beside the installed updater and names the session directory as
        // the place to build the copy.
        QSettings record(inst("update.ini"), QSettings::IniFormat);
        record.setValue("current/version", kVersion);
        record.setValue("current/dir", m_Session.path());
        record.setValue("current/tl3dir", "/opt/tl3");
        record.setValue("current/type", Configuration::productName(false));
        // Flushes the record to disk now, before the QSettings object goes out of scope.
        record.sync();
        // A translation the copy already has is kept.
        testutil::writeFile(sess("translations/update_fr.qm"), "fr kept");
    }
    void standardRelease()
    {
        // Patch and packed full file for the program, an unchanged library, and a gzipped document
        // that is new.
        m_Release.patch("updater", "update", fixtureBytes("ensemble/elf64_x64.old"),
                        fixtureBytes("ensemble/elf64_x64.new"));
        m_Release.packed("updater", "update", fixtureBytes("ensemble/elf64_x64.new"));
        m_Release.plain("updater", "lib.so", "library, unchanged\n");
        m_Release.gzipped("updater", "doc/readme.txt", "read me\n");
    }
    void TearDown() override
    {
        // Cleared before the base TearDown, so no later test inherits the hook.
        UpdateSelfUnzipTaskSpecification::setSessionRecordWriter(nullptr);
        MainTaskTest::TearDown();
    }
};

int mode(const QString &path)
{
    struct stat st;
    // Returns only the permission bits (for example 0755), or -1 when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

TEST_F(UpdaterRunTest, CopyInTheSessionDirectoryHoldsTheNewUpdaterAndTheInstallationIsUntouched)
{
    standardRelease();
    ASSERT_TRUE(m_Release.publish("update_linux_amd64.ini"));
    const auto before = treeContents(m_Install.path());
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    // An updater run writes only into the session directory; the installed updater stays as it
    // was.
    EXPECT_EQ(treeContents(m_Install.path()), before);
    EXPECT_EQ(messages().first(), "Starting update process for updater");
    EXPECT_EQ(m_Server.requestCount(m_Release.path("updater/update._patch_")), 1);

    EXPECT_EQ(testutil::readFile(sess("update")), fixtureBytes("ensemble/elf64_x64.new"));
    // The assembled updater must be executable with mode 0755.
    EXPECT_EQ(mode(sess("update")), 0755);
    EXPECT_EQ(testutil::readFile(sess("lib.so")), "library, unchanged\n");
    EXPECT_EQ(testutil::readFile(sess("doc/readme.txt")), "read me\n");
    // update_de.qm comes from the installation, update_fr.qm keeps the copy's own version, and
    // qt_de.qm is not carried over.
    EXPECT_EQ(testutil::readFile(sess("translations/update_de.qm")), "de");
    EXPECT_EQ(testutil::readFile(sess("translations/update_fr.qm")), "fr kept");
    EXPECT_FALSE(QFile::exists(sess("translations/qt_de.qm")));
    QSettings record(sess("update.ini"), QSettings::IniFormat);
    // The copy's record keeps the version, directory and installation path from step one's record,
    // and its type reads "client_linux_amd64".
    EXPECT_EQ(record.value("current/type").toString(), "client_linux_amd64");
    EXPECT_EQ(record.value("current/version").toInt(), kVersion);
    EXPECT_EQ(record.value("current/dir").toString(), m_Session.path());
    EXPECT_EQ(record.value("current/tl3dir").toString(), "/opt/tl3");

    // No deletion step in an updater run.
    ASSERT_EQ(m_Task->m_SubTasks.size(), 6);
    // Six steps whose sum before the end is 1.15.
    expectProgressSums(1.15);
}

TEST_F(UpdaterRunTest, ProducedFileThatDoesNotMatchItsDigestFailsTheRunAndIsRemoved)
{
    // The download arrives as published, but what it unpacks to (bytes that are not gzip pass
    // through unchanged) is not the program the product ini describes.
    const QByteArray body = "#!/bin/sh\necho not the new updater\n";
    m_Server.setFile(m_Release.path("updater/update.gz"), body);
    // The same field layout as the client case: the download's digest and size are correct, while
    // the promised digest is that of the 8-byte "promised".
    m_Release.line("updater", "update.gz",
                   QString("%1::%2::%3::8::update")
                       .arg(ReleaseFixture::sha512(body))
                       .arg(body.size())
                       .arg(ReleaseFixture::sha512("promised")));
    m_Release.plain("updater", "lib.so", "library, unchanged\n");
    ASSERT_TRUE(m_Release.publish("update_linux_amd64.ini"));
    const auto before = treeContents(m_Install.path());

    EXPECT_EQ(run(), TASK_FAILED);
    EXPECT_TRUE(messages().contains("Signature check failed for " + sess("update")))
        << messages().join("\n").toStdString();
    // The self-install (index 4) fails and the post-install command (index 5) stays idle.
    EXPECT_EQ(stepState(4), TASK_FAILED);
    EXPECT_EQ(stepState(5), TASK_IDLE); // no post-install command after a failed self-install
    // The unverified file is removed from the session directory.
    EXPECT_FALSE(QFile::exists(sess("update")));
    EXPECT_EQ(treeContents(m_Install.path()), before);
}

namespace {

// Copies a tree (files only, with their directories).
void copyTree(const QString &from, const QString &to)
{
    const auto files = treeContents(from);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        if (it.value() != "dir")
            testutil::writeFile(to + "/" + it.key(), it.value());
}

} // namespace

// Both steps against what the release tool's publish command writes for a web server.
TEST_F(MainTaskTest, PublishedVersionUpdatesTheUpdaterAndThenTheClient)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString w = work.path();
    publishVersion5100(w);

    // Step one: the updater of version 5000 assembles the new copy.
    QTemporaryDir updaterDir;
    // A plain copy of the 5000 updater stands in for the installed updater.
    copyTree(w + "/v5000/updater", updaterDir.path());
    Configuration::overrideUpdaterDir(updaterDir.path());
    m_Config.m_InstallDir = updaterDir.path();
    m_Config.m_ClientUpdate = 0;
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    EXPECT_EQ(testutil::readFile(sess("update")), fixtureBytes("ensemble/pe32.new"));
    // The updater is fetched as a patch from 5000, at the path the release tool gives it.
    EXPECT_EQ(m_Server.requestCount("/updater-images/client/5100/updater/update.5000._patch_"), 1);

    // Step two: the copy updates the client installation of version 5000.
    copyTree(w + "/v5000/client", m_Install.path());
    m_Config.m_InstallDir = m_Install.path();
    m_Config.m_ClientUpdate = 1;
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    auto expected = treeContents(w + "/v5100/client");
    // Unlike clientRelease, the published command has no second argument, so post.log holds one
    // line.
    expected["post.log"] = "--" + inst("post.log").toUtf8() + "\n";
    // The installation must match the published 5100 tree, so old.txt is gone.
    EXPECT_EQ(treeContents(m_Install.path()), expected);
}

namespace {

// What is wrong with the published patch of the program.
enum class BadPatch {
    OtherBase,   // made from another build of version 1: it does not apply
    OtherTarget, // applies, but gives something else than the program of version 2
};

void PrintTo(BadPatch bad, std::ostream *os)
{
    *os << (bad == BadPatch::OtherBase ? "patch for another base" : "patch to another target");
}

QByteArray otherBuild(const QByteArray &program)
{
    QByteArray b = program;
    // Flips 64 bytes from the middle with XOR 0x5a; for a 1000-byte input, bytes 500 to 563
    // change. The input must be at least 128 bytes long. Applying it twice gives back the
    // original.
    for (int i = b.size() / 2; i < b.size() / 2 + 64; ++i)
        b[i] = char(b[i] ^ 0x5a);
    return b;
}

// The bar of the window: the root's progress, shown up to 1.0, must never go back from the list
// compilation on (the product ini download before it ends below the sum of its parts) and must
// end at exactly 1.0.
void expectBarMonotonicToOne(const QStringList &events)
{
    // QStringList::indexOf with a QRegExp needs the whole entry to match, hence the trailing ".*".
    const int from = events.indexOf(QRegExp("message:Compiling download and replace list.*"));
    ASSERT_GE(from, 0);
    // filter only needs a partial match, so the anchor keeps just the progress events.
    const QStringList progress = events.mid(from).filter(QRegExp("^progress:"));
    ASSERT_FALSE(progress.isEmpty());
    for (int i = 1; i < progress.size(); ++i)
        EXPECT_GE(qMin(progress.at(i).mid(9).toDouble(), 1.0),
                  qMin(progress.at(i - 1).mid(9).toDouble(), 1.0))
            << progress.join(" ").toStdString();
    // The last entry must read exactly "progress:1".
    EXPECT_EQ(progress.last(), "progress:1") << progress.join(" ").toStdString();
}

// The index of a request for `path` in the server's log, -1 when it was never asked for.
int requestIndex(const TestHttpServer &server, const QString &path)
{
    return server.requestLog().indexOf(path);
}

// Step two with a patch of the program that the product ini offers but that is wrong. The session
// record lies in the session directory, beside the updater copy that runs this step.
class FallbackTest : public MainTaskTest, public ::testing::WithParamInterface<BadPatch> {
protected:
    void SetUp() override
    {
        MainTaskTest::SetUp();
        // Step two's record is in the session; update/streams set to 2 must survive the record
        // being rewritten when a failed patch is noted.
        recordInSession();
        // The temporary QSettings writes this value when it is destroyed at the end of this
        // statement.
        QSettings(sess("update.ini"), QSettings::IniFormat).setValue("update/streams", 2);
    }

    void installVersionOne()
    {
        testutil::writeFile(inst("tool"), m_Old);
        testutil::writeFile(inst("engine.so"), fixtureBytes("ensemble/pe32.old"));
        testutil::writeFile(inst("old.txt"), "obsolete\n");
    }

    // The program's patch is wrong; the engine's is right; the full program is published too.
    void publish(BadPatch bad, bool fullFileWrongToo = false)
    {
        installVersionOne();
        // otherBuild goes in the base position for OtherBase and in the target position for
        // OtherTarget, so the patch either fails to apply or yields the wrong program.
        if (bad == BadPatch::OtherBase)
            m_Release.patchMadeFrom("client", "tool", m_Old, otherBuild(m_Old), m_New);
        else
            m_Release.patchMadeFrom("client", "tool", m_Old, m_Old, otherBuild(m_New));
        if (fullFileWrongToo) {
            // Bytes that are not gzip pass the gzip unpacker unchanged: not the promised program.
            const QByteArray body = "not the program";
            // Replaces the full file with a gzip entry whose download checks out but unpacks to
            // bytes that do not match m_New's digest and size.
            m_Server.setFile(m_Release.path("client/tool.gz"), body);
            m_Release.line("client", "tool.gz",
                           QString("%1::%2::%3::%4::tool")
                               .arg(ReleaseFixture::sha512(body))
                               .arg(body.size())
                               .arg(ReleaseFixture::sha512(m_New))
                               .arg(m_New.size()));
        } else {
            m_Release.packed("client", "tool", m_New);
        }
        m_Release.patch("client", "engine.so", fixtureBytes("ensemble/pe32.old"),
                        fixtureBytes("ensemble/pe32.new"));
        m_Release.packed("client", "engine.so", fixtureBytes("ensemble/pe32.new"));
        m_Release.plain("client", "post.sh", kPostScript);
        m_Release.line("delete", "old.txt", "0");
        m_Release.line("postinstall", "post.sh", "linux64,__TL3_DIR__/post.log");
        ASSERT_TRUE(m_Release.publish("tl3_client_linux_amd64.ini"));

        // m_Before is taken after version 1 is installed, and m_Expected applies the deletion, the
        // two updates and the post-install output to it.
        m_Before = treeContents(m_Install.path());
        m_Expected = m_Before;
        m_Expected.remove("old.txt");
        m_Expected["tool"] = m_New;
        m_Expected["engine.so"] = fixtureBytes("ensemble/pe32.new");
        m_Expected["post.sh"] = kPostScript;
        m_Expected["post.log"] = "--" + inst("post.log").toUtf8() + "\n";
    }

    QString fallbackLine(BadPatch bad) const
    {
        // The two parameters produce different log lines: one for a patch that cannot be applied,
        // one for a result that does not match.
        return QString(
            bad == BadPatch::OtherBase
                ? "Patch tool._patch_ could not be applied to tool, using the full file instead"
                : "Patch tool._patch_ did not give the expected tool, using the full file instead");
    }
    // Returns a new object that the caller owns; the tests wrap it in unique_ptr.
    QSettings *record() { return new QSettings(sess("update.ini"), QSettings::IniFormat); }

    const QByteArray m_Old = fixtureBytes("ensemble/elf64_x64.old");
    const QByteArray m_New = fixtureBytes("ensemble/elf64_x64.new");
    QMap<QString, QByteArray> m_Before;
};

} // namespace

TEST_P(FallbackTest, FailedPatchIsReplacedByTheFullFileAndSkippedByTheNextRunOfTheSession)
{
    publish(GetParam());
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    EXPECT_EQ(treeContents(m_Install.path()), m_Expected);

    // The patch, then the full file; the good patch of the other file is not fetched again.
    const QString patch = m_Release.path("client/tool._patch_");
    const QString full = m_Release.path("client/tool._lzma2_");
    EXPECT_EQ(m_Server.requestCount(patch), 1);
    EXPECT_EQ(m_Server.requestCount(full), 1);
    // The full file is requested only after the patch fails, as the order in the request log
    // shows.
    EXPECT_LT(requestIndex(m_Server, patch), requestIndex(m_Server, full));
    // engine.so's correct patch is used and its full file is never fetched.
    EXPECT_EQ(m_Server.requestCount(m_Release.path("client/engine.so._patch_")), 1);
    EXPECT_EQ(m_Server.requestCount(m_Release.path("client/engine.so._lzma2_")), 0);

    const QStringList log = messages();
    EXPECT_EQ(log.count(fallbackLine(GetParam())), 1) << log.join("\n").toStdString();
    // The file updates are rolled back before the fallback is logged.
    EXPECT_LT(log.indexOf("rolling back file updates"), log.indexOf(fallbackLine(GetParam())));
    // The failed patch is not left in the session directory.
    EXPECT_FALSE(QFile::exists(sess("tool._patch_")));
    std::unique_ptr<QSettings> rec(record());
    // The record gains the failed patch's path and keeps its other keys, streams included.
    EXPECT_EQ(rec->value("current/failedpatches").toStringList(), QStringList{"client/tool._patch_"});
    EXPECT_EQ(rec->value("current/version").toInt(), kVersion);
    EXPECT_EQ(rec->value("current/tl3dir").toString(), m_Install.path());
    EXPECT_EQ(rec->value("current/type").toString(), "client_linux_amd64");
    EXPECT_EQ(rec->value("update/streams").toInt(), 2);
    // The fallback may not make the bar go backward from the list compilation on.
    expectBarMonotonicToOne(m_Log->m_Events);

    // Version 1 again, same session: the remembered patch is not tried; the full file already
    // lies in the session directory.
    for (const char *f : {"tool", "engine.so", "post.sh", "post.log"})
        QFile::remove(inst(QString(f)));
    installVersionOne();
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    EXPECT_EQ(treeContents(m_Install.path()), m_Expected);
    // Both counts are still 1: the remembered patch is skipped, and the full file is taken from
    // the session instead of the server.
    EXPECT_EQ(m_Server.requestCount(patch), 1);
    EXPECT_EQ(m_Server.requestCount(full), 1);
    EXPECT_FALSE(messages().contains(fallbackLine(GetParam())));
    EXPECT_EQ(m_Task->m_SubTasks.size(), 7); // no step taken again
    expectProgressSums(1.2);
}

TEST_P(FallbackTest, FullFileAlsoWrongFailsTheRunAndLeavesTheInstallationAsItWas)
{
    publish(GetParam(), true);
    EXPECT_EQ(run(), TASK_FAILED);
    EXPECT_EQ(treeContents(m_Install.path()), m_Before);
    const QString patch = m_Release.path("client/tool._patch_");
    const QString full = m_Release.path("client/tool.gz");
    EXPECT_EQ(m_Server.requestCount(patch), 1);
    EXPECT_EQ(m_Server.requestCount(full), 1);
    EXPECT_LT(requestIndex(m_Server, patch), requestIndex(m_Server, full));
    const QStringList log = messages();
    EXPECT_EQ(log.count(fallbackLine(GetParam())), 1);
    // The second failure reads as any failed installation.
    EXPECT_EQ(log.last(), "rolling back file updates") << log.join("\n").toStdString();
    EXPECT_TRUE(log.contains("Signature check failed for " + inst("tool")));
    // Two rollbacks: one before the fallback and one after the full file also fails, the last
    // being the run's final message.
    EXPECT_EQ(log.count("rolling back file updates"), 2);
    // Taken again once: compile, download and replacement after the failed replacement; the
    // deletion and the post-install command never ran.
    ASSERT_EQ(m_Task->m_SubTasks.size(), 10);
    EXPECT_EQ(stepState(4), TASK_FAILED);
    EXPECT_EQ(stepState(5), TASK_FINISHED);
    EXPECT_EQ(stepState(6), TASK_FINISHED);
    EXPECT_EQ(stepState(7), TASK_FAILED);
    // Indexes 8 and 9 are the deletion and the post-install command appended after the retry;
    // neither ran.
    EXPECT_EQ(stepState(8), TASK_IDLE);
    EXPECT_EQ(stepState(9), TASK_IDLE);
    std::unique_ptr<QSettings> rec(record());
    // The failed patch is remembered even though the run failed.
    EXPECT_EQ(rec->value("current/failedpatches").toStringList(), QStringList{"client/tool._patch_"});
}

INSTANTIATE_TEST_SUITE_P(Faults, FallbackTest, ::testing::Values(BadPatch::OtherBase, BadPatch::OtherTarget),
                         [](const ::testing::TestParamInfo<BadPatch> &info) {
                             // Names the two instances after the fault, in the test names.
                             return info.param == BadPatch::OtherBase ? "PatchForAnotherBase"
                                                                      : "PatchToAnotherTarget";
                         });

// What the release tool's publish command wrote, after which the program's patch was swapped for
// a valid patch made from another build of 5000, entered with its digest and size in the signed
// product ini.
TEST_F(MainTaskTest, PublishedTreeWithAPatchForAnotherBaseUpdatesThroughTheFullFile)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString w = work.path();
    publishVersion5100(w);
    const QString tool = testutil::releaseTool();
    const QString published = w + "/www/updater-images/client/5100/";
    // The release tool's name for the program's patch from 5000.
    const QString patchPath = "client/bin/tl3client_linux_amd64.5000._patch_";
    testutil::writeFile(w + "/other", otherBuild(fixtureBytes("ensemble/elf64_x64.old")));
    // Overwrites the published patch with a valid patch from otherBuild of 5000 to the 5100
    // program, so it cannot apply to the installed 5000.
    ASSERT_EQ(
        testutil::runProgram(tool, {"patch", w + "/other", w + "/v5100/client/bin/tl3client_linux_amd64",
                                    published + patchPath}),
        0);
    const QByteArray patch = testutil::readFile(published + patchPath);
    const QString ini = w + "/tl3_client_linux_amd64.ini";
    // Unpacks the signed product ini so its patch line can be edited.
    ASSERT_EQ(testutil::runProgram(tool, {"unpack", published + "tl3_client_linux_amd64.ini._lzma2_", ini}),
              0);
    QList<QByteArray> lines = testutil::readFile(ini).split('\n');
    int changed = 0;
    for (QByteArray &line : lines) {
        const int eq = line.indexOf('=');
        // Only the line whose key ends with the program's 5000 patch name is changed.
        if (eq < 0 || !line.left(eq).endsWith("tl3client_linux_amd64.5000._patch_"))
            continue;
        QList<QByteArray> fields = line.mid(eq + 1).split(':');
        // Splitting "a::b::c::d::e" on ':' gives 9 parts with empty ones between, so fields 0 and
        // 2 are the download's digest and size.
        ASSERT_EQ(fields.size(), 9); // five fields between "::"
        fields[0] = ReleaseFixture::sha512(patch).toLatin1();
        fields[2] = QByteArray::number(patch.size());
        line = line.left(eq + 1) + fields.join(':');
        ++changed;
    }
    ASSERT_EQ(changed, 1);
    testutil::writeFile(ini, lines.join('\n'));
    // Repacks the edited ini, then signs it again with the demo key.
    ASSERT_EQ(testutil::runProgram(
                  tool, {"pack", ini, published + "tl3_client_linux_amd64.ini._lzma2_", "--plain"}),
              0);
    ASSERT_EQ(testutil::runProgram(
                  tool, {"sign", ini, "--key", QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem")}),
              0);
    ASSERT_TRUE(QFile::remove(published + "tl3_client_linux_amd64.ini.sig"));
    // The new signature replaces the one the publish command wrote.
    ASSERT_TRUE(QFile::rename(ini + ".sig", published + "tl3_client_linux_amd64.ini.sig"));
    for (const QString &f : {patchPath, QString("tl3_client_linux_amd64.ini._lzma2_"),
                             QString("tl3_client_linux_amd64.ini.sig")})
        m_Server.setFile("/updater-images/client/5100/" + f, testutil::readFile(published + f));

    // Step two on an installation of 5000.
    recordInSession();
    copyTree(w + "/v5000/client", m_Install.path());
    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    auto expected = treeContents(w + "/v5100/client");
    expected["post.log"] = "--" + inst("post.log").toUtf8() + "\n";
    EXPECT_EQ(treeContents(m_Install.path()), expected);
    const QString patchRequest = "/updater-images/client/5100/" + patchPath;
    const QString fullRequest = "/updater-images/client/5100/client/bin/tl3client_linux_amd64._lzma2_";
    EXPECT_EQ(m_Server.requestCount(patchRequest), 1);
    EXPECT_EQ(m_Server.requestCount(fullRequest), 1);
    // The bad patch is tried first and the full program is fetched only afterwards, and each is
    // fetched once.
    EXPECT_LT(requestIndex(m_Server, patchRequest), requestIndex(m_Server, fullRequest));
    EXPECT_TRUE(messages().contains("Patch bin/tl3client_linux_amd64.5000._patch_ could not be applied to "
                                    "bin/tl3client_linux_amd64, using the full file instead"))
        << messages().join("\n").toStdString();
    QSettings record(sess("update.ini"), QSettings::IniFormat);
    // The record stores the path relative to the release, here client/bin/....
    EXPECT_EQ(record.value("current/failedpatches").toStringList(), QStringList{patchPath});
}

TEST_F(MainTaskTest, CancelDuringTheFallbackEndsCanceledWithTheInstallationAsItWas)
{
    // No session record: the fallback still runs, only nothing is remembered.
    Configuration::overrideUpdaterDir(m_Session.path());
    testutil::writeFile(inst("tool"), fixtureBytes("ensemble/elf64_x64.old"));
    m_Release.patchMadeFrom("client", "tool", fixtureBytes("ensemble/elf64_x64.old"),
                            otherBuild(fixtureBytes("ensemble/elf64_x64.old")),
                            fixtureBytes("ensemble/elf64_x64.new"));
    m_Release.packed("client", "tool", fixtureBytes("ensemble/elf64_x64.new"));
    ASSERT_TRUE(m_Release.publish("tl3_client_linux_amd64.ini"));
    TestHttpServer::Response held = TestHttpServer::Response::ok("held");
    held.hold = true;
    // The full program is held, so the cancel arrives while the fallback download is in flight.
    m_Server.setResponse(m_Release.path("client/tool._lzma2_"), held);
    const auto before = treeContents(m_Install.path());

    m_Task.reset(new MainTaskSpecification(&m_Manager, &m_Config, nullptr, 1.0));
    m_Log.reset(new SignalLog(m_Task.get()));
    m_Task->execute();
    // One held request means the patch has failed and the fallback has started.
    ASSERT_TRUE(waitUntil([this] { return m_Server.heldCount() == 1; }, 30000));
    m_Task->cancel();
    ASSERT_TRUE(waitUntil([this] { return m_Log->ends() > 0; }, 30000));
    drainEvents();
    EXPECT_EQ(m_Task->m_TaskState, TASK_CANCELED);
    EXPECT_EQ(m_Log->ends(), 1);
    EXPECT_EQ(treeContents(m_Install.path()), before);
    // With no record to begin with, none is created, not even for the failed patch.
    EXPECT_FALSE(QFile::exists(sess("update.ini")));
}

TEST_F(UpdaterRunTest, FailedPatchOfTheNewUpdaterIsReplacedByTheFullFile)
{
    const QByteArray old = fixtureBytes("ensemble/elf64_x64.old");
    // A patch from another build of the old updater, so it cannot apply to the installed one.
    m_Release.patchMadeFrom("updater", "update", old, otherBuild(old),
                            fixtureBytes("ensemble/elf64_x64.new"));
    m_Release.packed("updater", "update", fixtureBytes("ensemble/elf64_x64.new"));
    m_Release.plain("updater", "lib.so", "library, unchanged\n");
    ASSERT_TRUE(m_Release.publish("update_linux_amd64.ini"));
    const auto before = treeContents(m_Install.path());

    ASSERT_EQ(run(), TASK_FINISHED) << messages().join("\n").toStdString();
    EXPECT_EQ(testutil::readFile(sess("update")), fixtureBytes("ensemble/elf64_x64.new"));
    // The full-file path also leaves the new updater executable.
    EXPECT_EQ(mode(sess("update")), 0755);
    const QString patch = m_Release.path("updater/update._patch_");
    const QString full = m_Release.path("updater/update._lzma2_");
    EXPECT_LT(requestIndex(m_Server, patch), requestIndex(m_Server, full));
    EXPECT_EQ(m_Server.requestCount(full), 1);
    EXPECT_TRUE(
        messages().contains("Patch update._patch_ could not be applied to update, using the full file "
                            "instead"));
    expectBarMonotonicToOne(m_Log->m_Events);

    // Remembered in step one's record, beside the installed updater; the copy's record is the
    // session's own for step two, which has patches of its own.
    QSettings record(inst("update.ini"), QSettings::IniFormat);
    // This run's failed patch is written to step one's record beside the installed updater, with
    // its session directory kept.
    EXPECT_EQ(record.value("current/failedpatches").toStringList(), QStringList{"updater/update._patch_"});
    EXPECT_EQ(record.value("current/dir").toString(), m_Session.path());
    auto after = treeContents(m_Install.path());
    auto unchanged = before;
    // Apart from its record, the installation is unchanged.
    after.remove("update.ini");
    unchanged.remove("update.ini");
    EXPECT_EQ(after, unchanged);
    QSettings copyRecord(sess("update.ini"), QSettings::IniFormat);
    EXPECT_EQ(copyRecord.value("current/dir").toString(), m_Session.path());
    // The copy in the session gets a record of its own, without this failed patch.
    EXPECT_FALSE(copyRecord.contains("current/failedpatches"));
}

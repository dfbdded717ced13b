// The updater program as a whole: exit codes, its log file, the start-up clean-up, a second start,
// no display, and a run without arguments against the version server. A copy of the program runs
// from a scratch directory.
#include "UpdateMessage.pb.h"
#include "qtprint.h"
#include "testhttpserver.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Holds one run's outcome; exitCode stays -1 when the program did not start, did not finish within
// the time limits, or did not exit normally.
struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Each test gets a fresh scratch root with "tmp", "app" and "config" below it, and runs a copy of
// the program from "app" under the name "update", so the start-up clean-up and the logs only touch
// scratch directories.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid());
        m_Temp = m_Root.path() + "/tmp";
        m_App = m_Root.path() + "/app";
        ASSERT_TRUE(QDir().mkpath(m_Temp));
        ASSERT_TRUE(QDir().mkpath(m_App));
        ASSERT_TRUE(QDir().mkpath(m_Root.path() + "/config"));
        m_Program = m_App + "/update";
        // TL3_UPDATE_PROGRAM is a path supplied at build time; the copy cannot clash with an
        // existing file because "app" was just created empty.
        ASSERT_TRUE(QFile::copy(TL3_UPDATE_PROGRAM, m_Program));
    }

    // TMPDIR moves the program's temporary directory (log marker, log directory, session
    // directories) into the scratch root, TL3_CONFIG_DIR does the same for configuration,
    // "offscreen" lets a window open without a display, and XDG_RUNTIME_DIR keeps per-user runtime
    // files in the scratch root.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", m_Temp);
        env.insert("TL3_CONFIG_DIR", m_Root.path() + "/config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", m_Root.path());
        return env;
    }

    // Waits up to 10 s for the start and 30 s for the end; on either timeout the process is killed
    // and the default result (exit code -1, empty output) is returned, so a hanging program fails
    // the exit-code check instead of blocking the suite.
    RunResult run(const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(m_Program, args);
        RunResult r;
        if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        // A crash gives -1 too, so a test expecting 1 or 0 cannot pass on a signal exit.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }

    // Logs land here only when the marker file "tl3_update_log" exists in m_Temp; without it the
    // directory is never created.
    QString logDir() const { return m_Temp + "/talvenor_update_log"; }

    QTemporaryDir m_Root;
    QString m_Temp;
    QString m_App;
    QString m_Program;
};

} // namespace

TEST_F(StartupTest, RejectedCommandLineExitsWithOneAndLogsWhy)
{
    // The empty marker file switches logging on; its content does not matter.
    ASSERT_TRUE(testutil::writeFile(m_Temp + "/tl3_update_log", ""));
    struct Case {
        QStringList args;
        QString fatal;
    };
    // A non-numeric version in the short form and a dotted "1.2" in the "--clientupdate" form;
    // both must be rejected with exit code 1.
    const Case cases[] = {
        {{"client_linux_amd64", "abc"}, "Invalid version nr (abc)"},
        {{"--clientupdate", "client_linux_amd64", "1.2", "3.0.19"}, "Invalid version nr (1.2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        // Cleared for each case, so exactly one log file exists afterwards and it belongs to this
        // run.
        QDir(logDir()).removeRecursively();
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(c.fatal.toUtf8())) << r.err.constData();

        const QStringList files = QDir(logDir()).entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1);
        // The file name comes from the start time: date with dashes, time with underscores, double
        // underscores between parts.
        EXPECT_TRUE(QRegularExpression("^update__\\d{4}-\\d\\d-\\d\\d__\\d\\d_\\d\\d_\\d\\d\\.log$")
                        .match(files[0])
                        .hasMatch())
            << files[0].toStdString();
        const QString log = QString::fromLocal8Bit(testutil::readFile(logDir() + "/" + files[0]));
        // MultilineOption lets ^ and $ match at each line of the log; the stamp carries
        // milliseconds after a colon, then tab, pipe, tab around the level.
        const QRegularExpression started(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\tDebug\t\\|\t"
            "Talvenor updater started$",
            QRegularExpression::MultilineOption);
        EXPECT_TRUE(started.match(log).hasMatch()) << log.toStdString();
        EXPECT_TRUE(log.contains("\t|\tDebug\t|\tFailed to parse command line options, aborting\n"))
            << log.toStdString();
        // The first argument logged is the program's own path, here the copy in m_App.
        EXPECT_TRUE(log.contains("parseCommandLineOptions (\"" + m_Program + "\""));
    }
}

// Leftovers are Qt 4 libraries and "_old_" libraries, some in plugin subdirectories; "kept" shows
// that neither an "_old_" prefix alone nor a plugin directory alone is enough for removal.
TEST_F(StartupTest, StartRemovesWhatAnEarlierSelfUpdateLeftBehind)
{
    const QStringList leftovers = {"_old_update",
                                   "libQtCore.so.4",
                                   "libQtSql.so.4",
                                   "old/_old_libQtCore.so.4",
                                   "imageformats/_old_libqjpeg.so",
                                   "accessible/_old_libqtaccessiblewidgets.so",
                                   "sqldrivers/_old_libsqlite.so"};
    const QStringList kept = {"libQt5Core.so.5", "_old_readme.txt", "imageformats/libqjpeg.so",
                              "sqldrivers/libQt5Sql.so.5"};
    // Parent directories are made first; every file just holds "x".
    for (const QString &f : leftovers + kept)
        ASSERT_TRUE(QDir().mkpath(QFileInfo(m_App + "/" + f).path()) &&
                    testutil::writeFile(m_App + "/" + f, "x"));
    // The clean-up comes before the command line is read, so a rejected one still gets it.
    EXPECT_EQ(run({"client_linux_amd64", "abc"}).exitCode, 1);
    for (const QString &f : leftovers)
        EXPECT_FALSE(QFileInfo::exists(m_App + "/" + f)) << f.toStdString();
    for (const QString &f : kept)
        EXPECT_TRUE(QFileInfo::exists(m_App + "/" + f)) << f.toStdString();
    // "old" held only a leftover, so it ends empty and is removed as well.
    EXPECT_FALSE(QFileInfo::exists(m_App + "/old")); // emptied, then removed
    EXPECT_FALSE(QFileInfo::exists(logDir()));       // no marker, no log

    // Now "old" holds a file that is not a leftover; the directory must survive, so only an
    // emptied "old" goes.
    ASSERT_TRUE(testutil::writeFile(m_App + "/old/something_else", "x"));
    EXPECT_EQ(run({"client_linux_amd64", "abc"}).exitCode, 1);
    EXPECT_TRUE(QFileInfo::exists(m_App + "/old/something_else"));
}

// X11 platform with both display variables removed: the program must report once on stderr with
// the "update: " prefix and exit normally with 1.
TEST_F(StartupTest, WithoutADisplayOneLineAndStatusOne)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", m_Temp);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    p.setProcessEnvironment(env);
    p.start(m_Program, QStringList{"client_linux_amd64", "12345"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    const QByteArray err = p.readAllStandardError();
    EXPECT_TRUE(err.contains("update: cannot open a window:")) << err.constData();
    // Exactly one occurrence of the prefix, i.e. one line and no further Qt messages carrying it.
    EXPECT_EQ(err.count("update: "), 1) << err.constData();
}

namespace {

// The program running in the background while the test's own event loop serves it.
class BackgroundProgram {
public:
    // Starts without waiting. The destructor kills and waits up to 10 s, so no instance outlives
    // its test, even after a failed assertion.
    BackgroundProgram(const QString &program, const QProcessEnvironment &env, const QStringList &args = {})
    {
        m_Process.setProcessEnvironment(env);
        m_Process.start(program, args);
    }
    ~BackgroundProgram()
    {
        m_Process.kill();
        m_Process.waitForFinished(10000);
    }
    QProcess m_Process;
};

// Concatenates every file in dir; an absent directory gives an empty result, so polling before the
// log exists just returns false.
QByteArray allLogs(const QString &dir)
{
    QByteArray text;
    for (const QString &f : QDir(dir).entryList(QDir::Files))
        text += testutil::readFile(dir + "/" + f);
    return text;
}

} // namespace

// The first instance logs "SingleInstanceChecker listen" once it is ready; waiting for that line
// first ensures the second start finds it.
TEST_F(StartupTest, SecondStartExitsZeroAndWakesTheFirstWindow)
{
    ASSERT_TRUE(testutil::writeFile(m_Temp + "/tl3_update_log", ""));
    // A target from the channel file and a file server nobody answers on: the first instance
    // simply stays open.
    ASSERT_TRUE(
        testutil::writeFile(m_App + "/update.ini", "[Channel]\nalpha=http://127.0.0.1:1/a\nalphaRevno=7\n"));
    // Started without arguments, like the second one below.
    BackgroundProgram first(m_Program, environment());
    ASSERT_TRUE(testnet::waitUntil(
        [&]() { return allLogs(logDir()).contains("SingleInstanceChecker listen"); }, 20000));

    // The second start must end with 0 after detecting the first, and the first must log the
    // activation with "#".
    const RunResult second = run({});
    EXPECT_EQ(second.exitCode, 0) << second.err.constData();
    EXPECT_TRUE(allLogs(logDir()).contains("Detected other instance running, aborting"));
    EXPECT_TRUE(testnet::waitUntil(
        [&]() { return allLogs(logDir()).contains("onOtherInstanceActivate \"#\""); }, 10000));
    // Being activated does not end the first instance.
    EXPECT_EQ(first.m_Process.state(), QProcess::Running);
}

// The served Versions message lists one channel, "alpha", at 5200; update.ini points that
// channel's file server at the same test server under "files".
TEST_F(StartupTest, WithoutArgumentsTheProgramAsksTheVersionServerAndStartsThatSession)
{
    TestHttpServer server;
    talvenor::update::Versions versions;
    versions.set_licenseagreementid(1);
    auto *alpha = versions.add_channels();
    alpha->set_name("alpha");
    alpha->set_version_number(5200);
    alpha->set_version_string("3.2.0-a1");
    server.setFile("/tl3-client-2", QByteArray::fromStdString(versions.SerializeAsString()));
    ASSERT_TRUE(testutil::writeFile(m_App + "/update.ini",
                                    "[Channel]\nalpha=" + server.baseUrl().toUtf8() + "files\n"));
    QProcessEnvironment env = environment();
    // Points the version lookup at the test server's "/tl3-client-2" path.
    env.insert("TL3_VERSION_SERVER_URL", server.baseUrl() + "tl3-client-2");

    BackgroundProgram program(m_Program, env);
    // The session of the server's version begins with its product ini.
    ASSERT_TRUE(testnet::waitUntil(
        [&]() { return !server.requestLog().filter(QRegularExpression("^/files/5200/")).isEmpty(); }, 30000))
        << server.requestLog().join(' ').toStdString();
    // The version file is asked for first and only once; then the session fetches files under
    // "/files/5200/", creates talvenor_temp_0 in TMPDIR and writes version=5200 into update.ini.
    EXPECT_EQ(server.requestLog().first(), "/tl3-client-2");
    EXPECT_EQ(server.requestCount("/tl3-client-2"), 1);
    EXPECT_TRUE(QFileInfo::exists(m_Temp + "/talvenor_temp_0"));
    EXPECT_TRUE(testutil::readFile(m_App + "/update.ini").contains("version=5200"));
}

// The log file: marker, place, name, line format, and refusal of places planted by others.
#include "qtprint.h"
#include "startup/updaterlog.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Fixed start time for most tests; kFileName is the name logFileName must derive from it.
const QDateTime kStart(QDate(2016, 5, 3), QTime(14, 22, 10));
const char *const kFileName = "update__2016-05-03__14_22_10.log";

QString logPath(const QString &temp)
{
    return temp + "/talvenor_update_log/" + kFileName;
}

// Creates the empty marker that switches logging on for this temporary directory.
bool touchMarker(const QString &temp)
{
    return testutil::writeFile(temp + "/tl3_update_log", "");
}

// Lists hidden entries and System ones too (FIFOs, sockets, broken links), so emptiness checks see
// everything left behind.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System | QDir::Hidden);
}

} // namespace

// Without the marker the log is disabled, has no file, drops every write (a fatal one included,
// without aborting) and creates nothing in temp.
TEST(UpdaterLogTest, NoMarkerNoDirectoryNoFile)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    {
        UpdaterLog log(temp.path(), kStart);
        EXPECT_FALSE(log.enabled());
        EXPECT_EQ(log.file, nullptr);
        log.write(QtDebugMsg, "lost", kStart);
        log.write(QtFatalMsg, "lost too", kStart);
    }
    EXPECT_TRUE(entries(temp.path()).isEmpty());
}

TEST(UpdaterLogTest, LinesHaveTheExactFormat)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The marker may be a directory as well; its content is never read.
    ASSERT_TRUE(QDir().mkpath(temp.path() + "/tl3_update_log"));
    {
        UpdaterLog log(temp.path(), kStart);
        EXPECT_TRUE(log.enabled());
        ASSERT_NE(log.file, nullptr);
        EXPECT_EQ(UpdaterLog::logDirectory(temp.path()), temp.path() + "/talvenor_update_log/");
        // Milliseconds are zero-padded to three digits (7 gives "007"); adding 993 ms gives
        // 14:22:11:000.
        const QDateTime t(QDate(2016, 5, 3), QTime(14, 22, 10, 7));
        log.write(QtDebugMsg, "startTl3Client \"/opt/tl3/tl3client_runscript.sh\"", t);
        log.write(QtWarningMsg, "warned", t.addMSecs(993));
        log.write(QtCriticalMsg, "critical", t.addSecs(3600));
        log.write(QtFatalMsg, "fatal", t.addDays(1));
        log.write(QtInfoMsg, "info", QDateTime(QDate(2017, 12, 31), QTime(23, 59, 59, 999)));
        // A value outside Qt's message types produces no line; "expected" has none for it.
        log.write(QtMsgType(42), "unknown type writes nothing", t);
        // Newlines and tabs in the text are written unchanged, so one message may span two lines
        // of the file.
        log.write(QtDebugMsg, "first line\nsecond line\ttab", t);
    }
    const QByteArray expected = "2016-05-03 14:22:10:007\t|\tDebug\t|\tstartTl3Client "
                                "\"/opt/tl3/tl3client_runscript.sh\"\n"
                                "2016-05-03 14:22:11:000\t|\tWarning\t|\twarned\n"
                                "2016-05-03 15:22:10:007\t|\tCritical\t|\tcritical\n"
                                "2016-05-04 14:22:10:007\t|\tFatal\t|\tfatal\n"
                                "2017-12-31 23:59:59:999\t|\tInfo\t|\tinfo\n"
                                "2016-05-03 14:22:10:007\t|\tDebug\t|\tfirst line\nsecond line\ttab\n";
    EXPECT_EQ(testutil::readFile(logPath(temp.path())), expected);
    // The directory holds the single log file and nothing else.
    EXPECT_EQ(entries(temp.path() + "/talvenor_update_log"), QStringList{kFileName});
}

TEST(UpdaterLogTest, FileNameFromStartTime)
{
    // Milliseconds are dropped, not rounded: 00:00:05.999 gives "05".
    EXPECT_EQ(UpdaterLog::logFileName(kStart), kFileName);
    EXPECT_EQ(UpdaterLog::logFileName(QDateTime(QDate(1999, 12, 31), QTime(0, 0, 5, 999))),
              "update__1999-12-31__00_00_05.log");
}

// Two logs with the same start second share one file name; the second appends instead of
// truncating, and the first's later line lands after it.
TEST(UpdaterLogTest, SameSecondAppendsToTheEarlierFile)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(touchMarker(temp.path()));
    // The first instance still runs and writes while the second one starts.
    UpdaterLog first(temp.path(), kStart);
    first.write(QtDebugMsg, "first", kStart);
    {
        UpdaterLog second(temp.path(), kStart);
        second.write(QtDebugMsg, "second", kStart);
    }
    first.write(QtDebugMsg, "first again", kStart);
    first.close();
    EXPECT_EQ(testutil::readFile(logPath(temp.path())),
              "2016-05-03 14:22:10:000\t|\tDebug\t|\tfirst\n"
              "2016-05-03 14:22:10:000\t|\tDebug\t|\tsecond\n"
              "2016-05-03 14:22:10:000\t|\tDebug\t|\tfirst again\n");
}

// A FIFO with no reader would block a plain open for writing; the log must refuse it at once,
// staying enabled (marker present) but with no file.
TEST(UpdaterLogTest, FifoAtTheFileNameIsRefusedWithoutWaiting)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(touchMarker(temp.path()));
    ASSERT_TRUE(QDir().mkdir(temp.path() + "/talvenor_update_log"));
    ASSERT_EQ(::mkfifo(logPath(temp.path()).toLocal8Bit().constData(), 0600), 0);
    // Without a reader, a blocking open would never return: this test would hang.
    UpdaterLog log(temp.path(), kStart);
    EXPECT_TRUE(log.enabled());
    EXPECT_EQ(log.file, nullptr);
}

// Each case plants something at the log's directory or file name; the log must stay enabled with
// no file, leave the victim's content unchanged and add nothing next to it.
TEST(UpdaterLogTest, RefusesPlacesPlantedByOthers)
{
    struct Case {
        const char *name;
        // Prepares temp (marker already there) and victim; returns false when it could not.
        std::function<bool(const QString &temp, const QString &victim)> plant;
    };
    const QString victimContent = "precious";
    const Case cases[] = {
        {"log directory is a link to another directory",
         [](const QString &temp, const QString &victim) {
             // The link targets the victim's directory, which already holds a file of the log's
             // name, so following the link would append to the victim.
             const QString other = QFileInfo(victim).path();
             return ::symlink(other.toLocal8Bit().constData(),
                              (temp + "/talvenor_update_log").toLocal8Bit().constData()) == 0;
         }},
        {"log file is a link to another file",
         [](const QString &temp, const QString &victim) {
             return QDir().mkdir(temp + "/talvenor_update_log") &&
                    ::symlink(victim.toLocal8Bit().constData(), logPath(temp).toLocal8Bit().constData()) == 0;
         }},
        {"log file is a hard link to another file",
         [](const QString &temp, const QString &victim) {
             // A hard link shares the victim's file, so even a path that is no symlink must be
             // refused here.
             return QDir().mkdir(temp + "/talvenor_update_log") &&
                    ::link(victim.toLocal8Bit().constData(), logPath(temp).toLocal8Bit().constData()) == 0;
         }},
        {"log directory is a plain file",
         [](const QString &temp, const QString &) {
             // A plain file where the directory is expected.
             return testutil::writeFile(temp + "/talvenor_update_log", "x");
         }},
        {"log file is a directory",
         [](const QString &temp, const QString &) { return QDir().mkpath(logPath(temp)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temp;
        QTemporaryDir other;
        ASSERT_TRUE(temp.isValid() && other.isValid());
        ASSERT_TRUE(touchMarker(temp.path()));
        // Same name as the log file, so any followed link would reach it.
        const QString victim = other.path() + "/" + kFileName; // same name, to catch a followed link
        ASSERT_TRUE(testutil::writeFile(victim, victimContent.toUtf8()));
        ASSERT_TRUE(c.plant(temp.path(), victim));
        {
            UpdaterLog log(temp.path(), kStart);
            EXPECT_TRUE(log.enabled());
            EXPECT_EQ(log.file, nullptr);
            log.write(QtDebugMsg, "must go nowhere", kStart);
        }
        EXPECT_EQ(testutil::readFile(victim), victimContent.toUtf8());
        // Only the victim is left in "other": no file was created there either.
        EXPECT_EQ(entries(other.path()), QStringList{kFileName});
    }
}

// Changing a directory's owner needs root; without it the test is skipped.
TEST(UpdaterLogTest, RefusesDirectoryOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(touchMarker(temp.path()));
    const QString dir = temp.path() + "/talvenor_update_log";
    ASSERT_TRUE(QDir().mkdir(dir));
    // Mode 0777 makes the directory writable by everyone, so only its owner (uid and gid 65534,
    // not the test's) can cause the refusal.
    ASSERT_EQ(::chmod(dir.toLocal8Bit().constData(), 0777), 0);
    ASSERT_EQ(::chown(dir.toLocal8Bit().constData(), 65534, 65534), 0);
    {
        UpdaterLog log(temp.path(), kStart);
        EXPECT_EQ(log.file, nullptr);
        log.write(QtDebugMsg, "must go nowhere", kStart);
    }
    // Nothing was written into the foreign directory.
    EXPECT_TRUE(entries(dir).isEmpty());
}

// The only test that creates the process-wide log: it points the system temporary directory at a
// scratch directory first. Each test runs in its own process under CTest.
TEST(UpdaterLogTest, HandlerWritesWholeLinesFromManyThreadsAndAbortsAfterFatal)
{
    // TMPDIR points at the scratch directory only while the single instance is created, then is
    // restored or unset as before.
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ASSERT_TRUE(touchMarker(temp.path()));
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    UpdaterLog *log = UpdaterLog::instance();
    if (hadTmp)
        qputenv("TMPDIR", savedTmp);
    else
        qunsetenv("TMPDIR");
    // The process-wide flag and file are set up from the marker found at creation.
    ASSERT_TRUE(s_LogEnabled);
    ASSERT_NE(log->file, nullptr);
    // A second call returns the same object and opens nothing new.
    EXPECT_EQ(UpdaterLog::instance(), log);

    // Removing the marker later changes nothing.
    ASSERT_TRUE(QFile::remove(temp.path() + "/tl3_update_log"));

    const int threads = 4;
    const int perThread = 2000;
    // Counts workers not yet at the start line; each decrements and spins until all have arrived.
    std::atomic<int> waiting{threads};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &waiting]() {
            const QMessageLogContext context;
            // All start together, so that their messages really overlap.
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                updaterMessageHandler(QtDebugMsg, context,
                                      QString("worker %1 message %2 %3").arg(t).arg(i).arg(QString(40, 'x')));
        });
    }
    for (std::thread &w : workers)
        w.join();

    const QMessageLogContext context;
    // The death test runs the fatal call in a child process; the child must die, and the empty
    // pattern accepts any stderr.
    EXPECT_DEATH(updaterMessageHandler(QtFatalMsg, context, "journal broken"), "");
    // The parent goes on writing after the child's fatal line.
    updaterMessageHandler(QtWarningMsg, context, "after");

    const QStringList files = entries(temp.path() + "/talvenor_update_log");
    ASSERT_EQ(files.size(), 1);
    const QString content =
        QString::fromLocal8Bit(testutil::readFile(temp.path() + "/talvenor_update_log/" + files[0]));
    ASSERT_TRUE(content.endsWith('\n'));
    // The trailing newline leaves an empty last element, removed next.
    QStringList lines = content.split('\n');
    lines.removeLast();
    // 8000 worker lines, then the Fatal line, then the Warning line.
    ASSERT_EQ(lines.size(), threads * perThread + 2);
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\t");
    const QRegularExpression debugLine(stamp.pattern() + "Debug\t\\|\tworker (\\d) message (\\d+) x{40}$");
    QSet<QString> seen;
    for (int i = 0; i < threads * perThread; ++i) {
        const QRegularExpressionMatch m = debugLine.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        seen.insert(m.captured(1) + "/" + m.captured(2));
    }
    // As many distinct worker/index pairs as messages: none lost or doubled.
    EXPECT_EQ(seen.size(), threads * perThread);
    EXPECT_TRUE(QRegularExpression(stamp.pattern() + "Fatal\t\\|\tjournal broken$")
                    .match(lines[lines.size() - 2])
                    .hasMatch())
        << lines[lines.size() - 2].toStdString();
    EXPECT_TRUE(QRegularExpression(stamp.pattern() + "Warning\t\\|\tafter$").match(lines.last()).hasMatch());
}

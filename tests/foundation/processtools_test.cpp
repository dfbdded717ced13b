// Handing over at the end of a step: the new updater copy and the client's run script are started
// detached, with their directory as working directory. Stand-in scripts record what they got.
#include "qtprint.h"
#include "startup/configuration.h"
#include "startup/processtools.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

QStringList s_Log;

void captureLog(QtMsgType, const QMessageLogContext &, const QString &text)
{
    s_Log << text;
}

class ProcessToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid() && m_Elsewhere.isValid());
        s_Log.clear();
        m_Previous = qInstallMessageHandler(captureLog);
    }
    void TearDown() override { qInstallMessageHandler(m_Previous); }

    // An executable script that writes its working directory and arguments, one a line, to
    // "record" (completed under another name, then renamed, so a reader never sees half of it).
    void recorder(const QString &name)
    {
        const QString path = m_Dir.path() + "/" + name;
        ASSERT_TRUE(testutil::writeFile(
            path, "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > \"$(dirname \"$0\")/record.part\"\n"
                  "mv \"$(dirname \"$0\")/record.part\" \"$(dirname \"$0\")/record\"\n"));
        ASSERT_TRUE(ProcessTools::makeExecutable(path));
    }
    // What the started program recorded (waits for the detached process to write it).
    QStringList record()
    {
        const QString path = m_Dir.path() + "/record";
        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(path) && timer.elapsed() < 10000)
            QThread::msleep(10);
        return QString::fromUtf8(testutil::readFile(path)).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir m_Dir, m_Elsewhere;
    QtMessageHandler m_Previous = nullptr;
};

} // namespace

TEST_F(ProcessToolsTest, NewUpdaterGetsTheClientRunArgumentsInItsDirectory)
{
    recorder("update");
    // The updater's own working directory is somewhere else.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(m_Elsewhere.path());
    ProcessTools::startClientUpdater(
        m_Dir.path(), {"--clientupdate", Configuration::productName(true), QString::number(5100), "#"});
    QDir::setCurrent(cwd);
    EXPECT_EQ(record(), QStringList({QDir(m_Dir.path()).canonicalPath(), "--clientupdate",
                                     "client_linux_amd64", "5100", "#"}));
}

TEST_F(ProcessToolsTest, MissingUpdaterStartsNothingAndLogsThePath)
{
    recorder("tl3client_runscript.sh"); // present, but not what is asked for
    ProcessTools::startClientUpdater(m_Dir.path(), {"--clientupdate"});
    EXPECT_TRUE(s_Log.contains("Failed to find \"" + m_Dir.path() + "/update\""))
        << s_Log.join("\n").toStdString();
    // Give a wrongly started program time to show itself.
    QThread::msleep(300);
    EXPECT_FALSE(QFile::exists(m_Dir.path() + "/record"));
}

TEST_F(ProcessToolsTest, RunScriptStartsInTheInstallDirectory)
{
    recorder("tl3client_runscript.sh");
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(m_Elsewhere.path());
    ProcessTools::startTl3Client(m_Dir.path());
    QDir::setCurrent(cwd);
    EXPECT_EQ(record(), QStringList{QDir(m_Dir.path()).canonicalPath()});
    EXPECT_TRUE(s_Log.contains("starting  \"" + m_Dir.path() + "/tl3client_runscript.sh\""))
        << s_Log.join("\n").toStdString();
}

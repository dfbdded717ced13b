// The end of the updater copy's assembly, which runs whatever the files were: the new program made
// executable, the session record handed over, the translations copied without overwriting.
#include "installtestutil.h"

#include "install/updateselfunziptaskspecification.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Tests that the last step of building the updater copy still runs when there is nothing to
// unpack, when there is only a plain download, and when a file fails. The fixture points the
// configuration at two temporary directories: the install and updater directory, which holds the
// translations, and the session directory. It installs recordWriter as the task's session record
// hook, so each call appends the directory it was given to s_RecordDirs. run() builds the task
// over m_Replaces, drives it through TaskRecorder and keeps the number of subtasks the task
// created.
QStringList s_RecordDirs;
void recordWriter(const QString &dir)
{
    s_RecordDirs << dir;
}

class UpdateSelfUnzipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every path below lies in one of these directories; an ASSERT in SetUp stops the test
        // before its body runs.
        ASSERT_TRUE(m_Updater.isValid() && m_Session.isValid());
        m_Config.m_TempDir = m_Session.path();
        m_Config.m_InstallDir = m_Updater.path();
        // Both overrides are static and outlive the test, which is why TearDown resets them.
        Configuration::overrideUpdaterDir(m_Updater.path());
        UpdateSelfUnzipTaskSpecification::setSessionRecordWriter(&recordWriter);
        // The list is static and would otherwise keep the calls from earlier tests.
        s_RecordDirs.clear();
        testutil::writeFile(m_Updater.path() + "/translations/update_de.qm", "de");
        // update_fr.qm exists in both directories with different text, so "fr kept" shows whether
        // the copy overwrote it.
        testutil::writeFile(m_Updater.path() + "/translations/update_fr.qm", "fr new");
        // The tests expect this file not to reach the session directory.
        testutil::writeFile(m_Updater.path() + "/translations/qt_de.qm", "qt");
        testutil::writeFile(m_Session.path() + "/translations/update_fr.qm", "fr kept");
    }
    void TearDown() override
    {
        // Resetting the hook keeps this file's recordWriter out of later tests.
        UpdateSelfUnzipTaskSpecification::setSessionRecordWriter(nullptr);
        Configuration::overrideUpdaterDir(QString());
    }
    int run()
    {
        UpdateSelfUnzipTaskSpecification task(&m_Replaces, &m_Config, nullptr, 0.4);
        TaskRecorder rec(&task);
        const int state = rec.run();
        // The count is read here because the task is destroyed when run() returns.
        m_SubTasks = task.m_SubTasks.size();
        return state;
    }
    QString sess(const QString &name) const { return m_Session.path() + "/" + name; }

    QTemporaryDir m_Updater, m_Session;
    Configuration m_Config;
    QList<ReplaceEntry> m_Replaces;
    int m_SubTasks = -1;
};

// Returns the permission bits, including setuid, setgid and sticky, for example 0755, or -1 when
// stat fails, such as for a missing file.
int mode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

TEST_F(UpdateSelfUnzipTest, PlainDownloadsOnlyStillCompleteTheCopy)
{
    // A plain download of the program lies in the session directory as the downloader left it.
    testutil::writeFile(sess("update"), "program");
    // Owner read and write only, that is 0600, so a later 0755 can only come from the task.
    QFile::setPermissions(sess("update"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // An entry with no patch fields needs no subtask, which is why the test expects zero.
    m_Replaces = {ReplaceEntry{"updater", "update", QString(), 0, QString(), QString()}};
    EXPECT_EQ(run(), TASK_FINISHED);
    EXPECT_EQ(m_SubTasks, 0);
    EXPECT_EQ(mode(sess("update")), 0755);
    // The record is written exactly once, for the session directory.
    EXPECT_EQ(s_RecordDirs, QStringList{m_Session.path()});
    EXPECT_EQ(testutil::readFile(sess("translations/update_de.qm")), "de");
    EXPECT_EQ(testutil::readFile(sess("translations/update_fr.qm")), "fr kept");
    EXPECT_FALSE(QFile::exists(sess("translations/qt_de.qm")));
}

TEST_F(UpdateSelfUnzipTest, NoProgramInTheCopyChangesNoPermissionAndStillFinishes)
{
    // m_Replaces is empty, so the copy has no program; the log shows the chmod attempt with a
    // false result.
    LogCapture log;
    EXPECT_EQ(run(), TASK_FINISHED);
    EXPECT_GE(log.find("chmod +x \"" + sess("update") + "\" false"), 0);
    EXPECT_FALSE(QFile::exists(sess("update")));
    EXPECT_EQ(s_RecordDirs.size(), 1);
}

TEST_F(UpdateSelfUnzipTest, FailedFileStillEndsWithTheRecordAndTranslations)
{
    // A patch for an installed program that is not there cannot be applied.
    testutil::writeFile(sess("update._patch_"), "not a patch");
    // The entry asks to patch an installed "update" that the updater directory does not contain,
    // using a file that is not a patch.
    m_Replaces = {
        ReplaceEntry{"updater", "update._lzma2_", QString(128, 'a'), 10, "update", "update._patch_"}};
    // The task fails, yet the record and the translation copy still happen.
    EXPECT_EQ(run(), TASK_FAILED);
    EXPECT_EQ(s_RecordDirs.size(), 1);
    EXPECT_EQ(testutil::readFile(sess("translations/update_de.qm")), "de");
    EXPECT_FALSE(QFile::exists(sess("update")));
}

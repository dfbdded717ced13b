// The deletion list: best-effort removal below the installation directory.
#include "install/filedeletelisttaskspecification.h"
#include "installtestutil.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testutil::writeFile;

namespace {

// An empty list only announces itself and finishes.
TEST(FileDeleteList, EmptyListAnnouncesAndFinishes)
{
    QTemporaryDir dir;
    Configuration config;
    config.m_InstallDir = dir.path();
    QList<DeleteEntry> deletes;
    // Entries are relative to m_InstallDir; the last argument, 0.05, is the weight that m_Progress
    // reaches at the end.
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    EXPECT_EQ(rec.messages, QStringList{"Starting deleting files"});
}

// Best effort: a missing file and a non-empty directory removed without recursion are skipped
// silently, yet the list still finishes.
TEST(FileDeleteList, RemovesWhatItCanAndAlwaysFinishes)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    writeFile(root + "/old.txt", "1");
    writeFile(root + "/full/keep.txt", "2");
    writeFile(root + "/tree/sub/f", "3");
    QDir().mkpath(root + "/a/b");
    writeFile(root + "/stay.txt", "4");
    Configuration config;
    config.m_InstallDir = root;
    QList<DeleteEntry> deletes = {
        {"missing.txt", false}, {"old.txt", false}, {"full", false}, {"tree", true}, {"a/b", false}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    // Messages follow the list order, and the skipped entries add none.
    const QStringList expected = {"Starting deleting files", "Deleted file '@/old.txt'",
                                  "Recursively deleted directory '@/tree'", "Deleted directory '@/a/b'"};
    EXPECT_EQ(rec.messages.replaceInStrings(root, "@"), expected);
    EXPECT_FALSE(QFileInfo::exists(root + "/old.txt"));
    EXPECT_TRUE(QFileInfo::exists(root + "/full/keep.txt"));
    EXPECT_FALSE(QFileInfo::exists(root + "/tree"));
    // Removing a/b left a empty, so a went too.
    EXPECT_FALSE(QFileInfo::exists(root + "/a")); // emptied by the removal of a/b
    EXPECT_TRUE(QFileInfo::exists(root + "/stay.txt"));
    EXPECT_DOUBLE_EQ(task.m_Progress, 0.05);
}

// A path that leads out of the installation, by its text or through a link inside it, fails the
// list before anything is removed; a link that stays inside works.
TEST(FileDeleteList, PathsLeadingOutOfTheInstallationFailTheListFirst)
{
    QTemporaryDir dir;
    const QString install = dir.path() + "/install";
    writeFile(dir.path() + "/outside.txt", "1");
    writeFile(dir.path() + "/outdir/secret.txt", "2");
    writeFile(install + "/inside.txt", "3");
    writeFile(install + "/d/keep", "4");
    writeFile(install + "/real/viaLink.txt", "5");
    ASSERT_TRUE(QFile::link("../outdir", install + "/lib"));
    ASSERT_TRUE(QFile::link("real", install + "/alias"));
    Configuration config;
    config.m_InstallDir = install;
    // Each bad path escapes differently: by "..", by an absolute path outside, by naming the
    // installation itself ("", ".", "d/..") or through the lib link that points out.
    const QList<DeleteEntry> bad = {{"../outside.txt", false},
                                    {"d/../../outdir", true},
                                    {dir.path() + "/outside.txt", false},
                                    {"", true},
                                    {".", true},
                                    {"d/..", true},
                                    {"lib/secret.txt", false}};
    for (const DeleteEntry &b : bad) {
        SCOPED_TRACE(b.path.toStdString());
        // A good entry first: an unchanged tree afterwards shows every entry is checked before
        // anything is removed.
        QList<DeleteEntry> deletes = {{"inside.txt", false}, b};
        const QStringList before = treeListing(dir.path());
        FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
        TaskRecorder rec(&task);
        EXPECT_EQ(rec.run(), TASK_FAILED);
        EXPECT_EQ(treeListing(dir.path()), before);
        // The last message quotes the refused path exactly as it was given.
        EXPECT_EQ(rec.messages.last(), QString("Refusing to delete %1 outside the installation").arg(b.path));
    }
    // alias resolves to real inside the installation, so its file is deleted; lib, named itself,
    // is removed as a link while its outside target stays.
    QList<DeleteEntry> deletes = {{"alias/viaLink.txt", false}, {"lib", false}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    EXPECT_FALSE(QFileInfo::exists(install + "/real/viaLink.txt"));
    EXPECT_FALSE(QFileInfo(install + "/lib").isSymLink()); // the link itself, not what it points to
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/outdir/secret.txt"));
}

// Removing an empty directory takes the parents it leaves empty, but never the installation
// directory or what lies above it.
TEST(FileDeleteList, EmptyParentsAreRemovedUpToTheInstallationOnly)
{
    QTemporaryDir dir;
    // The installation lies two levels deep so both it and the directory above can be checked.
    const QString install = dir.path() + "/above/install";
    ASSERT_TRUE(QDir().mkpath(install + "/a/b"));
    Configuration config;
    config.m_InstallDir = install;
    QList<DeleteEntry> deletes = {{"a/b", false}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    EXPECT_FALSE(QFileInfo::exists(install + "/a"));
    EXPECT_TRUE(QFileInfo(install).isDir());
    EXPECT_TRUE(QFileInfo(dir.path() + "/above").isDir());
}

// A list that was reset runs again to its end.
TEST(FileDeleteList, ResetListRunsAgain)
{
    QTemporaryDir dir;
    writeFile(dir.path() + "/one", "1");
    Configuration config;
    config.m_InstallDir = dir.path();
    QList<DeleteEntry> deletes = {{"one", false}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    // Canceled before run(): that run ends TASK_CANCELED.
    task.cancel();
    TaskRecorder rec(&task);
    ASSERT_EQ(rec.run(), TASK_CANCELED);
    task.reset();
    // Cleared so the recorder counts only the second run's end.
    rec.ends = 0;
    EXPECT_EQ(rec.run(5000), TASK_FINISHED);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/one"));
}

TEST(FileDeleteList, CancelBeforeStartDeletesNothing)
{
    QTemporaryDir dir;
    writeFile(dir.path() + "/old.txt", "1");
    Configuration config;
    config.m_InstallDir = dir.path();
    QList<DeleteEntry> deletes = {{"old.txt", false}};
    FileDeleteListTaskSpecification task(&deletes, &config, nullptr, 0.05);
    // A cancel before the start leaves every file in place.
    task.cancel();
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_CANCELED);
    EXPECT_TRUE(QFileInfo::exists(dir.path() + "/old.txt"));
}

} // namespace

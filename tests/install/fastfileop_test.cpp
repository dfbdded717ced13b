// Directory creation, deletion and renaming: outcome, texts, journal entries and what is left on disk.
#include "install/dircreatetaskspecification.h"
#include "install/filedeletetaskspecification.h"
#include "install/filerenametaskspecification.h"
#include "installtestutil.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using testutil::readFile;
using testutil::writeFile;

namespace {

// In the texts below "@" stands for the test's root directory.
struct FastCase {
    // Shown by SCOPED_TRACE, so a failing row names itself.
    const char *name;
    std::function<void(const QString &root)> setUp;
    // Returns a task made with new; the test owns it and deletes it after the checks.
    std::function<TaskSpecification *(const QString &root, RollbackDataList *journal)> make;
    // Expected m_TaskState after execute(), TASK_FINISHED or TASK_FAILED.
    int state;
    // Expected messages in order, with the root replaced by "@".
    QStringList messages;
    QStringList journal; // "op path [originalPath]"
    QStringList present; // relative paths that must exist afterwards
    QStringList absent;  // relative paths that must not
};

// Renders one entry the way the table writes it; for a rename of @/x to @/y this gives the
// FILE_RENAME number, then "@/y @/x", because the entry holds the new path with the old one as
// originalPath.
QString journalText(const RollbackData &d, const QString &root)
{
    QString t = QString::number(d.op) + " " + QString(d.path).replace(root, "@");
    if (!d.originalPath.isEmpty())
        t += " " + QString(d.originalPath).replace(root, "@");
    return t;
}

// ASSERT_TRUE here only leaves this helper, not the calling test, as gtest's fatal assertions do
// in any void function.
void mkdirs(const QString &root, const QStringList &dirs)
{
    for (const QString &d : dirs)
        ASSERT_TRUE(QDir().mkpath(root + "/" + d));
}

// Op numbers as text, so expected journal lines are built the same way journalText builds the
// recorded ones.
const QString DIR = QString::number(RollbackData::DIR_CREATE);
const QString REN = QString::number(RollbackData::FILE_RENAME);

const FastCase kCases[] = {
    {"create existing dir",
     [](const QString &r) { mkdirs(r, {"a"}); },
     [](const QString &r, RollbackDataList *j) {
         // The directory already exists: the task finishes and, having created nothing, journals
         // nothing.
         return new DirCreateTaskSpecification(r + "/a", j, nullptr, 1);
     },
     TASK_FINISHED,
     {},
     {},
     {"a"},
     {}},
    {"create a/b/c below a",
     [](const QString &r) { mkdirs(r, {"a"}); },
     [](const QString &r, RollbackDataList *j) {
         // Every level that was missing gets its own entry, outer level first: a/b, then a/b/c; a
         // existed and is not journaled.
         return new DirCreateTaskSpecification(r + "/a/b/c", j, nullptr, 1);
     },
     TASK_FINISHED,
     {},
     {DIR + " @/a/b", DIR + " @/a/b/c"},
     {"a/b/c"},
     {}},
    {"create over a file",
     [](const QString &r) { writeFile(r + "/f", "x"); },
     [](const QString &r, RollbackDataList *j) {
         // A file in the way fails the task and is left as it was.
         return new DirCreateTaskSpecification(r + "/f", j, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not create dir '@/f' because it already exists and is not a dir"},
     {},
     {"f"},
     {}},
    {"create below a file standing for a parent",
     [](const QString &r) { writeFile(r + "/f", "x"); },
     [](const QString &r, RollbackDataList *j) {
         // The message names f, the first component that is not a directory, not the path asked
         // for, and nothing below f is made.
         return new DirCreateTaskSpecification(r + "/f/g/h", j, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not create dir '@/f' because it already exists and is not a dir"},
     {},
     {"f"},
     {"f/g"}},
    {"create relative single component",
     [](const QString &) {},
     [](const QString &, RollbackDataList *j) {
         // A relative one-level path fails here; unlike the other texts this message names the
         // path without quotes.
         return new DirCreateTaskSpecification("tl3_install_test_no_such_dir", j, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not create dir tl3_install_test_no_such_dir"},
     {},
     {},
     {}},

    {"delete missing, may fail",
     [](const QString &) {},
     [](const QString &r, RollbackDataList *) {
         // Deletions take no journal; the first argument decides whether a missing path fails the
         // task, and here it does not.
         return new FileDeleteTaskSpecification(false, r + "/x", false, nullptr, 1);
     },
     TASK_FINISHED,
     {},
     {},
     {},
     {}},
    {"delete missing, must succeed",
     [](const QString &) {},
     [](const QString &r, RollbackDataList *) {
         // Same missing path, but with the first argument true the task fails.
         return new FileDeleteTaskSpecification(true, r + "/x", false, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not delete '@/x'"},
     {},
     {},
     {}},
    {"delete file",
     [](const QString &r) { writeFile(r + "/x", "1"); },
     [](const QString &r, RollbackDataList *) {
         return new FileDeleteTaskSpecification(true, r + "/x", false, nullptr, 1);
     },
     TASK_FINISHED,
     {"Deleted file '@/x'"},
     {},
     {},
     {"x"}},
    {"delete non-empty dir, not recursive, may fail",
     [](const QString &r) { writeFile(r + "/d/f", "1"); },
     [](const QString &r, RollbackDataList *) {
         // Not recursive and not empty: the directory stays, and with the first argument false
         // that is still a finished task with no message.
         return new FileDeleteTaskSpecification(false, r + "/d", false, nullptr, 1);
     },
     TASK_FINISHED,
     {},
     {},
     {"d/f"},
     {}},
    {"delete non-empty dir, not recursive, must succeed",
     [](const QString &r) { writeFile(r + "/d/f", "1"); },
     [](const QString &r, RollbackDataList *) {
         return new FileDeleteTaskSpecification(true, r + "/d", false, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not delete '@/d'"},
     {},
     {"d/f"},
     {}},
    {"delete tree recursively",
     [](const QString &r) { writeFile(r + "/d/e/f", "1"); },
     [](const QString &r, RollbackDataList *) {
         // The third argument makes the deletion recursive, removing the whole tree with its own
         // message.
         return new FileDeleteTaskSpecification(true, r + "/d", true, nullptr, 1);
     },
     TASK_FINISHED,
     {"Recursively deleted directory '@/d'"},
     {},
     {},
     {"d"}},
    {"delete empty dir and the parent it empties",
     [](const QString &r) {
         // keep/stay keeps keep from being emptied, so the removal climbs to keep/a and stops
         // there.
         mkdirs(r, {"keep/a/b"});
         writeFile(r + "/keep/stay", "1");
     },
     [](const QString &r, RollbackDataList *) {
         return new FileDeleteTaskSpecification(false, r + "/keep/a/b", false, nullptr, 1);
     },
     TASK_FINISHED,
     {"Deleted directory '@/keep/a/b'"},
     {},
     {"keep/stay"},
     {"keep/a"}},
    {"delete link to a directory removes the link only",
     [](const QString &r) {
         writeFile(r + "/target/f", "1");
         // A link to a directory that holds a file, to show the deletion does not follow it.
         QFile::link(r + "/target", r + "/link");
     },
     [](const QString &r, RollbackDataList *) {
         // Even with recursion on, only the link goes; the text calls it a file and target/f
         // survives.
         return new FileDeleteTaskSpecification(true, r + "/link", true, nullptr, 1);
     },
     TASK_FINISHED,
     {"Deleted file '@/link'"},
     {},
     {"target/f"},
     {"link"}},

    {"rename",
     [](const QString &r) { writeFile(r + "/x", "1"); },
     [](const QString &r, RollbackDataList *j) {
         // A rename journals one FILE_RENAME entry: the new path, with the old one as
         // originalPath.
         return new FileRenameTaskSpecification(r + "/x", r + "/y", j, nullptr, 1);
     },
     TASK_FINISHED,
     {},
     {REN + " @/y @/x"},
     {"y"},
     {"x"}},
    {"rename into a missing directory level",
     [](const QString &r) { writeFile(r + "/x", "1"); },
     [](const QString &r, RollbackDataList *j) {
         // The missing directory d is made, yet only the rename is journaled.
         return new FileRenameTaskSpecification(r + "/x", r + "/d/y", j, nullptr, 1);
     },
     TASK_FINISHED,
     {},
     {REN + " @/d/y @/x"},
     {"d/y"},
     {"x"}},
    {"rename onto an existing name",
     [](const QString &r) {
         writeFile(r + "/x", "1");
         writeFile(r + "/y", "2");
     },
     [](const QString &r, RollbackDataList *j) {
         // An existing destination fails the rename; both files stay and nothing is journaled.
         return new FileRenameTaskSpecification(r + "/x", r + "/y", j, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not rename '@/x' to '@/y'"},
     {},
     {"x", "y"},
     {}},
    {"rename a missing file",
     [](const QString &) {},
     [](const QString &r, RollbackDataList *j) {
         // A missing source fails without creating the destination.
         return new FileRenameTaskSpecification(r + "/x", r + "/y", j, nullptr, 1);
     },
     TASK_FAILED,
     {"Could not rename '@/x' to '@/y'"},
     {},
     {},
     {"y"}},
};

TEST(FastFileOps, TableOfCases)
{
    for (const FastCase &c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString root = dir.path();
        c.setUp(root);
        RollbackDataList journal;
        TaskSpecification *task = c.make(root, &journal);
        // Collects the task's messages, errors and ends for the checks below.
        TaskRecorder rec(task);
        QList<qreal> progress;
        QObject::connect(task, &TaskSpecification::updateProgress, [&](qreal p) { progress << p; });

        task->execute();
        // A fast operation has ended by the time execute() returns.
        EXPECT_EQ(rec.ends, 1);
        EXPECT_EQ(task->m_TaskState, c.state);
        // replaceInStrings changes rec.messages in place, then the result is compared.
        EXPECT_EQ(rec.messages.replaceInStrings(root, "@"), c.messages);
        EXPECT_TRUE(rec.errors.isEmpty());
        if (c.state == TASK_FINISHED) {
            // A finished fast task reports progress once, at 1.0; nothing in between.
            EXPECT_EQ(progress, QList<qreal>{1.0});
        }
        QStringList got;
        for (const RollbackData &d : journal)
            got << journalText(d, root);
        EXPECT_EQ(got, c.journal);
        for (const QString &p : c.present)
            EXPECT_TRUE(QFileInfo::exists(root + "/" + p)) << p.toStdString();
        for (const QString &p : c.absent)
            EXPECT_FALSE(QFileInfo(root + "/" + p).exists() || QFileInfo(root + "/" + p).isSymLink())
                << p.toStdString();
        // The task came from make() with new and belongs to the test.
        delete task;
    }
}

// Three entries: the two directory levels a and a/b, and the rename into a/b; playing them back
// must remove a and a/b too, leaving the tree as listed before.
TEST(FastFileOps, JournaledChangesAreUndoneByPlayback)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    ASSERT_TRUE(writeFile(root + "/x", "installed"));
    const QStringList before = treeListing(root);
    RollbackDataList journal;
    DirCreateTaskSpecification mk(root + "/a/b", &journal, nullptr, 1);
    FileRenameTaskSpecification mv(root + "/x", root + "/a/b/x", &journal, nullptr, 1);
    mk.execute();
    mv.execute();
    ASSERT_EQ(mv.m_TaskState, TASK_FINISHED);
    ASSERT_EQ(journal.size(), 3);
    EXPECT_TRUE(rollbackAll(journal, &mv));
    EXPECT_EQ(treeListing(root), before);
}

TEST(FastFileOps, NullJournalRecordsNothingButStillWorks)
{
    QTemporaryDir dir;
    // No journal: the operation still runs; with weight 0.5 the task's m_Progress ends at 0.5.
    DirCreateTaskSpecification mk(dir.path() + "/a/b", nullptr, nullptr, 0.5);
    mk.execute();
    EXPECT_EQ(mk.m_TaskState, TASK_FINISHED);
    EXPECT_DOUBLE_EQ(mk.m_Progress, 0.5);
    EXPECT_TRUE(QFileInfo(dir.path() + "/a/b").isDir());
}

} // namespace

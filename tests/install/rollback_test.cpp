// The rollback journal: undo order, failures that do not stop the playback, warning texts.
#include "install/rollback.h"
#include "installtestutil.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testutil::readFile;
using testutil::writeFile;

namespace {

// Each test gets a fresh temporary directory from m_Dir, and p turns a relative name into an
// absolute path inside it, so the journal entries and the files on disk always refer to the same
// places.
class RollbackTest : public ::testing::Test {
protected:
    QString p(const QString &rel) const { return m_Dir.path() + "/" + rel; }
    QTemporaryDir m_Dir;
};

// With nothing to undo, rollbackAll reports success and never writes to the sink.
TEST_F(RollbackTest, EmptyJournalSucceedsSilently)
{
    MessageSink sink;
    RollbackDataList journal;
    EXPECT_TRUE(rollbackAll(journal, &sink));
    EXPECT_TRUE(sink.messages.isEmpty());
}

TEST_F(RollbackTest, NewestFirstRemovesFilesBeforeTheirDirectories)
{
    ASSERT_TRUE(QDir().mkpath(p("a/b")));
    ASSERT_TRUE(writeFile(p("a/b/f"), "x"));
    RollbackDataList journal;
    // Entries are appended oldest first, as an install would record them; the playback runs from
    // the end: a/b/f goes, then a/b, then a.
    journal << RollbackData(RollbackData::DIR_CREATE, p("a"))
            << RollbackData(RollbackData::DIR_CREATE, p("a/b"))
            << RollbackData(RollbackData::FILE_CREATE, p("a/b/f"));
    MessageSink sink;
    // In any other order a directory would still hold something and its removal would fail.
    EXPECT_TRUE(rollbackAll(journal, &sink));
    EXPECT_TRUE(sink.messages.isEmpty()) << sink.messages.join("\n").toStdString();
    EXPECT_FALSE(QFileInfo::exists(p("a")));
    // The journal is consumed by the playback: after rollbackAll it holds no entries.
    EXPECT_TRUE(journal.isEmpty());
}

TEST_F(RollbackTest, DirectoryWithForeignFileStaysAndEarlierEntriesAreStillUndone)
{
    ASSERT_TRUE(writeFile(p("first"), "1"));
    ASSERT_TRUE(QDir().mkpath(p("a")));
    ASSERT_TRUE(writeFile(p("a/f"), "journaled"));
    // a/foreign is not in the journal, so after a/f is removed the directory a is still not empty
    // and cannot be removed.
    ASSERT_TRUE(writeFile(p("a/foreign"), "not journaled"));
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_CREATE, p("first"))
            << RollbackData(RollbackData::DIR_CREATE, p("a"))
            << RollbackData(RollbackData::FILE_CREATE, p("a/f"));
    MessageSink sink;
    // A single failed undo is enough for false, yet the playback goes on to the older entry for
    // first.
    EXPECT_FALSE(rollbackAll(journal, &sink));
    EXPECT_EQ(sink.messages, QStringList{QString("warning: rollback create dir %1 failed").arg(p("a"))});
    EXPECT_FALSE(QFileInfo::exists(p("a/f")));
    EXPECT_EQ(readFile(p("a/foreign")), QByteArray("not journaled"));
    EXPECT_FALSE(QFileInfo::exists(p("first"))); // older than the failure, still undone
    EXPECT_TRUE(journal.isEmpty());
}

TEST_F(RollbackTest, EveryUndoFailingStillEmptiesTheJournalWithOneWarningEach)
{
    // None of these paths exist on disk, so every one of the three undos fails.
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_CREATE, p("gone"))
            << RollbackData(RollbackData::DIR_CREATE, p("nodir"))
            << RollbackData(RollbackData::FILE_RENAME, p("x"), p("y"));
    MessageSink sink;
    EXPECT_FALSE(rollbackAll(journal, &sink));
    EXPECT_TRUE(journal.isEmpty());
    // The warnings come newest first, matching the playback order: rename, then dir, then file.
    const QStringList expected = {QString("warning: rollback rename %1 to %2 failed").arg(p("x"), p("y")),
                                  QString("warning: rollback create dir %1 failed").arg(p("nodir")),
                                  QString("warning: rollback create file %1 failed").arg(p("gone"))};
    EXPECT_EQ(sink.messages, expected);
}

TEST_F(RollbackTest, RenameUndoMovesTheFileBack)
{
    ASSERT_TRUE(writeFile(p("y"), "content"));
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_RENAME, p("x"), p("y"));
    EXPECT_EQ(journal.first().originalPath, p("x"));
    EXPECT_EQ(journal.first().path, p("y"));
    MessageSink sink;
    // Undoing a rename moves path back to originalPath, so the content reappears under x and y is
    // gone.
    EXPECT_TRUE(rollbackAll(journal, &sink));
    EXPECT_EQ(readFile(p("x")), QByteArray("content"));
    EXPECT_FALSE(QFileInfo::exists(p("y")));
}

// What took the old name was written by the update (a write cut short leaves no journal entry):
// the original goes back over it. A directory there is never replaced.
TEST_F(RollbackTest, RenameUndoPutsTheOriginalBackOverWhatTookItsName)
{
    ASSERT_TRUE(writeFile(p("y"), "moved"));
    ASSERT_TRUE(writeFile(p("x"), "newcomer"));
    ASSERT_TRUE(writeFile(p("ya"), "moved too"));
    // This makes d a directory, so the newer entry, which would move ya back to d, fails and ya
    // keeps its content.
    ASSERT_TRUE(writeFile(p("d/inside"), "kept"));
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_RENAME, p("x"), p("y"))
            << RollbackData(RollbackData::FILE_RENAME, p("d"), p("ya"));
    MessageSink sink;
    // The d entry is undone first and fails; the x entry is still undone afterwards, overwriting
    // "newcomer" with "moved".
    EXPECT_FALSE(rollbackAll(journal, &sink));
    EXPECT_EQ(readFile(p("x")), QByteArray("moved"));
    EXPECT_FALSE(QFileInfo::exists(p("y")));
    EXPECT_EQ(readFile(p("d/inside")), QByteArray("kept"));
    EXPECT_EQ(readFile(p("ya")), QByteArray("moved too"));
    EXPECT_EQ(sink.messages,
              QStringList{QString("warning: rollback rename %1 to %2 failed").arg(p("d"), p("ya"))});
}

TEST_F(RollbackTest, TargetWithoutMessageMemberLeavesADebugLine)
{
    // A QObject without the member that carries the warnings: rollbackAll still returns false, and
    // the missing member shows up as a log line.
    QObject plain;
    LogCapture log;
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_CREATE, p("missing"));
    EXPECT_FALSE(rollbackAll(journal, &plain));
    // LogCapture::find returns the index of the first matching captured line, or -1 when no line
    // matches.
    EXPECT_GE(log.find("Warning: message signal was not found in RollbackData::message"), 0);
}

TEST_F(RollbackTest, NullTargetMakesFailuresSilent)
{
    LogCapture log;
    RollbackDataList journal;
    journal << RollbackData(RollbackData::FILE_CREATE, p("missing"));
    // With no target the failure still makes the result false and the journal is still emptied,
    // but no warning reaches the log.
    EXPECT_FALSE(rollbackAll(journal, nullptr));
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_EQ(log.find("Warning"), -1);
}

} // namespace

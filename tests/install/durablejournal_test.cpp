// Recovery from the journal on disk, on journals written by hand: what a crash or a hostile file
// may leave.
#include "install/durablejournal.h"
#include "installtestutil.h"
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testutil::readFile;
using testutil::writeFile;

namespace {

const QByteArray kHeader = "TL3 rollback journal 1\n";

class DurableJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Install = m_Root.path() + "/install";
        m_Folder = m_Install + "/" + DurableJournal::kFolderName;
        ASSERT_TRUE(QDir().mkpath(m_Folder));
    }
    void journal(const QByteArray &body)
    {
        // Zeros after the entries, as the journal is laid out.
        ASSERT_TRUE(writeFile(m_Folder + "/journal", kHeader + body + QByteArray(4096, '\0')));
    }
    QString I(const QString &rel) const { return m_Install + "/" + rel; }

    QTemporaryDir m_Root;
    QString m_Install;
    QString m_Folder;
    MessageSink m_Sink;
};

// The power went before the entry of a move reached the disk: the original is found by its name.
TEST_F(DurableJournalTest, OriginalWithoutItsEntryIsPutBackByItsName)
{
    ASSERT_TRUE(writeFile(m_Folder + "/=sub%2Fsecret.cfg", "original"));
    ASSERT_EQ(chmod(QFile::encodeName(m_Folder + "/=sub%2Fsecret.cfg").constData(), 0600), 0);
    ASSERT_TRUE(writeFile(I("sub/secret.cfg"), "new version"));
    ASSERT_TRUE(writeFile(I("sub/.secret.cfg.tl3new"), "cut off"));
    journal("D 0 new\n");
    ASSERT_TRUE(QDir().mkpath(I("new")));
    EXPECT_TRUE(DurableJournal::recover(m_Install, &m_Sink));
    EXPECT_EQ(readFile(I("sub/secret.cfg")), QByteArray("original"));
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(I("sub/secret.cfg")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(treeListing(m_Install).size(), 2)
        << treeListing(m_Install).join("\n").toStdString(); // sub, secret
    EXPECT_EQ(m_Sink.messages, QStringList{"Restoring the installation after an interrupted update"});
}

// Entries naming paths that lead out (through a link or by their text), and a last entry cut off
// by the crash, change nothing.
TEST_F(DurableJournalTest, EntriesLeadingOutOrCutOffAreIgnored)
{
    ASSERT_TRUE(writeFile(m_Root.path() + "/outside/secret.txt", "outside"));
    ASSERT_TRUE(QFile::link("../outside", I("lib")));
    ASSERT_TRUE(writeFile(I("victim"), "installed"));
    journal("C 0 lib/secret.txt lib/.secret.txt.tl3new\nC 1 ../outside/secret.txt x\nD 2 %2E%2E/outside\n"
            "C 3 victim .victim.tl3new");
    EXPECT_TRUE(DurableJournal::recover(m_Install, &m_Sink));
    EXPECT_EQ(readFile(m_Root.path() + "/outside/secret.txt"), QByteArray("outside"));
    EXPECT_EQ(readFile(I("victim")), QByteArray("installed"));
    EXPECT_FALSE(QFileInfo::exists(m_Folder));
}

// A journal that says the replacement was complete: the originals are dropped, the new files stay.
TEST_F(DurableJournalTest, CommittedJournalIsCompleted)
{
    ASSERT_TRUE(writeFile(m_Folder + "/=f", "original"));
    ASSERT_TRUE(writeFile(I("f"), "new"));
    journal("M 0 f " + QByteArray(DurableJournal::kFolderName) + "/=f\nC 1 f .f.tl3new\nK 0\n");
    EXPECT_TRUE(DurableJournal::recover(m_Install, &m_Sink));
    EXPECT_EQ(readFile(I("f")), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(m_Folder));
    EXPECT_EQ(m_Sink.messages, QStringList{"Completing an interrupted update"});
}

} // namespace

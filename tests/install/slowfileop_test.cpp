// Copy, gzip unpack, container unpack and patch on the thread pool: results, texts, journal entries.
#include "install/filecopytaskspecification.h"
#include "install/filetaskspecification_patch.h"
#include "install/fileunpacktaskspecification_lzma2.h"
#include "install/fileunpacktaskspecification_zip.h"
#include "installtestutil.h"
#include "patcher/packed_file.h"
#include "testutil.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testutil::readFile;
using testutil::runProgram;
using testutil::writeFile;

namespace {

class SlowFileOpTest : public ::testing::Test {
protected:
    QString p(const QString &rel) const { return m_Dir.path() + "/" + rel; }

    // A gzip file made by the gzip program.
    QByteArray gzipped(const QByteArray &data)
    {
        // gzip runs with -c so the compressed data comes out on stdout into out, and -n leaves out
        // the name and timestamp; the input file is removed again.
        const QString plain = p("gzip_input");
        writeFile(plain, data);
        QByteArray out;
        // An EXPECT rather than an ASSERT, because this helper returns a value; on failure the
        // test keeps going with whatever came out.
        EXPECT_EQ(runProgram("gzip", {"-c", "-n", plain}, &out), 0);
        QFile::remove(plain);
        return out;
    }

    QTemporaryDir m_Dir;
    RollbackDataList m_Journal;
};

// Fills a buffer of deterministic bytes, so a second call with the same size gives equal data to
// compare. For example, i = 1 gives 7919 ^ 0 = 0x1EEF, stored as its low byte 0xEF.
QByteArray sample(int size)
{
    QByteArray data;
    data.reserve(size);
    for (int i = 0; i < size; ++i)
        data.append(char((i * 7919) ^ (i >> 9)));
    return data;
}

TEST_F(SlowFileOpTest, CopyWritesTheDestinationAndJournalsIt)
{
    writeFile(p("src"), sample(70000));
    FileCopyTaskSpecification task(&m_Journal, p("src"), p("dst"), nullptr, 1.0);
    // TaskRecorder runs the task and collects its messages and its count of end notifications;
    // run() returns the final state.
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    EXPECT_EQ(readFile(p("dst")), sample(70000));
    ASSERT_EQ(m_Journal.size(), 1);
    // op is stored as an int, so the enum value is cast before comparing.
    EXPECT_EQ(m_Journal[0].op, int(RollbackData::FILE_CREATE));
    EXPECT_EQ(m_Journal[0].path, p("dst"));
    EXPECT_TRUE(rec.messages.isEmpty());
}

TEST_F(SlowFileOpTest, CopyOntoAnExistingFileFailsAndLeavesItAlone)
{
    writeFile(p("src"), "new");
    writeFile(p("dst"), "installed");
    // The copy will not write over an existing destination.
    FileCopyTaskSpecification task(&m_Journal, p("src"), p("dst"), nullptr, 1.0);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FAILED);
    EXPECT_EQ(rec.messages, QStringList{QString("Could not copy '%1' to '%2'").arg(p("src"), p("dst"))});
    EXPECT_EQ(readFile(p("dst")), QByteArray("installed"));
    EXPECT_TRUE(m_Journal.isEmpty());
    // Even a failed task ends exactly once.
    EXPECT_EQ(rec.ends, 1);
}

// What the gzip unpack makes of different sources; "missing" has no source file at all.
struct GzipCase {
    const char *name;
    // Missing writes no source file at all; each of the other kinds decides what bytes src.gz
    // holds before the unpack runs.
    enum { Missing, Gzip, Plain, Empty, Truncated, BadCrc } kind;
    // Whether the unpack is expected to finish; on failure the destination must also be gone and
    // the journal empty.
    bool ok;
};

TEST_F(SlowFileOpTest, GzipUnpackCases)
{
    const QByteArray content = sample(100000); // several reads of the fixed buffer
    const GzipCase cases[] = {
        {"gzip file", GzipCase::Gzip, true},
        {"not gzip: passed through", GzipCase::Plain, true},
        {"empty source", GzipCase::Empty, true},
        {"missing source", GzipCase::Missing, false},
        {"truncated gzip", GzipCase::Truncated, false},
        {"gzip with a wrong checksum", GzipCase::BadCrc, false},
    };
    for (const GzipCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with no source, no destination and an empty journal, so nothing left
        // over from the previous case can pass or fail it.
        QFile::remove(p("src.gz"));
        QFile::remove(p("dst"));
        m_Journal.clear();
        QByteArray expected;
        switch (c.kind) {
        case GzipCase::Missing:
            break;
        case GzipCase::Gzip:
            writeFile(p("src.gz"), gzipped(content));
            expected = content;
            break;
        case GzipCase::Plain:
            // Bytes that are not gzip come out unchanged, as if copied.
            writeFile(p("src.gz"), content);
            expected = content;
            break;
        case GzipCase::Empty:
            // An empty source still succeeds; expected stays empty, so dst must exist as an empty
            // file.
            writeFile(p("src.gz"), QByteArray());
            break;
        case GzipCase::Truncated: {
            const QByteArray gz = gzipped(content);
            // Only the first half of the compressed stream: the data ends before the gzip trailer.
            writeFile(p("src.gz"), gz.left(gz.size() / 2));
            break;
        }
        case GzipCase::BadCrc: {
            QByteArray gz = gzipped(content);
            gz[gz.size() - 8] = char(gz[gz.size() - 8] ^ 0x55); // the CRC-32 trailer
            writeFile(p("src.gz"), gz);
            break;
        }
        }
        // This task class handles the gzip stream in every case here.
        FileUnpackTaskSpecification_zip task(&m_Journal, p("src.gz"), p("dst"), nullptr, 1.0);
        TaskRecorder rec(&task);
        EXPECT_EQ(rec.run(), c.ok ? TASK_FINISHED : TASK_FAILED);
        if (c.ok) {
            EXPECT_TRUE(QFileInfo(p("dst")).isFile());
            EXPECT_EQ(readFile(p("dst")), expected);
            EXPECT_EQ(m_Journal.size(), 1);
            EXPECT_TRUE(rec.messages.isEmpty());
        } else {
            // The destination created before the source was read is taken away again.
            EXPECT_FALSE(QFileInfo::exists(p("dst")));
            EXPECT_TRUE(m_Journal.isEmpty());
            EXPECT_EQ(rec.messages,
                      QStringList{QString("Could not unzip '%1' to '%2'").arg(p("src.gz"), p("dst"))});
        }
    }
}

TEST_F(SlowFileOpTest, ContainerUnpack)
{
    const QByteArray content = sample(200000);
    writeFile(p("plain"), content);
    ASSERT_TRUE(
        patcher::PackFile(p("plain").toUtf8().constData(), p("good._lzma2_").toUtf8().constData(), false));
    QByteArray packed = testutil::readFile(p("good._lzma2_"));
    // The header must be at least five bytes long for byte 4 to exist.
    ASSERT_GT(packed.size(), 4);
    // The second header field is the checksum of the unpacked file; its first byte off by one
    // makes the unpacker refuse the result.
    QByteArray badSum = packed;
    badSum[4] = char(badSum[4] ^ 1);
    writeFile(p("badsum._lzma2_"), badSum);
    // Plain bytes under the container extension must be refused, not passed through the way the
    // gzip unpack does.
    writeFile(p("notpacked._lzma2_"), "plain bytes, not a container");

    struct {
        const char *source;
        bool ok;
    } cases[] = {{"good._lzma2_", true},
                 {"badsum._lzma2_", false},
                 {"notpacked._lzma2_", false},
                 {"missing._lzma2_", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        m_Journal.clear();
        QFile::remove(p("dst"));
        // This task gets 0.8 as its progress value.
        FileUnpackTaskSpecification_lzma2 task(&m_Journal, p(c.source), p("dst"), nullptr, 0.8);
        TaskRecorder rec(&task);
        EXPECT_EQ(rec.run(), c.ok ? TASK_FINISHED : TASK_FAILED);
        // A journal entry is made only when the unpack succeeds.
        EXPECT_EQ(m_Journal.size(), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(readFile(p("dst")), content);
            EXPECT_TRUE(rec.messages.isEmpty());
        } else {
            EXPECT_FALSE(QFileInfo::exists(p("dst")));
            EXPECT_EQ(rec.messages,
                      QStringList{QString("Could not unpack '%1' to '%2'").arg(p(c.source), p("dst"))});
        }
    }

    // A failed unpack leaves an existing destination as it was.
    writeFile(p("dst"), "installed");
    // The earlier loop only ran with no dst; this checks that a failed unpack never touches an
    // installed file.
    FileUnpackTaskSpecification_lzma2 task(&m_Journal, p("badsum._lzma2_"), p("dst"), nullptr, 0.8);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FAILED);
    EXPECT_EQ(readFile(p("dst")), QByteArray("installed"));
}

TEST_F(SlowFileOpTest, PatchWithBadMagicFailsWithItsTexts)
{
    writeFile(p("old"), "installed");
    // The patch file holds ordinary text, so the patcher rejects it.
    writeFile(p("x_patch_"), "this is not an ensemble patch");
    LogCapture log;
    FileTaskSpecification_patch task(&m_Journal, p("old"), p("x_patch_"), p("new"), nullptr, 0.8);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FAILED);
    EXPECT_EQ(rec.messages, QStringList{QString("Could not patch '%1' to '%2'").arg(p("old"), p("new"))});
    EXPECT_TRUE(m_Journal.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(p("new")));
    EXPECT_GE(log.find("FileTaskSpecification_patch srcFile:"), 0);
    // find takes a start index, so each later search begins at the previous match; this checks the
    // order of the log lines, not just that they appear.
    const int status = log.find("ApplyEnsemblePatch status = 5");
    ASSERT_GE(status, 0) << log.lines().join("\n").toStdString();
    const int text = log.find("Not an ensemble patch", status);
    ASSERT_GT(text, status);
    EXPECT_GT(log.find("Patch result false", text), text);
}

TEST_F(SlowFileOpTest, SuccessWithoutJournalRecordsNothing)
{
    writeFile(p("src"), "x");
    // With a null journal the copy still succeeds; there is simply no list to record the new file
    // in.
    FileCopyTaskSpecification copy(nullptr, p("src"), p("dst"), nullptr, 0.25);
    TaskRecorder rec(&copy);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    // m_Progress still holds exactly the value passed to the constructor.
    EXPECT_DOUBLE_EQ(copy.m_Progress, 0.25);
    EXPECT_EQ(readFile(p("dst")), QByteArray("x"));
}

} // namespace

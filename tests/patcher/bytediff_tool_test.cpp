// tl3-release bytediff / bytepatch, run as the publisher runs them.
#include "testutil.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A pseudo-random byte at every seventh position and a slowly rising value (i / 64) everywhere
// else, so the file is partly compressible.
QByteArray sampleFile(int n, unsigned seed)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = static_cast<char>((i % 7 == 0) ? (seed >> 24) : (i / 64));
    }
    return b;
}

// Returns the tool's exit status; stderr goes into err when one is given.
int tool(const QStringList &args, QByteArray *err = nullptr)
{
    return testutil::runProgram(testutil::releaseTool(), args, nullptr, err);
}

} // namespace

TEST(BytediffTool, MakesAndAppliesPatchesInEveryMethod)
{
    QTemporaryDir dir;
    const QString oldPath = dir.filePath("old"), newPath = dir.filePath("new"),
                  emptyPath = dir.filePath("empty");
    // The new file is the old sample (same size and seed) with 19 bytes inserted at 1234 and one
    // byte replaced at 40000.
    QByteArray fresh = sampleFile(50000, 1);
    fresh.insert(1234, "a new piece of code");
    fresh[40000] = 'X';
    ASSERT_TRUE(testutil::writeFile(oldPath, sampleFile(50000, 1)));
    ASSERT_TRUE(testutil::writeFile(newPath, fresh));
    ASSERT_TRUE(testutil::writeFile(emptyPath, QByteArray()));

    // The first case leaves out --method so the default is used; the last two cover an empty old
    // file and an empty new file.
    const struct {
        QString from, to;
        QStringList method;
    } cases[] = {
        {oldPath, newPath, {}},
        {oldPath, newPath, {"--method", "0"}},
        {oldPath, newPath, {"--method", "1"}},
        {oldPath, newPath, {"--method", "2"}},
        {emptyPath, newPath, {}},
        {oldPath, emptyPath, {"--method", "2"}},
    };
    for (const auto &c : cases) {
        // The same patch and result paths are reused, and each case overwrites them.
        const QString patch = dir.filePath("patch"), result = dir.filePath("result");
        QByteArray err;
        ASSERT_EQ(tool(QStringList{"bytediff", c.from, c.to, patch} + c.method, &err), 0)
            << err.toStdString();
        // bytepatch is never given the method; it has to take it from the patch itself.
        ASSERT_EQ(tool({"bytepatch", c.from, patch, result}, &err), 0) << err.toStdString();
        EXPECT_EQ(testutil::readFile(result), testutil::readFile(c.to)) << c.method.join(' ').toStdString();
    }
}

TEST(BytediffTool, ExitStatusesAndReasons)
{
    QTemporaryDir dir;
    const QString oldPath = dir.filePath("old"), newPath = dir.filePath("new"), patch = dir.filePath("patch");
    ASSERT_TRUE(testutil::writeFile(oldPath, sampleFile(3000, 2)));
    ASSERT_TRUE(testutil::writeFile(newPath, sampleFile(3000, 3)));
    ASSERT_EQ(tool({"bytediff", oldPath, newPath, patch}), 0);
    QByteArray patchBytes = testutil::readFile(patch);
    const QString corrupt = dir.filePath("corrupt"), trailing = dir.filePath("trailing");
    ASSERT_TRUE(testutil::writeFile(corrupt, patchBytes.left(patchBytes.size() / 2)));
    ASSERT_TRUE(testutil::writeFile(trailing, patchBytes + "x"));
    const QString out = dir.filePath("out");

    // Exit status 2 covers usage errors: a missing path, method 3, --method with no value, and
    // bytepatch with only two paths. Exit status 1 covers run-time failures: a missing input, a
    // truncated patch, and an output directory that does not exist.
    const struct {
        QStringList args;
        int status;
    } cases[] = {
        {{"bytediff", oldPath, newPath}, 2},
        {{"bytediff", oldPath, newPath, patch, "--method", "3"}, 2},
        {{"bytediff", oldPath, newPath, patch, "--method"}, 2},
        {{"bytepatch", oldPath, patch}, 2},
        {{"bytediff", dir.filePath("missing"), newPath, patch}, 1},
        {{"bytepatch", oldPath, corrupt, out}, 1},
        {{"bytepatch", oldPath, patch, dir.filePath("no/such/dir/out")}, 1},
    };
    for (const auto &c : cases) {
        QByteArray err;
        EXPECT_EQ(tool(c.args, &err), c.status) << c.args.join(' ').toStdString();
        EXPECT_FALSE(err.trimmed().isEmpty());
        if (c.status == 1) {
            // A run-time failure must print exactly one newline-terminated line.
            EXPECT_EQ(err.count('\n'), 1) << err.toStdString(); // one line of reason
        }
    }
    // Of the failing cases, only the corrupt-patch case targets out, so this shows that case
    // leaves no partial file.
    EXPECT_FALSE(QFile::exists(out)); // a failed patch writes nothing

    // A FIFO as input is refused at once instead of being waited on.
    const QString fifo = dir.filePath("fifo");
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so the
    // run would hang without the check.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QByteArray fifoErr;
    EXPECT_EQ(tool({"bytepatch", fifo, patch, out}, &fifoErr), 1);
    EXPECT_TRUE(fifoErr.contains("is a FIFO, not a regular file")) << fifoErr.toStdString();
    EXPECT_FALSE(QFile::exists(out));

    // The help names the default method.
    QByteArray help;
    // The help goes to stdout (the third argument) and exits with status 0.
    ASSERT_EQ(testutil::runProgram(testutil::releaseTool(), {"bytediff", "--help"}, &help), 0);
    EXPECT_TRUE(help.contains("default method 1")) << help.toStdString();

    // Bytes after the stream are ignored, as the library ignores them.
    QByteArray err;
    // trailing is the valid patch with one extra "x" byte.
    ASSERT_EQ(tool({"bytepatch", oldPath, trailing, out}, &err), 0) << err.toStdString();
    EXPECT_EQ(testutil::readFile(out), testutil::readFile(newPath));
}

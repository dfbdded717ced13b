/*
 * Implements the end-to-end fixture's setup and its checks. SetUp skips every test when the build
 * lacks the publish command or the update program, and stops it when the release trees could not
 * be built. publish copies a published 5100 tree into serverRoot() for the test to serve, with
 * nginx or otherwise. The expect helpers compare a snapshot of the installation against a
 * reference tree and read a RunResult's exit code, client log and what the user was shown.
 */
#include "e2efixture.h"

#include "testutil.h"

#include <QDir>
#include <QDirIterator>

using namespace e2e;

void EndToEnd::SetUp()
{
    // Until the updater program and the publish command exist, the end-to-end tests have nothing
    // to drive; they say so instead of failing.
    QByteArray out, err;
    // Only the help text, with stdout and stderr together, is searched for the command name; the
    // exit code is ignored.
    testutil::runProgram(releaseTool(), {"--help"}, &out, &err);
    if (!(out + err).contains("publish"))
        GTEST_SKIP() << "tl3-release has no publish command in this build";
    if (updateProgram().isEmpty())
        GTEST_SKIP() << "this build has no update program";
    // releases() builds once per process, so a build error fails every test the same way.
    ASSERT_TRUE(releases().error.isEmpty()) << releases().error.toStdString();
    ASSERT_TRUE(m_Dir.isValid());
}

void EndToEnd::publish(bool withPatches)
{
    QString error;
    // An ASSERT here only leaves this helper; the calling test goes on running.
    ASSERT_TRUE(publish5100(serverRoot(), withPatches, &error)) << error.toStdString();
}

QString EndToEnd::serveWithNginx()
{
    QString error;
    // A failed start is recorded, but a URL is still returned.
    EXPECT_TRUE(m_Nginx.start(serverRoot(), m_Dir.path() + "/nginx", &error)) << error.toStdString();
    return m_Nginx.baseUrl();
}

QString EndToEnd::clientFile(const QString &suffix)
{
    const QStringList files = publishedClientFiles(serverRoot(), suffix);
    EXPECT_FALSE(files.isEmpty()) << "nothing published ends in " << suffix.toStdString();
    // The list is sorted, so this is the first match in path order, or an empty string when
    // nothing matched.
    return files.value(0);
}

void EndToEnd::expectTree(const QString &expectedTree, const Installation &inst, bool allowSessionRecord)
{
    Tree actual = snapshot(inst.installDir());
    // Only the actual side loses update.ini.
    if (allowSessionRecord)
        actual.remove("update.ini");
    const QStringList diff = differences(snapshot(expectedTree), actual);
    EXPECT_TRUE(diff.isEmpty()) << "the installation differs from " << expectedTree.toStdString() << ":\n  "
                                << diff.join("\n  ").toStdString();
}

void EndToEnd::expectUpdated(const RunResult &run, const Installation &inst,
                             const QStringList &sessionDirsBefore, const QString &expectedTree)
{
    EXPECT_TRUE(run.ended) << run.describe().toStdString();
    EXPECT_EQ(run.stepOneExitCode, 0) << run.describe().toStdString();
    // The post-install command logs the directory it was given, which must be this installation's
    // directory.
    EXPECT_TRUE(run.clientLog.contains("postinstall: --dir=" + inst.installDir().toUtf8()))
        << run.describe().toStdString();
    EXPECT_TRUE(run.clientLog.contains("Talvenor 3 sample client 5100")) << run.describe().toStdString();
    expectTree(expectedTree, inst);
    // A completed run must leave no new talvenor_temp_* directory behind.
    EXPECT_EQ(inst.sessionDirs(), sessionDirsBefore) << run.describe().toStdString();
}

void EndToEnd::expectFailedCleanly(const RunResult &run, const Installation &inst)
{
    EXPECT_TRUE(run.ended) << run.describe().toStdString();
    // An empty log means neither the post-install command nor the client wrote anything.
    EXPECT_TRUE(run.clientLog.isEmpty()) << "the post-install command or the client ran:\n"
                                         << run.describe().toStdString();
    EXPECT_TRUE(run.shown("Update cancelled")) << run.describe().toStdString();
    expectTree(releases().installed5000, inst, true);
}

void EndToEnd::flipByteInMiddle(const QString &path)
{
    QByteArray bytes = testutil::readFile(path);
    ASSERT_FALSE(bytes.isEmpty()) << path.toStdString();
    // XOR with 0x20 flips one bit, so the byte always changes. For a one-byte file the index is 0.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x20);
    ASSERT_TRUE(testutil::writeFile(path, bytes));
}

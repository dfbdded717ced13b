// Whole two-step updates of the sample client from nginx: through patches, through full
// downloads, and with what was published changed on the server afterwards.
#include "e2efixture.h"

#include "testutil.h"

#include <QFile>

using namespace e2e;

TEST_F(EndToEnd, TwoStepUpdateThroughPatches)
{
    publish(true);
    ASSERT_FALSE(publishedClientFiles(serverRoot(), "_patch_").isEmpty());
    Installation inst(releases().installed5000, serveWithNginx());
    const RunResult run = inst.run();
    expectUpdated(run, inst);
    // Both steps ran, and the changed libraries came as patches, not as full files.
    EXPECT_TRUE(run.shown("Step") || run.probe.join('\n').contains("--clientupdate"))
        << run.describe().toStdString();
    const QByteArray access = testutil::readFile(m_Dir.path() + "/nginx/access.log");
    EXPECT_TRUE(access.contains("libtl3core.so") && access.contains("_patch_")) << access.constData();
    EXPECT_TRUE(access.contains("update_linux_amd64.ini") && access.contains("tl3_client_linux_amd64.ini"));
}

TEST_F(EndToEnd, TwoStepUpdateThroughFullDownloads)
{
    publish(false);
    EXPECT_TRUE(publishedClientFiles(serverRoot(), "_patch_").isEmpty());
    Installation inst(releases().installed5000, serveWithNginx());
    // Without an earlier tree the publisher cannot know that 5000 had lib/libtl3legacy.so: no
    // deletion line, so that file stays as 5000 installed it. Everything else is 5100.
    const QString expected = m_Dir.path() + "/expected";
    ASSERT_TRUE(copyTree(releases().updated5100, expected));
    ASSERT_TRUE(
        QFile::copy(releases().installed5000 + "/lib/libtl3legacy.so", expected + "/lib/libtl3legacy.so"));
    expectUpdated(inst.run(), inst, QStringList(), expected);
}

// What was published is changed on the server after publishing: the run must fail before it
// installs anything, and say why.
struct TamperCase {
    const char *name;
    const char *suffix; // which published client file is changed
    bool repack;        // unpack, change one manifest line, pack again (a well-formed container)
    // What the user is shown: a details line with this text, and with the file's name when set.
    const char *reason;
    bool namesFile;
};

// Test lists show the case's name, not its bytes.
void PrintTo(const TamperCase &c, std::ostream *os)
{
    *os << c.name;
}

class Tampered : public EndToEnd, public ::testing::WithParamInterface<TamperCase> {};

// The product ini, still a valid container and a valid ini, with one digest changed: only the
// signature can tell.
static void changeManifest(const QString &packedPath)
{
    const QString plain = packedPath + ".plain";
    ASSERT_EQ(testutil::runProgram(releaseTool(), {"unpack", packedPath, plain}), 0);
    QByteArray ini = testutil::readFile(plain);
    const int at = ini.indexOf("=") + 1;
    ASSERT_GT(at, 0);
    ini[at] = ini[at] == 'a' ? 'b' : 'a';
    ASSERT_TRUE(testutil::writeFile(plain, ini));
    QFile::remove(packedPath);
    ASSERT_EQ(testutil::runProgram(releaseTool(), {"pack", plain, packedPath}), 0);
    QFile::remove(plain);
}

TEST_P(Tampered, RunFailsAndInstallationStaysAsItWas)
{
    const TamperCase &c = GetParam();
    publish(true);
    const QString file = clientFile(c.suffix);
    ASSERT_FALSE(file.isEmpty());
    if (c.repack)
        changeManifest(serverRoot() + "/" + file);
    else
        flipByteInMiddle(serverRoot() + "/" + file);
    Installation inst(releases().installed5000, serveWithNginx());
    const RunResult run = inst.run();
    expectFailedCleanly(run, inst);
    ASSERT_NE(c.reason, nullptr);
    EXPECT_TRUE(run.shown(c.reason, c.namesFile ? c.suffix : "")) << run.describe().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Tampered,
    ::testing::Values(
        TamperCase{"ProductIni", "tl3_client_linux_amd64.ini._lzma2_", true,
                   "Could not verify the product ini", false},
        TamperCase{"Signature", "tl3_client_linux_amd64.ini.sig", false, "Could not verify the product ini",
                   false},
        TamperCase{"PackedFile", "libtl3net.so._lzma2_", false, "Signature check failed for", true},
        TamperCase{"Patch", "libtl3core.so.5000._patch_", false, "Signature check failed for", true},
        TamperCase{"PlainFile", "tl3client_postinstall.sh", false, "Signature check failed for", true}),
    [](const ::testing::TestParamInfo<TamperCase> &i) { return std::string(i.param.name); });

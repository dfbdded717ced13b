// A published patch that is valid but made from another build of the installed file: the run falls
// back to the full download of the same target, and fails cleanly when that is wrong too.
#include "e2efixture.h"

#include "testutil.h"

#include <QCryptographicHash>
#include <QFile>

using namespace e2e;

namespace {

const char kPatchSuffix[] = "lib/libtl3core.so.5000._patch_";
const char kFallbackLine[] = "Patch lib/libtl3core.so.5000._patch_ could not be applied to "
                             "lib/libtl3core.so, using the full file instead";
const char kManifest[] = "updater-images/client/5100/tl3_client_linux_amd64.ini";

class PatchFallback : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        publish(true);
        m_Patch = clientFile(kPatchSuffix);
        ASSERT_FALSE(m_Patch.isEmpty());
        // The full download of the same target: the published file beside the patch with the
        // packing suffix in place of the base version.
        const QString fullPrefix = m_Patch.left(m_Patch.size() - int(strlen(".5000._patch_"))) + ".";
        for (const QString &f : publishedClientFiles(serverRoot(), ""))
            if (f.startsWith(fullPrefix) && !f.endsWith("_patch_") && !f.endsWith(".sig"))
                m_Full = f;
        ASSERT_FALSE(m_Full.isEmpty()) << "no full download beside " << m_Patch.toStdString();
        replacePatchWithOneForAnotherBase();
    }

    // Another build of the installed 5000: the same size, 64 bytes differ in the middle.
    static QByteArray otherBuild(QByteArray bytes)
    {
        for (int i = bytes.size() / 2; i < bytes.size() / 2 + 64 && i < bytes.size(); ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        return bytes;
    }

    // The release tool makes a valid patch from the other build to 5100; its digest and size go
    // into the product ini, which is packed and signed again with the demo key, so that only
    // applying the patch can tell.
    void replacePatchWithOneForAnotherBase()
    {
        const QString w = m_Dir.path();
        const QString lib = "/lib/libtl3core.so";
        ASSERT_TRUE(
            testutil::writeFile(w + "/other", otherBuild(testutil::readFile(releases().client5000 + lib))));
        const QString patchPath = serverRoot() + "/" + m_Patch;
        QFile::remove(patchPath);
        ASSERT_EQ(testutil::runProgram(releaseTool(),
                                       {"patch", w + "/other", releases().client5100 + lib, patchPath}),
                  0);
        const QByteArray patch = testutil::readFile(patchPath);
        ASSERT_FALSE(patch.isEmpty());

        const QString packed = serverRoot() + "/" + kManifest + "._lzma2_";
        const QString ini = w + "/tl3_client_linux_amd64.ini";
        ASSERT_EQ(testutil::runProgram(releaseTool(), {"unpack", packed, ini}), 0);
        QList<QByteArray> lines = testutil::readFile(ini).split('\n');
        int changed = 0;
        for (QByteArray &line : lines) {
            const int eq = line.indexOf('=');
            if (eq < 0 || !line.left(eq).endsWith("libtl3core.so.5000._patch_"))
                continue;
            QList<QByteArray> fields = line.mid(eq + 1).split(':');
            ASSERT_EQ(fields.size(), 9) << line.constData(); // five fields between "::"
            fields[0] = QCryptographicHash::hash(patch, QCryptographicHash::Sha512).toHex();
            fields[2] = QByteArray::number(patch.size());
            line = line.left(eq + 1) + fields.join(':');
            ++changed;
        }
        ASSERT_EQ(changed, 1);
        ASSERT_TRUE(testutil::writeFile(ini, lines.join('\n')));
        QFile::remove(packed);
        ASSERT_EQ(testutil::runProgram(releaseTool(), {"pack", ini, packed, "--plain"}), 0);
        ASSERT_EQ(testutil::runProgram(releaseTool(),
                                       {"sign", ini, "--key", sourceDir() + "/keys/demo_private.pem"}),
                  0);
        const QString sig = serverRoot() + "/" + kManifest + ".sig";
        QFile::remove(sig);
        ASSERT_TRUE(QFile::rename(ini + ".sig", sig));
    }

    // The line numbers of nginx's access log that request the file (in the order served).
    QList<int> requests(const QString &file) const
    {
        const QList<QByteArray> lines = testutil::readFile(m_Dir.path() + "/nginx/access.log").split('\n');
        QList<int> at;
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains("GET /" + file.toUtf8() + " "))
                at << i;
        return at;
    }
    void expectPatchThenFull() const
    {
        const QList<int> patch = requests(m_Patch), full = requests(m_Full);
        const QByteArray log = testutil::readFile(m_Dir.path() + "/nginx/access.log");
        ASSERT_EQ(patch.size(), 1) << log.constData();
        ASSERT_GE(full.size(), 1) << log.constData();
        EXPECT_LT(patch[0], full[0]) << log.constData();
    }

    QString m_Patch, m_Full; // paths below the server root
};

} // namespace

TEST_F(PatchFallback, PatchForAnotherBaseIsReplacedByTheFullDownload)
{
    Installation inst(releases().installed5000, serveWithNginx());
    const RunResult run = inst.run();
    expectUpdated(run, inst);
    expectPatchThenFull();
    EXPECT_TRUE(run.shown(kFallbackLine)) << run.describe().toStdString();
}

TEST_F(PatchFallback, FullDownloadAlsoWrongFailsAndLeavesTheInstallationAsItWas)
{
    flipByteInMiddle(serverRoot() + "/" + m_Full);
    ASSERT_FALSE(HasFatalFailure());
    Installation inst(releases().installed5000, serveWithNginx());
    const RunResult run = inst.run();
    expectFailedCleanly(run, inst);
    expectPatchThenFull();
    EXPECT_TRUE(run.shown(kFallbackLine)) << run.describe().toStdString();
    EXPECT_TRUE(run.shown("Signature check failed for", "libtl3core.so")) << run.describe().toStdString();
}

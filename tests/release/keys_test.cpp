// keygen, sign, verify and inspect as a publisher relies on them: a private key directory, no key
// overwritten or written through a link, signatures that openssl accepts, no input read forever.
#include "releasetestutil.h"
#include "testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using releasetest::tool;
using releasetest::ToolRun;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(ReleaseKeys, KeygenMakesAPrivateDirectoryAndNeverOverwritesOrFollowsLinks)
{
    QTemporaryDir dir;
    const QString keys = dir.path() + "/a/keys";
    ASSERT_EQ(tool({"keygen", keys}).code, 0);
    EXPECT_EQ(modeOf(keys), mode_t(0700));
    EXPECT_EQ(modeOf(keys + "/private.pem"), mode_t(0600));
    const QByteArray privateKey = testutil::readFile(keys + "/private.pem");
    EXPECT_TRUE(privateKey.startsWith("-----BEGIN RSA PRIVATE KEY-----"));

    // An existing pair stays as it is.
    const ToolRun again = tool({"keygen", keys});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.err.contains("already exists")) << again.err.toStdString();
    EXPECT_EQ(testutil::readFile(keys + "/private.pem"), privateKey);

    // The directory as a link, a link in place of the key, a directory others can write to.
    ASSERT_TRUE(QFile::link(keys, dir.path() + "/linked"));
    EXPECT_TRUE(tool({"keygen", dir.path() + "/linked"}).err.contains("symbolic link"));
    ASSERT_EQ(::mkdir(QFile::encodeName(dir.path() + "/trap").constData(), 0700), 0);
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere.pem", dir.path() + "/trap/private.pem"));
    EXPECT_EQ(tool({"keygen", dir.path() + "/trap"}).code, 1);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/elsewhere.pem"));
    ASSERT_EQ(::mkdir(QFile::encodeName(dir.path() + "/open").constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path() + "/open").constData(), 0777), 0);
    const ToolRun open = tool({"keygen", dir.path() + "/open"});
    EXPECT_EQ(open.code, 1);
    EXPECT_TRUE(open.err.contains("other users")) << open.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/open/private.pem"));
}

TEST(ReleaseKeys, SignaturesAreRepeatableAndVerifiedByOpenssl)
{
    QTemporaryDir dir;
    const QString file = dir.path() + "/product.ini";
    ASSERT_TRUE(testutil::writeFile(file, "[client]\nx=1\n"));
    const QString key = QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem");
    ASSERT_EQ(tool({"sign", file, "--key", key}).code, 0);
    const QByteArray first = testutil::readFile(file + ".sig");
    ASSERT_EQ(tool({"sign", file, "--key", key}).code, 0);
    EXPECT_EQ(first.size(), 128);
    EXPECT_EQ(testutil::readFile(file + ".sig"), first);
    EXPECT_EQ(tool({"verify", file}).code, 0);

    ASSERT_EQ(
        testutil::runProgram("openssl", {"rsa", "-in", key, "-pubout", "-out", dir.path() + "/public.pem"}),
        0);
    QByteArray out;
    EXPECT_EQ(testutil::runProgram("openssl",
                                   {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                    "rsa_pss_saltlen:8", "-verify", dir.path() + "/public.pem", "-signature",
                                    file + ".sig", file},
                                   &out),
              0)
        << out.toStdString();
    // Another file gets another signature, which does not verify the first.
    ASSERT_TRUE(testutil::writeFile(file, "[client]\nx=2\n"));
    EXPECT_EQ(tool({"verify", file}).code, 1);
}

TEST(ReleaseKeys, FifosAndDevicesAreRefusedNotRead)
{
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(testutil::writeFile(dir.path() + "/file", "x"));
    const QString key = QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem");
    const struct {
        QStringList args;
        const char *reason;
    } cases[] = {
        {{"sign", fifo, "--key", key}, "is a FIFO"},
        {{"sign", dir.path() + "/file", "--key", fifo}, "is a FIFO"},
        {{"verify", fifo}, "is a FIFO"},
        {{"verify", dir.path() + "/file", "--key", "/dev/zero"}, "is a device"},
        {{"inspect", fifo}, "is a FIFO"},
        {{"inspect", "/dev/zero"}, "is a device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ToolRun run = tool(c.args, 10000);
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.toStdString();
    }
}

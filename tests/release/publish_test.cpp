// tl3-release publish: what it writes for a static web server, read back with the updater's own
// code; awkward file names; byte-identical output; refusals that leave nothing published.
#include "releasetestutil.h"
#include "testutil.h"

#include "patcher/ensemble.h"
#include "patcher/packed_file.h"
#include "versioninfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using releasetest::tool;
using releasetest::ToolRun;

namespace {

const QString kBase = "/updater-images/client";

QByteArray fixture(const char *name)
{
    return testutil::readFile(testutil::fixture(QStringLiteral("ensemble/") + QLatin1String(name)));
}

class PublishTest : public ::testing::Test {
protected:
    QString path(const QString &p) const { return m_Dir.path() + "/" + p; }
    QString versionDir(const QString &root, int version) const
    {
        return path(root) + kBase + "/" + QString::number(version);
    }

    // Client and updater trees of versions 5000 and 5100: an executable that changes (patched),
    // a script that changes (too small to patch), an unchanged file, files and a directory that
    // go away. The installation holds the updater program too, as a client installation does.
    void makeVersions()
    {
        releasetest::makeTree(path("v5000/client"), {{"lib/libclient.so", fixture("elf64_x64.old")},
                                                     {"tl3client_runscript.sh", "#!/bin/sh\necho 5000\n"},
                                                     {"same.txt", "unchanged"},
                                                     {"gone.txt", "old"},
                                                     {"plugins/old/a.so", "a"},
                                                     {"update", fixture("pe32.old")}});
        releasetest::makeTree(path("v5100/client"), {{"lib/libclient.so", fixture("elf64_x64.new")},
                                                     {"tl3client_runscript.sh", "#!/bin/sh\necho 5100\n"},
                                                     {"same.txt", "unchanged"},
                                                     {"plugins/new.so", "new"},
                                                     {"bin/setup", "#!/bin/sh\nexit 0\n"},
                                                     {"update", fixture("pe32.new")}});
        releasetest::makeTree(path("v5000/updater"), {{"update", fixture("pe32.old")}});
        releasetest::makeTree(path("v5100/updater"), {{"update", fixture("pe32.new")}});
    }

    QStringList publishArgs(const QString &root, bool withEarlier = true) const
    {
        QStringList args{"publish",
                         "--root",
                         path(root),
                         "--version",
                         "5100",
                         "--key",
                         QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem"),
                         "--client",
                         path("v5100/client"),
                         "--updater",
                         path("v5100/updater"),
                         "--version-string",
                         "5.1.0"};
        if (withEarlier)
            args << "--client-from"
                 << "5000=" + path("v5000/client") << "--updater-from"
                 << "5000=" + path("v5000/updater");
        return args;
    }

    // The base directory holds the published versions only: no work directory is left behind.
    void expectOnlyVersions(const QString &root, const QStringList &versions)
    {
        EXPECT_EQ(QDir(path(root) + kBase).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  versions);
    }

    QTemporaryDir m_Dir;
};

// What a client run of the updater does with the lists, done with the patcher's own functions.
void applyClientUpdate(const QString &versionDir, const DownloadReplaceLists &lists, const QString &install)
{
    for (const ReplaceEntry &r : lists.replaces) {
        const QString dest = install + "/" + r.destinationPath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(dest).path()));
        const QString download = versionDir + "/" + r.section + "/" + (r.hasPatch() ? r.patchName : r.name);
        if (r.hasPatch()) {
            ASSERT_EQ(patcher::ApplyEnsemblePatch(QFile::encodeName(dest).constData(),
                                                  QFile::encodeName(download).constData(),
                                                  QFile::encodeName(dest + ".new").constData()),
                      patcher::C_OK);
            ASSERT_TRUE(QFile::remove(dest) && QFile::rename(dest + ".new", dest));
        } else if (r.hasTarget()) {
            QFile::remove(dest);
            ASSERT_TRUE(patcher::UnpackPackedFile(QFile::encodeName(download).constData(),
                                                  QFile::encodeName(dest).constData()));
        } else {
            QFile::remove(dest);
            ASSERT_TRUE(QFile::copy(download, dest));
        }
    }
    for (const DeleteEntry &d : lists.deletes) {
        const QString p = install + "/" + d.path;
        EXPECT_TRUE(d.recursive ? QDir(p).removeRecursively() : QFile::remove(p)) << d.path.toStdString();
    }
}

void copyTree(const QString &from, const QString &to)
{
    const QMap<QString, QByteArray> files = releasetest::readTree(from);
    releasetest::makeTree(to, files);
}

} // namespace

TEST_F(PublishTest, EarlierVersionUpdatesToTheNewTreeThroughWhatWasPublished)
{
    makeVersions();
    ASSERT_TRUE(testutil::writeFile(path("commands"),
                                    "# install commands of 5100\n"
                                    "client preinstall bin/setup   # before the files\n"
                                    "\n"
                                    "client postinstall bin/setup silent dir=__TL3_DIR__/x\n"));
    const ToolRun run = tool(publishArgs("www") << "--commands" << path("commands"));
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("client from version 5000:")) << run.err.toStdString();
    const QString v = versionDir("www", 5100);
    for (const char *f : {"tl3_client_linux_amd64.ini._lzma2_", "tl3_client_linux_amd64.ini.sig",
                          "update_linux_amd64.ini._lzma2_", "update_linux_amd64.ini.sig", "client/bin/setup",
                          "updater/update._lzma2_", "client/lib/libclient.so._lzma2_"})
        EXPECT_TRUE(QFileInfo(v + "/" + f).isFile()) << f;
    // The executable got a patch smaller than its packed form; the script's patch was not kept.
    EXPECT_LT(QFileInfo(v + "/client/lib/libclient.so.5000._patch_").size(),
              QFileInfo(v + "/client/lib/libclient.so._lzma2_").size());
    EXPECT_FALSE(QFileInfo::exists(v + "/client/tl3client_runscript.sh.5000._patch_"));
    expectOnlyVersions("www", {"5100"});

    // An installation of 5000, updated with what the updater compiles from the published ini,
    // becomes 5100 byte for byte; the obsolete file and directory are deleted.
    copyTree(path("v5000/client"), path("install"));
    DownloadReplaceLists lists;
    QStringList messages;
    ASSERT_TRUE(releasetest::compilePublished(v, true, path("install"), path("scratch"), &lists, &messages));
    bool patched = false;
    for (const DownloadEntry &d : lists.downloads)
        patched = patched || d.name == "lib/libclient.so.5000._patch_";
    EXPECT_TRUE(patched);
    EXPECT_EQ(lists.deletes.size(), 2);
    ASSERT_EQ(lists.preInstall.size(), 1);
    EXPECT_EQ(lists.preInstall[0].name, "bin/setup");
    EXPECT_TRUE(lists.preInstall[0].args.isEmpty());
    ASSERT_EQ(lists.postInstall.size(), 1);
    EXPECT_EQ(lists.postInstall[0].name, "bin/setup");
    EXPECT_EQ(lists.postInstall[0].args, (QStringList{"silent", "dir=" + path("install") + "/x"}));
    applyClientUpdate(v, lists, path("install"));
    EXPECT_EQ(releasetest::readTree(path("install")), releasetest::readTree(path("v5100/client")));

    // The signature verifies with openssl and the key built into the updater.
    ASSERT_TRUE(
        patcher::UnpackPackedFile(QFile::encodeName(v + "/tl3_client_linux_amd64.ini._lzma2_").constData(),
                                  QFile::encodeName(path("ini")).constData()));
    ASSERT_EQ(testutil::runProgram("openssl", {"rsa", "-pubin", "-inform", "DER", "-RSAPublicKey_in", "-in",
                                               QStringLiteral(TL3_SOURCE_DIR "/keys/demo_public.der"), "-out",
                                               path("public.pem")}),
              0);
    QByteArray out;
    EXPECT_EQ(testutil::runProgram("openssl",
                                   {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                    "rsa_pss_saltlen:8", "-verify", path("public.pem"), "-signature",
                                    v + "/tl3_client_linux_amd64.ini.sig", path("ini")},
                                   &out),
              0)
        << out.toStdString();

    // The version reply, decoded as the updater decodes it.
    const QByteArray reply = testutil::readFile(path("www/tl3-client-2"));
    VersionInfo info;
    ASSERT_EQ(parseVersions(reply.constData(), unsigned(reply.size()), &info), 0);
    ASSERT_EQ(info.channels.count("stable"), 1u);
    EXPECT_EQ(info.channels["stable"].versionNumber, 5100);
    EXPECT_EQ(info.channels["stable"].versionString, "5.1.0");
}

TEST_F(PublishTest, SameInputGivesTheSameBytesAndAVersionIsNotReplacedUnlessAsked)
{
    makeVersions();
    ASSERT_EQ(tool(publishArgs("a")).code, 0);
    ASSERT_EQ(tool(publishArgs("b") << "--jobs"
                                    << "1")
                  .code,
              0);
    const QMap<QString, QByteArray> published = releasetest::readTree(path("a"));
    EXPECT_GT(published.size(), 8);
    EXPECT_EQ(published, releasetest::readTree(path("b")));

    // A second publish of 5100 is refused and changes nothing; --force replaces it.
    const ToolRun again = tool(publishArgs("a"));
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.err.contains("already published")) << again.err.toStdString();
    EXPECT_EQ(releasetest::readTree(path("a")), published);
    ASSERT_EQ(tool(publishArgs("a", false) << "--force").code, 0);
    EXPECT_NE(releasetest::readTree(path("a")), published);
    ASSERT_EQ(tool(publishArgs("a") << "--force").code, 0);
    EXPECT_EQ(releasetest::readTree(path("a")), published);
    expectOnlyVersions("a", {"5100"});

    // Publishing to beta keeps the stable entry of the version reply.
    releasetest::makeTree(path("v5200/client"), {{"x", "5200"}});
    QStringList args = publishArgs("a", false);
    args.replaceInStrings(path("v5100/client"), path("v5200/client"));
    args[args.indexOf("5100")] = "5200";
    ASSERT_EQ(tool(args << "--channel"
                        << "beta")
                  .code,
              0);
    const QByteArray reply = testutil::readFile(path("a/tl3-client-2"));
    VersionInfo info;
    ASSERT_EQ(parseVersions(reply.constData(), unsigned(reply.size()), &info), 0);
    EXPECT_EQ(info.channelNames, (std::vector<std::string>{"stable", "beta"}));
    EXPECT_EQ(info.channels["stable"].versionNumber, 5100);
    EXPECT_EQ(info.channels["beta"].versionNumber, 5200);
}

TEST_F(PublishTest, AwkwardFileNamesComeBackUnchanged)
{
    // Each kind of name the INI reader would otherwise change: non-ASCII (Latin-1 range, beyond
    // it, beyond the 16-bit range), "%", ";", "#", "=", ",", "@", quotes and blanks at either end.
    const QStringList names{QString::fromUtf8("na\xc3\xafve.txt"),
                            QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e"),
                            QString::fromUtf8("emoji\xf0\x9f\x98\x80"),
                            "100%.txt",
                            "a;b",
                            "#hash",
                            "k=v",
                            "comma,name",
                            "@at",
                            "quote\"d",
                            " lead",
                            "trail ",
                            "dir with blank/x"};
    QMap<QString, QByteArray> files, old;
    for (int i = 0; i < names.size(); ++i) {
        files[names[i]] = "new " + QByteArray::number(i);
        old["old " + names[i]] = "gone";
    }
    old[names[0]] = "old";
    releasetest::makeTree(path("new/client"), files);
    releasetest::makeTree(path("old/client"), old);
    releasetest::makeTree(path("new/updater"), {{"update", "u"}});
    const ToolRun run =
        tool({"publish", "--root", path("www"), "--version", "7", "--key",
              QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem"), "--client", path("new/client"),
              "--client-from", "6=" + path("old/client"), "--updater", path("new/updater")});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();

    // Compiled by the updater against the old tree: every name back as it was, downloads found
    // on the server under the names the lines give, deletions of the old names.
    DownloadReplaceLists lists;
    QStringList messages;
    ASSERT_TRUE(releasetest::compilePublished(versionDir("www", 7), true, path("old/client"), path("scratch"),
                                              &lists, &messages));
    EXPECT_TRUE(messages.filter("Warning").isEmpty()) << messages.join("; ").toStdString();
    QStringList installed, deleted;
    for (const ReplaceEntry &r : lists.replaces)
        installed << r.destinationPath();
    for (const DownloadEntry &d : lists.downloads)
        EXPECT_TRUE(QFileInfo(versionDir("www", 7) + "/" + d.section + "/" + d.name).isFile())
            << d.name.toStdString();
    for (const DeleteEntry &d : lists.deletes)
        deleted << d.path;
    QStringList expectedDeleted;
    for (const QString &n : names)
        expectedDeleted << "old " + n;
    expectedDeleted.replaceInStrings(QRegExp("^old (.*)/.*$"), "old \\1");
    installed.sort();
    deleted.sort();
    expectedDeleted.sort();
    EXPECT_EQ(installed, QStringList(files.keys()));
    EXPECT_EQ(deleted, expectedDeleted);
}

TEST_F(PublishTest, NamesThatCannotBeCarriedAreRefused)
{
    releasetest::makeTree(path("updater"), {{"update", "u"}});
    const struct {
        QByteArray name;
        const char *reason;
    } cases[] = {{"a::b", "field separator"},
                 {"back\\slash", "backslash"},
                 {"ctl\x01", "control character"},
                 {"latin1-\xe9", "not UTF-8"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        QTemporaryDir tree;
        const QByteArray raw = QFile::encodeName(tree.path()) + "/" + c.name;
        FILE *file = std::fopen(raw.constData(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        const ToolRun run = tool({"publish", "--root", path("www"), "--version", "2", "--key",
                                  QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem"), "--client",
                                  tree.path(), "--updater", path("updater")});
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(versionDir("www", 2)));
    }
}

TEST_F(PublishTest, TreesTheUpdaterCouldNotInstallAreRefusedWithNothingPublished)
{
    makeVersions();
    struct Case {
        const char *what;
        std::function<void()> prepare;
        QStringList extra;
        const char *reason;
    };
    const Case cases[] = {
        {"FIFO in the tree",
         [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path("v5100/client/pipe")).constData(), 0600), 0); },
         {},
         "is a FIFO"},
        {"link in the tree",
         [&] { ASSERT_TRUE(QFile::link("same.txt", path("v5100/client/link"))); },
         {},
         "is a symbolic link"},
        {"file becomes a directory",
         [&] {
             releasetest::makeTree(path("v5100/client"), {{"gone.txt/inner", "x"}});
         },
         {},
         "gone.txt is a file in version 5000 and a directory"},
        {"unchanged install program",
         [&] {
             releasetest::makeTree(path("v5000/client"), {{"bin/setup", "#!/bin/sh\nexit 0\n"}});
         },
         {"--command", "client preinstall bin/setup"},
         "is the same in version 5000"},
        {"program not in the tree",
         [] {},
         {"--command", "client postinstall bin/none"},
         "not a file of the client tree"},
        {"session names collide",
         [&] {
             releasetest::makeTree(path("v5100/client"), {{"update.ini", "x"}});
         },
         {"--command", "client postinstall update.ini"},
         "would both be \"update.ini\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(path("v5100")).removeRecursively();
        QDir(path("v5000")).removeRecursively();
        makeVersions();
        c.prepare();
        const ToolRun run = tool(publishArgs("www") + c.extra, 20000);
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.toStdString();
        EXPECT_EQ(run.err.count(c.reason), 1) << "one line for the failure";
        EXPECT_FALSE(QFileInfo::exists(path("www/tl3-client-2")));
        expectOnlyVersions("www", {});
    }
}

TEST_F(PublishTest, TheSignatureMustVerifyWithTheUpdatersKey)
{
    makeVersions();
    ASSERT_EQ(tool({"keygen", path("keys")}).code, 0);
    QStringList args = publishArgs("www");
    args[args.indexOf("--key") + 1] = path("keys/private.pem");
    const ToolRun wrongKey = tool(args);
    EXPECT_EQ(wrongKey.code, 1);
    EXPECT_TRUE(wrongKey.err.contains("does not verify with the updater's built-in key"))
        << wrongKey.err.toStdString();
    expectOnlyVersions("www", {});
    const ToolRun ownKey = tool(args << "--public-key" << path("keys/public.der"));
    EXPECT_EQ(ownKey.code, 0) << ownKey.err.toStdString();
}

TEST_F(PublishTest, AFullDiskIsNamedAndLeavesNoPartialFile)
{
    // A small file system of its own; root may mount one, others skip.
    const QString disk = path("disk");
    ASSERT_TRUE(QDir().mkpath(disk));
    if (testutil::runProgram("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", disk}) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    struct Unmount {
        QString dir;
        ~Unmount() { testutil::runProgram("umount", {dir}); }
    } unmount{disk};

    makeVersions();
    QByteArray noise(256 * 1024, '\0');
    QRandomGenerator random(42);
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    releasetest::makeTree(path("v5100/client"), {{"noise.bin", noise}});
    QStringList args = publishArgs("www", false);
    args[args.indexOf("--root") + 1] = disk;
    const ToolRun run = tool(args);
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.contains("No space left on device")) << run.err.toStdString();
    EXPECT_EQ(QDir(disk + kBase).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());

    // A signature that does not fit: the reason, and no file under its name.
    ASSERT_TRUE(testutil::writeFile(disk + "/filler", QByteArray(60 * 1024, 'x')));
    ASSERT_TRUE(testutil::writeFile(disk + "/f", "x"));
    const ToolRun sign =
        tool({"sign", disk + "/f", "--key", QStringLiteral(TL3_SOURCE_DIR "/keys/demo_private.pem")});
    EXPECT_EQ(sign.code, 1);
    EXPECT_TRUE(sign.err.contains("No space left on device")) << sign.err.toStdString();
    EXPECT_EQ(QDir(disk).entryList(QDir::Files | QDir::Hidden), (QStringList{"f", "filler"}));
}

TEST_F(PublishTest, WorkLeftByAnInterruptedPublishIsRemovedNextTime)
{
    makeVersions();
    // The id of a process that has ended and been reaped.
    QProcess finished;
    finished.start("true", QStringList());
    ASSERT_TRUE(finished.waitForStarted());
    const QString deadPid = QString::number(finished.processId());
    ASSERT_TRUE(finished.waitForFinished());
    const QString live = QString::number(QCoreApplication::applicationPid());
    const QString base = path("www") + kBase;
    for (const QString &d : {".5100.publish-" + deadPid + "-abc123", ".5100.scratch-" + deadPid + "-abc123",
                             ".5100.publish-" + live + "-abc123", ".5000.replaced-" + deadPid + "-abc123"})
        ASSERT_TRUE(QDir().mkpath(base + "/" + d + "/x"));
    const ToolRun run = tool(publishArgs("www"));
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("left by an interrupted publish"));
    // A publish that still runs, and a version moved aside by --force, are left alone.
    expectOnlyVersions(
        "www", {".5000.replaced-" + deadPid + "-abc123", ".5100.publish-" + live + "-abc123", "5100"});
}

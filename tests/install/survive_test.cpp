// The promise of the replacement: it completes, or the installation is exactly as it was (bytes,
// modes, links), whatever fails: a line of the list, a write on a full disk, or the process itself,
// killed in the middle and run again.
#include "install/durablejournal.h"
#include "install/filereplacelisttaskspecification.h"
#include "installtestutil.h"
#include "patcher/ensemble_generator.h"
#include "patcher/packed_file.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

using testutil::readFile;
using testutil::runProgram;
using testutil::writeFile;

namespace {

QByteArray sample(int size, int seed)
{
    QByteArray data;
    data.reserve(size);
    quint32 x = 2463534242u + quint32(seed);
    for (int i = 0; i < size; ++i) {
        // Mostly repeating text with some noise: packs and patches to a fraction of its size.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data.append(i % 64 < 48 ? char('a' + (i / 64 + seed) % 26) : char(x));
    }
    return data;
}

void setMode(const QString &path, int mode)
{
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// An installation of version 1 with executables, a 0600 file, links (one of them replaced by a
// regular file in version 2) and nested directories; the downloads that make it version 2.
class SurviveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Base = m_Root.path();
        m_Downloads = m_Base + "/downloads";
        ASSERT_TRUE(QDir().mkpath(m_Downloads));
    }

    void TearDown() override
    {
        if (m_Mounted)
            umount2(QFile::encodeName(m_Base + "/tmpfs").constData(), MNT_DETACH);
    }

    // Builds version 1 into `dir`.
    void installVersion1(const QString &dir)
    {
        ASSERT_TRUE(QDir().mkpath(dir));
        const auto put = [&](const QString &rel, const QByteArray &data, int mode) {
            ASSERT_TRUE(writeFile(dir + "/" + rel, data));
            setMode(dir + "/" + rel, mode);
        };
        put("tl3client_runscript.sh", "#!/bin/sh\nexec ./bin/tl3client_linux_amd64\n", 0755);
        put("bin/tl3client_linux_amd64", m_OldProgram, 0755);
        put("lib/libfoo.so.5", sample(9000, 1), 0755);
        put("lib/libold.so.1", "the old library", 0644);
        put("config/secret.cfg", "password=1", 0600);
        put("data/nested/deep/table.bin", sample(50000, 2), 0644);
        put("docs/readme.txt", "untouched", 0444);
        ASSERT_TRUE(QFile::link("libfoo.so.5", dir + "/lib/libfoo.so")); // stays
        ASSERT_TRUE(QFile::link("libold.so.1", dir + "/lib/libbar.so")); // becomes a file
        ASSERT_TRUE(QFile::link("lib", dir + "/current"));               // a directory link
    }

    // The downloads of version 2 and the list that installs them, in this order: copy, gzip,
    // patch, copy over a link, packed file, copy below missing directories, packed executable.
    void prepareVersion2(int bigSize = 0)
    {
        m_OldProgram = readFile(testutil::fixture("ensemble/elf64_x64.old"));
        m_NewProgram = readFile(testutil::fixture("ensemble/elf64_x64.new"));
        ASSERT_FALSE(m_OldProgram.isEmpty() || m_NewProgram.isEmpty());
        if (bigSize) {
            m_OldProgram = sample(bigSize, 7);
            m_NewProgram = sample(bigSize + 999, 8);
        }
        const QByteArray lib =
            bigSize ? sample(bigSize, 9) : readFile(testutil::fixture("ensemble/elf32_x86.new"));
        const QByteArray secret = "password=2";
        const QByteArray table = sample(60000, 3);
        ASSERT_TRUE(
            writeFile(D("tl3client_runscript.sh"), "#!/bin/sh\nexec ./bin/tl3client_linux_amd64 -v2\n"));
        ASSERT_TRUE(writeFile(D("config/secret.cfg.in"), secret));
        ASSERT_EQ(runProgram("gzip", {"-n", D("config/secret.cfg.in")}), 0);
        ASSERT_TRUE(writeFile(D("bin/old"), m_OldProgram));
        ASSERT_TRUE(writeFile(D("bin/new"), m_NewProgram));
        ASSERT_TRUE(patcher::GenerateEnsemblePatch(
            D("bin/old").toUtf8().constData(), D("bin/new").toUtf8().constData(),
            D("bin/tl3client_linux_amd64_patch_").toUtf8().constData()));
        ASSERT_TRUE(writeFile(D("lib/libbar.so"), "now a regular file"));
        ASSERT_TRUE(writeFile(D("table.in"), table));
        ASSERT_TRUE(QDir().mkpath(D("data/nested/deep")));
        ASSERT_TRUE(patcher::PackFile(D("table.in").toUtf8().constData(),
                                      D("data/nested/deep/table.bin._lzma2_").toUtf8().constData(), false));
        ASSERT_TRUE(writeFile(D("new/dir/added.txt"), "added in version 2"));
        ASSERT_TRUE(writeFile(D("lib.in"), lib));
        ASSERT_TRUE(patcher::PackFile(D("lib.in").toUtf8().constData(),
                                      D("lib/libfoo.so.5._lzma2_").toUtf8().constData(), true));
        m_List = {
            replaceEntry("tl3client_runscript.sh"),
            replaceEntry("config/secret.cfg.in.gz", "config/secret.cfg", sha512(secret)),
            replaceEntry("bin/tl3client_linux_amd64._lzma2_", "bin/tl3client_linux_amd64",
                         sha512(m_NewProgram), "bin/tl3client_linux_amd64_patch_"),
            replaceEntry("lib/libbar.so"),
            replaceEntry("data/nested/deep/table.bin._lzma2_", "data/nested/deep/table.bin", sha512(table)),
            replaceEntry("new/dir/added.txt"),
            replaceEntry("lib/libfoo.so.5._lzma2_", "lib/libfoo.so.5", sha512(lib))};
    }

    QString D(const QString &rel) const { return m_Downloads + "/" + rel; }

    // A session directory holding the downloads: `sessionDir` gets a copy of them.
    void fillSession(const QString &sessionDir)
    {
        ASSERT_EQ(runProgram("cp", {"-a", m_Downloads + "/.", sessionDir}), 0);
    }

    // Runs the list in this process; returns its final state.
    int replace(const QString &install, const QString &session, QList<ReplaceEntry> list,
                QStringList *messages)
    {
        Configuration config;
        config.m_InstallDir = install;
        config.m_TempDir = session;
        FileReplaceListTaskSpecification task(&list, &config, nullptr, 0.4);
        TaskRecorder rec(&task);
        const int state = rec.run();
        if (messages)
            *messages = rec.messages;
        return state;
    }

    // The tree version 2 is: version 1 replaced by an uninterrupted run.
    QStringList version2Tree()
    {
        const QString install = m_Base + "/reference", session = m_Base + "/reference_session";
        installVersion1(install);
        EXPECT_TRUE(QDir().mkpath(session));
        fillSession(session);
        QStringList messages;
        EXPECT_EQ(replace(install, session, m_List, &messages), TASK_FINISHED)
            << messages.join("\n").toStdString();
        return treeListing(install);
    }

    // Mounts a tmpfs for the session directory; false (with the reason) when that is refused.
    bool mountSession(QString *path, QString *why)
    {
        *path = m_Base + "/tmpfs";
        QDir().mkpath(*path);
        if (mount("tmpfs", QFile::encodeName(*path).constData(), "tmpfs", 0, "size=64m") != 0) {
            *why = QString::fromLocal8Bit(strerror(errno));
            return false;
        }
        m_Mounted = true;
        return true;
    }

    QTemporaryDir m_Root;
    QString m_Base;
    QString m_Downloads;
    QByteArray m_OldProgram;
    QByteArray m_NewProgram;
    QList<ReplaceEntry> m_List;
    bool m_Mounted = false;
};

// A failing line at the start, in the middle and at the end of the list, with the session
// directory on another file system than the installation: the tree comes back exactly.
TEST_F(SurviveTest, FailureAtEachPositionRestoresTheTreeAcrossFileSystems)
{
    QString session, why;
    if (!mountSession(&session, &why))
        GTEST_SKIP() << "cannot mount a tmpfs for the session directory (" << why.toStdString()
                     << "): the test needs root";
    prepareVersion2();
    const QString install = m_Base + "/install";
    installVersion1(install);
    struct stat a, b;
    ASSERT_EQ(stat(QFile::encodeName(install).constData(), &a), 0);
    ASSERT_EQ(stat(QFile::encodeName(session).constData(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    const QStringList before = treeListing(install);
    ASSERT_EQ(before.filter(" 120777 -> ").size(), 3);

    for (int position : {0, 3, 6}) {
        SCOPED_TRACE(position);
        QDir(session).removeRecursively();
        QDir().mkpath(session);
        fillSession(session);
        // The download of that line is missing: its copy, unpack or patch fails.
        const ReplaceEntry &failing = m_List.at(position);
        ASSERT_TRUE(QFile::remove(session + "/" + (failing.hasPatch() ? failing.patchName : failing.name)));
        QStringList messages;
        EXPECT_EQ(replace(install, session, m_List, &messages), TASK_FAILED);
        EXPECT_EQ(treeListing(install), before);
        EXPECT_TRUE(messages.contains("rolling back file updates"));
        EXPECT_EQ(messages.filter("warning").size(), 0) << messages.join("\n").toStdString();
    }
    // And the same list with all its downloads reaches version 2, with nothing else left.
    QDir(session).removeRecursively();
    QDir().mkpath(session);
    fillSession(session);
    QStringList messages;
    EXPECT_EQ(replace(install, session, m_List, &messages), TASK_FINISHED)
        << messages.join("\n").toStdString();
    EXPECT_EQ(treeListing(install), version2Tree());
}

// A full disk inside the container unpack and inside the patch: the cut-off output never takes
// the installed name and the tree comes back exactly.
TEST_F(SurviveTest, WriteFailureInUnpackOrPatchRestoresTheTree)
{
    const int big = 600 * 1024;
    prepareVersion2(big);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);

    for (const char *failing : {"bin/tl3client_linux_amd64", "lib/libfoo.so.5"}) {
        SCOPED_TRACE(failing);
        const QString install = m_Base + "/install_" + QFileInfo(failing).fileName();
        const QString session = install + "_session";
        installVersion1(install);
        QDir().mkpath(session);
        fillSession(session);
        // Only the failing line writes more than the limit.
        QList<ReplaceEntry> list;
        for (const ReplaceEntry &e : m_List)
            if (e.destinationPath() == failing || e.target.isEmpty())
                list << e;
        ASSERT_EQ(list.size(), 4);
        const QStringList before = treeListing(install);
        struct rlimit limited = saved;
        limited.rlim_cur = big / 2;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        QStringList messages;
        const int state = replace(install, session, list, &messages);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(state, TASK_FAILED);
        EXPECT_TRUE(messages.filter(QRegExp("^Could not (patch|unpack) .*" + QString(failing))).size() == 1)
            << messages.join("\n").toStdString();
        EXPECT_EQ(treeListing(install), before);
    }
    sigaction(SIGXFSZ, &previous, nullptr);
}

// The replacement in a process of its own, killed at many points; the next run first restores the
// tree, then either fails (the tree stays version 1) or succeeds (version 2), with no stray file.
class SurviveKillTest : public SurviveTest {
protected:
    // Runs the helper on `install` held at point:hit, and kills it. False when it ended first.
    bool runAndKill(const QString &install, const QString &session, const QString &list, const QString &point,
                    int hit)
    {
        QProcess child;
        child.start(TL3_REPLACE_HELPER,
                    {install, session, list, "--hold-at", point + ":" + QString::number(hit)});
        if (!child.waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains("held") && child.waitForReadyRead(20000))
            out += child.readAllStandardOutput();
        const bool held = out.contains("held");
        ::kill(pid_t(child.processId()), SIGKILL);
        child.waitForFinished(10000);
        return held;
    }

    // How often the helper passes `point` in a whole run of `list` (the run changes `install`).
    int countHits(const QString &install, const QString &session, const QString &list, const QString &point)
    {
        QProcess child;
        child.start(TL3_REPLACE_HELPER, {install, session, list, "--count", point});
        child.waitForFinished(60000);
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const int at = out.indexOf("hits " + point + " ");
        return at < 0 ? -1 : out.mid(at + point.size() + 6).trimmed().toInt();
    }

    void writeList(const QString &path, const QList<ReplaceEntry> &list)
    {
        QByteArray text;
        for (const ReplaceEntry &e : list)
            text += QString("%1|%2|%3|%4\n").arg(e.name, e.target, e.targetSha512, e.patchName).toUtf8();
        ASSERT_TRUE(writeFile(path, text));
    }
};

TEST_F(SurviveKillTest, KilledReplacementIsUndoneOrCompletedByTheNextRun)
{
    prepareVersion2();
    const QStringList target = version2Tree();
    const QString session = m_Base + "/session";
    QDir().mkpath(session);
    fillSession(session);
    const QString good = m_Base + "/good.list", bad = m_Base + "/bad.list";
    writeList(good, m_List);
    // The same list whose last line fails its digest check: the first run is killed while it
    // installs, or while it rolls back.
    QList<ReplaceEntry> failing = m_List;
    failing.last().targetSha512 = sha512("not this");
    writeList(bad, failing);

    const QString probe = m_Base + "/probe";
    installVersion1(probe);
    const QStringList version1 = treeListing(probe);
    ASSERT_NE(version1, target);

    struct Case {
        QString list;
        QString point;
    };
    const QList<Case> cases = {
        {good, "journal-written"}, {good, "renamed"}, {good, "output-written"}, {bad, "journal-written"}};
    int runs = 0;
    for (const Case &c : cases) {
        QDir(probe).removeRecursively();
        installVersion1(probe);
        const int hits = countHits(probe, session, c.list, c.point);
        ASSERT_GT(hits, 2) << c.point.toStdString();
        // The first pass, the last, and a few between. The last entry of a good run is the one
        // that marks it complete: that case has a test of its own.
        const int last = c.list == good && c.point == "journal-written" ? hits - 1 : hits;
        const QList<int> points = {1, hits / 3, (2 * hits) / 3, last};
        for (int hit : points) {
            for (bool nextSucceeds : {false, true}) {
                SCOPED_TRACE(QString("%1 %2 at %3 of %4, next run %5")
                                 .arg(QFileInfo(c.list).fileName(), c.point)
                                 .arg(hit)
                                 .arg(hits)
                                 .arg(nextSucceeds ? "succeeds" : "fails")
                                 .toStdString());
                const QString install = m_Base + "/kill" + QString::number(runs++);
                installVersion1(install);
                ASSERT_TRUE(runAndKill(install, session, c.list, c.point, hit));
                ASSERT_TRUE(QFileInfo::exists(install + "/" + DurableJournal::kFolderName));
                QStringList messages;
                const int state = replace(install, session, nextSucceeds ? m_List : failing, &messages);
                EXPECT_TRUE(messages.contains("Restoring the installation after an interrupted update"))
                    << messages.join("\n").toStdString();
                EXPECT_EQ(messages.filter("warning").size(), 0) << messages.join("\n").toStdString();
                EXPECT_EQ(state, nextSucceeds ? TASK_FINISHED : TASK_FAILED);
                EXPECT_EQ(treeListing(install), nextSucceeds ? target : version1);
            }
        }
    }
}

// Killed again while the next run undoes the first one: the run after that still finds its way.
TEST_F(SurviveKillTest, KilledDuringTheRecoveryIsRecoveredAgain)
{
    prepareVersion2();
    const QStringList target = version2Tree();
    const QString session = m_Base + "/session", list = m_Base + "/good.list";
    QDir().mkpath(session);
    fillSession(session);
    writeList(list, m_List);
    QList<ReplaceEntry> failing = m_List;
    failing.last().targetSha512 = sha512("not this");
    for (int second : {1, 2, 3, 4, 6}) {
        for (bool nextSucceeds : {false, true}) {
            SCOPED_TRACE(
                QString("second kill at %1, next run %2").arg(second).arg(nextSucceeds).toStdString());
            const QString install = m_Base + "/kill" + QString::number(second) + (nextSucceeds ? "s" : "f");
            installVersion1(install);
            const QStringList version1 = treeListing(install);
            ASSERT_TRUE(runAndKill(install, session, list, "output-written", 4));
            ASSERT_TRUE(runAndKill(install, session, list, "undone", second));
            QStringList messages;
            EXPECT_EQ(replace(install, session, nextSucceeds ? m_List : failing, &messages),
                      nextSucceeds ? TASK_FINISHED : TASK_FAILED);
            EXPECT_EQ(messages.filter("warning").size(), 0) << messages.join("\n").toStdString();
            EXPECT_EQ(treeListing(install), nextSucceeds ? target : version1);
        }
    }
}

// Killed after the journal said the replacement was complete, before the originals were dropped:
// the next run completes it.
TEST_F(SurviveKillTest, KilledAfterCommitIsCompletedByTheNextRun)
{
    prepareVersion2();
    const QStringList target = version2Tree();
    const QString session = m_Base + "/session", install = m_Base + "/install", list = m_Base + "/good.list";
    QDir().mkpath(session);
    fillSession(session);
    writeList(list, m_List);
    installVersion1(install);
    ASSERT_TRUE(runAndKill(install, session, list, "committed", 1));
    ASSERT_NE(treeListing(install), target); // the originals are still there
    QStringList messages;
    EXPECT_EQ(replace(install, session, {}, &messages), TASK_FINISHED);
    EXPECT_TRUE(messages.contains("Completing an interrupted update"));
    EXPECT_EQ(treeListing(install), target);
}

} // namespace

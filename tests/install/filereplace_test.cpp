// File replacement: directory tasks, the per-file operations, the executable flag, and the
// installation tree put back byte for byte after a failure or a cancel.
#include "install/dircreatetaskspecification.h"
#include "install/filereplacelisttaskspecification.h"
#include "install/filereplacetaskspecification.h"
#include "installtestutil.h"
#include "patcher/ensemble_generator.h"
#include "patcher/packed_file.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using testutil::readFile;
using testutil::runProgram;
using testutil::writeFile;

namespace {

// Permission bits only, setuid and sticky included by the 07777 mask; -1 when stat fails, which
// matches no real mode.
int modeOf(const QString &path)
{
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return st.st_mode & 07777;
}

// Fixed bytes from size and seed, so different seeds give files a patch has to change; for i = 0
// and seed 1 the byte is 1 ^ 0 ^ 1 = 0, for i = 1 it is 32.
QByteArray sample(int size, int seed)
{
    QByteArray data;
    data.reserve(size);
    for (int i = 0; i < size; ++i)
        data.append(char((i * 31 + seed) ^ (i >> 7) ^ (i % 251 == 0 ? seed : 0)));
    return data;
}

class FileReplaceTest : public ::testing::Test {
protected:
    // install and temp share one root, so out-of-tree writes show up in a listing of m_Root.
    void SetUp() override
    {
        m_Install = m_Root.path() + "/install";
        m_Temp = m_Root.path() + "/temp";
        ASSERT_TRUE(QDir().mkpath(m_Install));
        ASSERT_TRUE(QDir().mkpath(m_Temp));
        m_Config.m_InstallDir = m_Install;
        m_Config.m_TempDir = m_Temp;
    }

    QString I(const QString &rel) const { return m_Install + "/" + rel; }
    QString T(const QString &rel) const { return m_Temp + "/" + rel; }

    // Sets a known mode, so mode checks after replacement measure the task and not the umask.
    void installed(const QString &rel, const QByteArray &data, int mode = 0644)
    {
        ASSERT_TRUE(writeFile(I(rel), data));
        ASSERT_EQ(chmod(QFile::encodeName(I(rel)).constData(), mode), 0);
    }

    // A download in the session directory made by gzip.
    void gzipDownload(const QString &rel, const QByteArray &content)
    {
        ASSERT_TRUE(writeFile(T(rel) + ".in", content));
        QByteArray gz;
        // -c writes to standard output, captured in gz; -n leaves the name and time out of the
        // header.
        ASSERT_EQ(runProgram("gzip", {"-c", "-n", T(rel) + ".in"}, &gz), 0);
        // The plain input is removed so the session directory holds only the download.
        QFile::remove(T(rel) + ".in");
        ASSERT_TRUE(writeFile(T(rel), gz));
    }

    void packedDownload(const QString &rel, const QByteArray &content)
    {
        ASSERT_TRUE(writeFile(T(rel) + ".in", content));
        ASSERT_TRUE(
            patcher::PackFile(T(rel + ".in").toUtf8().constData(), T(rel).toUtf8().constData(), true));
        QFile::remove(T(rel) + ".in");
    }

    // A patch in the session directory made by the ensemble generator.
    void patchDownload(const QString &rel, const QByteArray &oldData, const QByteArray &newData)
    {
        // The old and new files are only inputs for the generator and are removed once the patch
        // exists.
        ASSERT_TRUE(writeFile(T(rel) + ".old", oldData));
        ASSERT_TRUE(writeFile(T(rel) + ".new", newData));
        ASSERT_TRUE(patcher::GenerateEnsemblePatch(T(rel + ".old").toUtf8().constData(),
                                                   T(rel + ".new").toUtf8().constData(),
                                                   T(rel).toUtf8().constData()));
        QFile::remove(T(rel) + ".old");
        QFile::remove(T(rel) + ".new");
    }

    // The installation tree of the scenario tests and the downloads that update it. The last
    // entry is a packed file, so that a wrong digest there fails after everything else was done.
    struct Expected {
        // Path relative to the installation.
        QString path;
        QByteArray content;
        // Permission bits expected after the update.
        int mode;
    };
    void buildScenario()
    {
        const QByteArray oldProgram = readFile(testutil::fixture("ensemble/elf64_x64.old"));
        const QByteArray newProgram = readFile(testutil::fixture("ensemble/elf64_x64.new"));
        const QByteArray lib = readFile(testutil::fixture("ensemble/elf32_x86.new"));
        ASSERT_FALSE(oldProgram.isEmpty() || newProgram.isEmpty() || lib.isEmpty());

        installed("tl3client_runscript.sh", "#!/bin/sh\necho old\n", 0644); // out of date, made executable
        installed("data/table.bin", sample(30000, 1));                      // replaced through gzip
        installed("bin/tl3client_linux_amd64", oldProgram, 0755);           // patched
        installed("foreign.cfg", "not in the list", 0600);
        ASSERT_TRUE(QDir().mkpath(I("a")));
        ASSERT_TRUE(QDir().mkpath(I("docs")));

        const QByteArray script = "#!/bin/sh\necho new\n";
        const QByteArray doc = "a new document";
        const QByteArray deep = "deep below a missing directory";
        const QByteArray table = sample(40000, 3);
        ASSERT_TRUE(writeFile(T("tl3client_runscript.sh"), script));
        ASSERT_TRUE(writeFile(T("docs/new.txt"), doc));
        ASSERT_TRUE(writeFile(T("a/b/c/deep.txt"), deep));
        gzipDownload("data/table.bin.gz", table);
        patchDownload("bin/tl3client_linux_amd64_patch_", oldProgram, newProgram);
        packedDownload("lib/libfoo.so.5._lzma2_", lib); // an executable: packed as encoded program

        // replaceEntry takes the download name, then the installed path, digest and patch name;
        // with one argument the file is read back under the download's own name.
        m_List = {replaceEntry("tl3client_runscript.sh"),
                  replaceEntry("docs/new.txt"),
                  replaceEntry("a/b/c/deep.txt"),
                  replaceEntry("data/table.bin.gz", "data/table.bin", sha512(table)),
                  replaceEntry("bin/tl3client_linux_amd64._lzma2_", "bin/tl3client_linux_amd64",
                               sha512(newProgram), "bin/tl3client_linux_amd64_patch_"),
                  replaceEntry("lib/libfoo.so.5._lzma2_", "lib/libfoo.so.5", sha512(lib))};
        // The script becomes 0755 through its name; foreign.cfg is not in the list and keeps its
        // bytes and 0600.
        m_Expected = {{"tl3client_runscript.sh", script, 0755},
                      {"docs/new.txt", doc, 0644},
                      {"a/b/c/deep.txt", deep, 0644},
                      {"data/table.bin", table, 0644},
                      {"bin/tl3client_linux_amd64", newProgram, 0755},
                      {"lib/libfoo.so.5", lib, 0755},
                      {"foreign.cfg", "not in the list", 0600}};
    }

    QList<ReplaceEntry> m_List;
    QList<Expected> m_Expected;
    QTemporaryDir m_Root;
    QString m_Install;
    QString m_Temp;
    Configuration m_Config;
};

TEST_F(FileReplaceTest, EmptyListFinishesAtOnce)
{
    QList<ReplaceEntry> list;
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);
    EXPECT_EQ(rec.messages, QStringList{"Starting file updates"});
    // Nothing to do creates no subtasks.
    EXPECT_TRUE(task.m_SubTasks.isEmpty());
}

// Missing directories are grouped: a/b/c is one task though it adds three levels, and the two
// files in z share one.
TEST_F(FileReplaceTest, MissingDirectoriesGetOneTaskEach)
{
    ASSERT_TRUE(QDir().mkpath(I("a")));
    ASSERT_TRUE(QDir().mkpath(I("present")));
    for (const char *name : {"z/one", "z/two", "a/b/c/deep", "present/p", "top"})
        ASSERT_TRUE(writeFile(T(name), name));
    QList<ReplaceEntry> list = {replaceEntry("z/one"), replaceEntry("z/two"), replaceEntry("a/b/c/deep"),
                                replaceEntry("present/p"), replaceEntry("top")};
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED);

    QStringList dirTasks;
    qreal fileWeights = 0;
    for (TaskSpecification *t : task.m_SubTasks) {
        if (qobject_cast<DirCreateTaskSpecification *>(t)) {
            dirTasks << QString::number(t->m_Weight);
        } else {
            ASSERT_TRUE(qobject_cast<FileReplaceTaskSpecification *>(t));
            fileWeights += t->m_Weight;
        }
    }
    // The directory tasks split 0.1 between them and the files 0.9, independent of the list's own
    // weight of 0.4.
    EXPECT_EQ(dirTasks, (QStringList{"0.05", "0.05"})); // a/b/c and z, each 0.1 / 2
    EXPECT_NEAR(fileWeights, 0.9, 1e-9);
    // Seven subtasks: two directory tasks and five file tasks.
    EXPECT_EQ(task.m_SubTasks.size(), 7);
    for (const char *name : {"z/one", "z/two", "a/b/c/deep", "present/p", "top"})
        EXPECT_EQ(readFile(I(name)), QByteArray(name)) << name;
}

TEST_F(FileReplaceTest, ExecutableNamesAndSuffixes)
{
    const struct {
        const char *name;
        bool executable;
    } cases[] = {
        {"tl3client_linux_x86", true},
        {"tl3client_linux_amd64", true},
        {"tl3client_runscript.sh", true},
        {"update", true},
        {"error_report", true},
        {"package_inst", true},
        {"QtWebEngineProcess", true},
        {"libfoo.so", true},
        {"libfoo.so.0", true},
        {"libfoo.so.1", true},
        {"libfoo.so.4", true},
        {"libfoo.so.5", true},
        {"libfoo.so.5.6", false}, // the complete suffix counts, not the last one
        {"libfoo.so.2", false},
        {"Update", false},
        {"update.sh", false},
        {"readme.txt", false},
        {"sub.so/readme", false}, // only the file name is looked at
    };
    // Built only to call makeSingleFileExecutable; its entry is never run.
    FileReplaceTaskSpecification task(replaceEntry("x"), nullptr, &m_Config, nullptr, 1.0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written at 0644 first, so a name that must not become executable shows 0644 afterwards.
        installed(c.name, "x", 0644);
        task.makeSingleFileExecutable(I(c.name));
        EXPECT_EQ(modeOf(I(c.name)), c.executable ? 0755 : 0644);
    }
}

TEST_F(FileReplaceTest, PathsLeadingOutOfTheDirectoriesAreRefusedBeforeAnyChange)
{
    ASSERT_TRUE(writeFile(T("fine"), "1"));
    ASSERT_TRUE(writeFile(m_Root.path() + "/escaped.gz", "2"));
    // One escape each: the download leaves temp, the target leaves install, the patch leaves temp,
    // the target is absolute.
    const QList<ReplaceEntry> bad = {replaceEntry("../escaped.gz"), replaceEntry("fine", "../../outside"),
                                     replaceEntry("fine", "x", "", "../p_patch_"),
                                     replaceEntry("fine", "/abs/path")};
    for (const ReplaceEntry &b : bad) {
        SCOPED_TRACE(b.destinationPath().toStdString());
        QList<ReplaceEntry> list = {replaceEntry("fine"), b};
        // The listing covers the whole root, so a write beside either directory also fails the
        // check.
        const QStringList before = treeListing(m_Root.path());
        FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
        TaskRecorder rec(&task);
        EXPECT_EQ(rec.run(), TASK_FAILED);
        EXPECT_EQ(treeListing(m_Root.path()), before);
        // Only the start message and the refusal: no file task ran.
        ASSERT_EQ(rec.messages.size(), 2);
        EXPECT_TRUE(rec.messages[1].startsWith("Refusing to install"));
    }
}

// Paths are resolved with their links: a link inside the installation that points out of it
// cannot carry a write outside, nor can two lines that reach one file; a link that stays inside
// keeps working.
TEST_F(FileReplaceTest, LinksLeadingOutOrOntoOneFileAreRefusedBeforeAnyChange)
{
    ASSERT_TRUE(QDir().mkpath(m_Root.path() + "/outside"));
    ASSERT_TRUE(QFile::link("../outside", I("lib")));
    ASSERT_TRUE(QDir().mkpath(I("real")));
    ASSERT_TRUE(QFile::link("real", I("alias")));
    ASSERT_TRUE(writeFile(T("lib/libfoo.so.5"), "library"));
    ASSERT_TRUE(writeFile(T("fine"), "fine"));
    ASSERT_TRUE(writeFile(T("f.gz"), "f"));
    // Refused: a target through the lib link out, a new directory below that link, one file
    // reached as real/x and alias/x, and a target inside .talvenor_rollback.
    const QList<QList<ReplaceEntry>> bad = {
        {replaceEntry("fine"), replaceEntry("lib/libfoo.so.5")},
        {replaceEntry("fine"), replaceEntry("f.gz", "lib/new/deep")},
        {replaceEntry("fine", "real/x"), replaceEntry("f.gz", "alias/x")},
        {replaceEntry("fine"), replaceEntry("f.gz", ".talvenor_rollback/journal")}};
    // By value because the list task takes a non-const pointer.
    for (QList<ReplaceEntry> list : bad) {
        SCOPED_TRACE(list.last().destinationPath().toStdString());
        const QStringList before = treeListing(m_Root.path());
        FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
        TaskRecorder rec(&task);
        EXPECT_EQ(rec.run(), TASK_FAILED);
        EXPECT_EQ(treeListing(m_Root.path()), before);
        EXPECT_TRUE(rec.messages.last().startsWith("Refusing to install " + list.last().destinationPath()))
            << rec.messages.join("\n").toStdString();
    }
    // alias/sub/x resolves into real, so sub is created there and alias stays a link.
    QList<ReplaceEntry> list = {replaceEntry("fine", "alias/sub/x", sha512("fine"))};
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED) << rec.messages.join("\n").toStdString();
    EXPECT_EQ(readFile(I("real/sub/x")), QByteArray("fine"));
    EXPECT_TRUE(QFileInfo(I("alias")).isSymLink());
}

TEST_F(FileReplaceTest, InstallationTreeIsUpdated)
{
    buildScenario();
    FileReplaceListTaskSpecification task(&m_List, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED) << rec.messages.join("\n").toStdString();
    for (const Expected &e : m_Expected) {
        SCOPED_TRACE(e.path.toStdString());
        // Digests compared instead of contents so a mismatch prints two short values rather than
        // whole files.
        EXPECT_EQ(sha512(readFile(I(e.path))), sha512(e.content));
        EXPECT_EQ(modeOf(I(e.path)), e.mode);
    }
    EXPECT_EQ(rec.messages.first(), "Starting file updates");
    // Per-file messages name the download, not the installed path.
    EXPECT_TRUE(rec.messages.contains("add/replace data/table.bin.gz"));
    EXPECT_FALSE(rec.messages.contains("rolling back file updates"));
    // The list ends at its weight, 0.4.
    EXPECT_DOUBLE_EQ(task.m_Progress, 0.4);
    // The originals moved aside inside the installation are gone with the journal: nothing else
    // is left in the tree.
    QStringList names;
    for (const Expected &e : m_Expected)
        names << e.path;
    names += QStringList{"a", "a/b", "a/b/c", "bin", "data", "docs", "lib"};
    QStringList listed;
    // Each listing line's first field without its first character is compared with the relative
    // paths above.
    for (const QString &line : treeListing(m_Install))
        listed << line.section(' ', 0, 0).mid(1);
    names.sort();
    EXPECT_EQ(listed, names);
}

// Only the exact suffix "._lzma2_" selects the container unpacker; the other spellings take the
// gzip path.
TEST_F(FileReplaceTest, UnpackerIsChosenByTheDownloadSuffix)
{
    const QByteArray content = "bytes that are neither gzip nor a container";
    const struct {
        const char *name;
        bool containerUnpacker;
    } cases[] = {
        {"f._lzma2_", true}, {"f._LZMA2_", false}, {"f.lzma2", false}, {"f", false}, {"f.gz", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's output so the absence check below means something.
        QFile::remove(I("target"));
        ASSERT_TRUE(writeFile(T(c.name), content));
        QList<ReplaceEntry> list = {replaceEntry(c.name, "target", sha512(content))};
        FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
        TaskRecorder rec(&task);
        // The content is no container, so that unpacker fails and nothing is left at the target.
        if (c.containerUnpacker) {
            EXPECT_EQ(rec.run(), TASK_FAILED);
            EXPECT_TRUE(
                rec.messages.contains(QString("Could not unpack '%1' to '%2'").arg(T(c.name), I("target"))));
            EXPECT_FALSE(QFileInfo::exists(I("target")));
        } else {
            // zlib's reader passes bytes that are not gzip through unchanged.
            EXPECT_EQ(rec.run(), TASK_FINISHED);
            EXPECT_EQ(readFile(I("target")), content);
        }
    }
}

TEST_F(FileReplaceTest, DigestMismatchInTheLastFileRestoresTheTree)
{
    buildScenario();
    // The packed lib file is last, so everything before it is already in place when its digest
    // fails.
    m_List.last().targetSha512 = sha512("something else");
    const QStringList before = treeListing(m_Install);
    FileReplaceListTaskSpecification task(&m_List, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FAILED);
    EXPECT_EQ(treeListing(m_Install), before);
    EXPECT_TRUE(rec.messages.contains("Signature check failed for " + I("lib/libfoo.so.5")));
    EXPECT_TRUE(rec.messages.contains("rolling back file updates"));
    // filter() is case-sensitive here: no lowercase "warning" during the rollback.
    EXPECT_EQ(rec.messages.filter("warning").size(), 0) << rec.messages.join("\n").toStdString();
    // The lib entry has no patch, so a digest failure there is no patch failure.
    EXPECT_TRUE(task.patchFailures().isEmpty()); // not a patched file
}

TEST_F(FileReplaceTest, PatchedFileThatFailsIsReportedWithItsReason)
{
    const struct {
        const char *what;
        std::function<void(ReplaceEntry &)> spoil;
        PatchFailure::Reason reason;
    } cases[] = {
        {"patch does not apply",
         [this](ReplaceEntry &e) { ASSERT_TRUE(writeFile(T(e.patchName), "not a patch")); },
         PatchFailure::NOT_APPLIED},
        {"result has another digest", [](ReplaceEntry &e) { e.targetSha512 = sha512("another build"); },
         PatchFailure::DIGEST_MISMATCH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        buildScenario();
        // The fifth entry is the patched program.
        ReplaceEntry &patched = m_List[4];
        ASSERT_TRUE(patched.hasPatch());
        // Either the patch file is replaced by garbage or the expected digest changes, giving the
        // two reasons.
        c.spoil(patched);
        const QStringList before = treeListing(m_Install);
        FileReplaceListTaskSpecification task(&m_List, &m_Config, nullptr, 0.4);
        TaskRecorder rec(&task);
        EXPECT_EQ(rec.run(), TASK_FAILED);
        EXPECT_EQ(treeListing(m_Install), before);
        const QList<PatchFailure> failures = task.patchFailures();
        ASSERT_EQ(failures.size(), 1);
        // The one failure keeps its reason and the entry, by patch name and target.
        EXPECT_EQ(failures.first().reason, c.reason);
        EXPECT_EQ(failures.first().entry.patchName, patched.patchName);
        EXPECT_EQ(failures.first().entry.target, patched.target);
    }
}

TEST_F(FileReplaceTest, CancelInTheMiddleRestoresTheTree)
{
    buildScenario();
    const QStringList before = treeListing(m_Install);
    FileReplaceListTaskSpecification task(&m_List, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    bool changedWhenCanceled = false;
    // The user cancels once the fourth file has started; files already in progress complete.
    QObject::connect(&task, &TaskSpecification::message, [&](QString text) {
        if (text == "add/replace data/table.bin.gz")
            QTimer::singleShot(0, &task, [&] {
                // Proves the tree had changed at the cancel, so the final equality shows a
                // rollback, not an untouched tree.
                changedWhenCanceled = treeListing(m_Install) != before;
                task.cancel();
            });
    });
    EXPECT_EQ(rec.run(), TASK_CANCELED);
    EXPECT_TRUE(changedWhenCanceled);
    EXPECT_EQ(treeListing(m_Install), before);
    EXPECT_TRUE(rec.messages.contains("rolling back file updates"));
    // The sixth file was never started.
    EXPECT_FALSE(rec.messages.contains("add/replace lib/libfoo.so.5._lzma2_"));
    EXPECT_TRUE(task.patchFailures().isEmpty());
}

TEST_F(FileReplaceTest, PatchOfAMissingInstalledFileFailsAndRollsBack)
{
    const QByteArray oldData = sample(20000, 5), newData = sample(21000, 6);
    patchDownload("f_patch_", oldData, newData);
    ASSERT_TRUE(writeFile(T("other.txt"), "other"));
    QList<ReplaceEntry> list = {replaceEntry("other.txt"),
                                replaceEntry("f._lzma2_", "sub/f", sha512(newData), "f_patch_")};
    LogCapture log;
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FAILED);
    // The installed sub/f is missing, so the copy to sub/f_old fails and is logged, and patching
    // from that copy fails next.
    EXPECT_GE(log.find(QString("Copy \"%1\" -> \"%2\" false").arg(I("sub/f"), T("sub/f_old"))), 0)
        << log.lines().join("\n").toStdString();
    EXPECT_TRUE(rec.messages.contains("Patching sub/f"));
    EXPECT_TRUE(
        rec.messages.contains(QString("Could not patch '%1' to '%2'").arg(T("sub/f_old"), I("sub/f"))));
    EXPECT_TRUE(rec.messages.contains("rolling back file updates"));
    // The rollback removes other.txt, placed before the failure, and the directory made for sub/f.
    EXPECT_FALSE(QFileInfo::exists(I("other.txt")));
    EXPECT_FALSE(QFileInfo::exists(I("sub"))); // the directory made for it is gone again
}

TEST_F(FileReplaceTest, PatchIsAppliedToACopyOfTheInstalledFile)
{
    const QByteArray oldData = sample(20000, 5), newData = sample(21000, 6);
    installed("f", oldData, 0640);
    patchDownload("f_patch_", oldData, newData);
    // A leftover f_old from an earlier run; the patch must start from a fresh copy of the
    // installed file.
    ASSERT_TRUE(writeFile(T("f_old"), "stale copy of an earlier run"));
    QList<ReplaceEntry> list = {replaceEntry("f._lzma2_", "f", sha512(newData), "f_patch_")};
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    EXPECT_EQ(rec.run(), TASK_FINISHED) << rec.messages.join("\n").toStdString();
    EXPECT_EQ(readFile(I("f")), newData);
    EXPECT_EQ(readFile(T("f_old")), oldData); // the stale copy was replaced before patching
}

// A list that failed and was reset runs again to its end (it used to keep its flags and hang).
TEST_F(FileReplaceTest, ResetListRunsAgain)
{
    installed("old.txt", "installed before", 0600);
    ASSERT_TRUE(writeFile(T("old.txt"), "new version"));
    ASSERT_TRUE(writeFile(T("n/new.gz"), "new file"));
    const QStringList before = treeListing(m_Install);
    // The second entry's digest is wrong, so the first run fails and rolls back.
    QList<ReplaceEntry> list = {replaceEntry("old.txt"), replaceEntry("n/new.gz", "n/new", sha512("wrong"))};
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    ASSERT_EQ(rec.run(), TASK_FAILED);
    EXPECT_EQ(treeListing(m_Install), before);
    task.reset();
    // reset() returns the task to TASK_IDLE, ready to run again.
    EXPECT_EQ(task.m_TaskState, TASK_IDLE);
    list.last().targetSha512 = sha512("new file");
    // Cleared so the recorder counts only the second run's end.
    rec.ends = 0;
    EXPECT_EQ(rec.run(5000), TASK_FINISHED) << rec.messages.join("\n").toStdString();
    EXPECT_EQ(readFile(I("old.txt")), QByteArray("new version"));
    EXPECT_EQ(readFile(I("n/new")), QByteArray("new file"));
}

TEST_F(FileReplaceTest, RollbackWarningsAreMessagesOfTheList)
{
    ASSERT_TRUE(writeFile(T("a/b/c/deep.txt"), "deep"));
    ASSERT_TRUE(writeFile(T("late.gz"), "not gzip, copied through"));
    // late.gz is not gzip and passes through, but its digest is wrong, so the list fails after
    // a/b/c/deep.txt is in place.
    QList<ReplaceEntry> list = {replaceEntry("a/b/c/deep.txt"),
                                replaceEntry("late.gz", "late", sha512("other"))};
    FileReplaceListTaskSpecification task(&list, &m_Config, nullptr, 0.4);
    TaskRecorder rec(&task);
    // Something outside the updater drops a file into a directory the list created.
    QObject::connect(&task, &TaskSpecification::message, [&](QString text) {
        // This message comes when the second file starts, after a/b/c was created for the first.
        if (text == "add/replace late.gz")
            writeFile(I("a/b/c/intruder"), "x");
    });
    EXPECT_EQ(rec.run(), TASK_FAILED);
    // The intruder keeps a/b/c from being removed; the rollback says so as a message of the list
    // instead of failing silently.
    EXPECT_TRUE(rec.messages.contains(QString("warning: rollback create dir %1 failed").arg(I("a/b/c"))))
        << rec.messages.join("\n").toStdString();
    // The file the list added is still removed; the intruder stays.
    EXPECT_FALSE(QFileInfo::exists(I("a/b/c/deep.txt")));
    EXPECT_TRUE(QFileInfo::exists(I("a/b/c/intruder")));
}

} // namespace

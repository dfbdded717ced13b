/*
 * Helpers for the release tool's tests. They run the tool, write and read back file trees, and
 * compile a published product ini with the updater's own compile code. compilePublished needs a
 * fresh session directory for each call, so a static counter numbers the directories below
 * `scratch`.
 */
#include "releasetestutil.h"

#include "testutil.h"

#include "net/makedownloadreplacelisttaskspecification.h"
#include "patcher/packed_file.h"
#include "startup/configuration.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace releasetest {

ToolRun tool(const QStringList &args, int timeoutMs)
{
    ToolRun r;
    // The default code of -1 is always overwritten by the exit code that runProgram returns.
    r.code = testutil::runProgram(testutil::releaseTool(), args, &r.out, &r.err, timeoutMs);
    return r;
}

void makeTree(const QString &root, const QMap<QString, QByteArray> &files)
{
    QDir().mkpath(root);
    // ASSERT_TRUE returns from this void function at the first failed write, so the files after it
    // stay unwritten; the failing relative path goes in the message.
    for (auto it = files.begin(); it != files.end(); ++it)
        ASSERT_TRUE(testutil::writeFile(root + "/" + it.key(), it.value())) << it.key().toStdString();
}

QMap<QString, QByteArray> readTree(const QString &root)
{
    QMap<QString, QByteArray> files;
    // Hidden and System make dot-files count. Directories are not listed, so empty ones leave no
    // key.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys are made relative to root so the map can be compared directly with the one given to
        // makeTree.
        files[QDir(root).relativeFilePath(path)] = testutil::readFile(path);
    }
    return files;
}

bool compilePublished(const QString &versionDir, bool client, const QString &installDir,
                      const QString &scratch, DownloadReplaceLists *lists, QStringList *messages)
{
    // Each call takes the next number, so earlier unpacked inis are never reused or overwritten
    // within one test process.
    static int s_Session = 0;
    const QString session = scratch + "/session" + QString::number(++s_Session);
    QDir().mkpath(session);
    const QString ini = MakeDownloadReplaceListFunc::productIniName(client ? 1 : 0);
    // The published ini sits beside its versions as "<name>._lzma2_". If it cannot be unpacked,
    // the function reports false without running the compiler.
    if (!patcher::UnpackPackedFile(QFile::encodeName(versionDir + "/" + ini + "._lzma2_").constData(),
                                   QFile::encodeName(session + "/" + ini).constData()))
        return false;
    Configuration config;
    config.m_ClientUpdate = client ? 1 : 0;
    // The temp dir points at the session, where the ini was just unpacked under its plain name.
    config.m_TempDir = session;
    config.m_InstallDir = installDir;
    MakeDownloadReplaceListFunc compiler(&config, lists);
    // Messages are collected only when the caller passed a list. The lambda appends to it for as
    // long as run() executes.
    if (messages)
        QObject::connect(&compiler, &ASyncFunc::message, [messages](const QString &m) { *messages << m; });
    return compiler.run();
}

} // namespace releasetest

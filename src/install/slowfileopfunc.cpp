/*
 * Writes an output file so that it appears complete or not at all. A caller's producer fills a
 * hidden temporary beside the destination. The temporary is then fsynced and renamed onto the
 * destination, either replacing it or only when no file of that name exists. temporaryName fixes
 * where the temporary lives, and writeThrough is the single path through produce, sync and rename.
 * The constructor only keeps copies of the three paths for subclasses.
 */
#include "install/slowfileopfunc.h"

#include "install/durablejournal.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
// Only used when the system headers do not provide the flag.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// Opens the finished file again, read-only, only to fsync it. Returns false when it cannot be
// opened or the sync fails, so writeThrough never renames data that is not yet on disk.
bool syncFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// rename() that fails when the destination exists, also on file systems without renameat2's flag.
bool renameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Any other error, such as EEXIST when the destination is present, is a real refusal. Only an
    // unsupported call or flag falls back.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // link() also fails when `to` exists, so the fallback keeps the no-replace rule. The old name
    // is removed afterwards, leaving the file under its new name only.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

} // namespace

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &patch, const QString &destination)
    : m_Source(source), m_Patch(patch), m_Destination(destination)
{
}

QString SlowFileOpFunc::temporaryName(const QString &destination)
{
    const QFileInfo info(destination);
    // For /opt/app/bin/tool this gives /opt/app/bin/.tool.tl3new.
    return info.path() + "/." + info.fileName() + ".tl3new";
}

bool SlowFileOpFunc::writeThrough(const QString &destination,
                                  const std::function<bool(const QString &)> &produce, bool replace)
{
    const QString temporary = temporaryName(destination);
    const QByteArray tmp = QFile::encodeName(temporary);
    const QByteArray dst = QFile::encodeName(destination);
    ::unlink(tmp.constData()); // left by an earlier run that was stopped
    // Success from produce alone is not enough: the data must also be synced before the rename may
    // publish it.
    bool ok = produce(temporary) && syncFile(tmp);
    if (ok) {
        DurableJournal::crashPoint("output-written");
        // std::rename replaces an existing destination in one step; renameNoReplace fails instead
        // when one is there.
        ok = replace ? std::rename(tmp.constData(), dst.constData()) == 0 : renameNoReplace(tmp, dst);
    }
    // A failure in produce, the sync or the rename removes the temporary, so a half-written output
    // never reaches the destination.
    if (!ok)
        ::unlink(tmp.constData());
    qDebug() << "writeThrough" << destination << ok;
    return ok;
}

/*
 * Copies a file's bytes into the temporary name that writeThrough() supplies for the destination.
 * The copy uses copy_file_range in the kernel where the two files allow it, and a buffered
 * read/write loop otherwise. run() refuses a destination that already exists before any byte is
 * written.
 */
#include "install/filecopytaskspecification.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool copyContent(const QString &source, const QString &destination)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out =
        ::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    bool inKernel = true;
    for (;;) {
        ssize_t n;
        if (inKernel) {
            // Null offsets make both descriptors advance, so a switch to the plain loop goes on
            // from the point the kernel copy reached. Each call asks for at most 1 GiB.
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            // Not offered between these two files: the plain way from where it stopped.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                inKernel = false;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in, buffer, sizeof buffer);
            // A write may take only part of the buffer, so it is repeated until all n bytes are
            // out.
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(out, buffer + done, size_t(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    // A failed or zero-byte write is turned into n = -1 so that the outer loop
                    // stops with ok false.
                    n = -1;
                    break;
                }
                done += w;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of input, which is success; a negative count is a failure.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
    }
    // The close of the output is checked because a write error can surface only at close, and both
    // files are closed on every path.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

} // namespace

FileCopyFunc::FileCopyFunc(const QString &source, const QString &destination)
    : SlowFileOpFunc(source, QString(), destination)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_Source << m_Destination;
    // The copy never replaces anything; it does not even start when the destination is taken.
    if (QFileInfo::exists(m_Destination) || QFileInfo(m_Destination).isSymLink())
        return false;
    return writeThrough(
        m_Destination, [this](const QString &temporary) { return copyContent(m_Source, temporary); }, false);
}

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *journal, const QString &source,
                                                     const QString &destination, QObject *parent,
                                                     qreal weight)
    : SlowFileOpSpecification(journal, source, QString(), destination, "Could not copy '%1' to '%2'", parent,
                              weight)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_Source, m_Destination);
}

/*
 * Files are opened by path without following a final symbolic link, and are only read or replaced
 * after the open descriptor passes isOwnPlainFile. Because the check is made on the descriptor,
 * the object that was checked is the object used, whatever later happens to the name. Both write
 * and read loop over partial transfers and retry a call interrupted by a signal.
 */
#include "startup/privatefile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace privatefile {

bool isOwnPlainFile(int fd)
{
    struct stat st;
    // st_nlink == 1 turns away a hard link to some other file of ours, which would otherwise pass
    // the owner check.
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool write(const QString &path, const QByteArray &data)
{
    // O_NONBLOCK: a FIFO planted under the name must not stall us; it fails the check below anyway.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return false;
    // Truncate only after the checks, so that nobody else's file loses its content.
    bool ok = isOwnPlainFile(fd) && ::ftruncate(fd, 0) == 0;
    const char *p = data.constData();
    qint64 left = data.size();
    // A short write moves p forward and shrinks left: of 10 bytes with 6 written, 4 remain for the
    // next pass. A return of 0 counts as failure, so the loop cannot spin.
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    ::close(fd);
    return ok;
}

bool read(const QString &path, qint64 maxSize, QByteArray *data)
{
    data->clear();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = isOwnPlainFile(fd) && ::fstat(fd, &st) == 0 && st.st_size <= maxSize;
    if (ok) {
        data->resize(static_cast<int>(st.st_size));
        qint64 got = 0;
        // End of file or an error stops the loop early, and data is then cut down to the bytes
        // actually got.
        while (got < st.st_size) {
            const ssize_t n = ::read(fd, data->data() + got, static_cast<size_t>(st.st_size - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        data->resize(static_cast<int>(got));
    }
    ::close(fd);
    if (!ok)
        data->clear();
    return ok;
}

} // namespace privatefile

/*
 * Implements the release tool's file helpers on POSIX calls. Reads check a file's type before
 * reading, so a FIFO or device is refused with its kind from kindOf rather than read. Both writers
 * share writeTemporary, which creates, fills, flushes and closes a mkstemp file beside the target.
 * writeFileAtomically then renames that file over the target, while writeNewFile hard-links it to
 * the target name and always unlinks the temporary name. Each failure fills `why` with a one-line
 * message built from errorText, and diskFullNote can append a free-space remark to a failed
 * write's message.
 */
#include "fileutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace tools {

// Tests run in a fixed order; a mode matching none of them, a regular file included, yields the
// generic "not a regular file", so the callers shown use it only after S_ISREG has failed.
const char *kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

namespace {

// Loops because write() may accept only part of the buffer. An interrupted call (EINTR) is
// retried; any other error stops with its text in `why`, possibly after some bytes were written.
// Empty data writes nothing and succeeds.
bool writeAll(int fd, const std::string &data, std::string *why)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *why = errorText(errno);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// A complete, flushed file under a fresh temporary name beside `path`; returns its name.
bool writeTemporary(const std::string &path, const std::string &data, mode_t mode, std::string *tmp,
                    std::string *why)
{
    // mkstemp needs a writable, NUL-terminated buffer ending in six X's, which it replaces in
    // place: out/a.ini becomes something like out/a.ini.tmp-Ab12Cd. The vector provides that
    // buffer.
    std::vector<char> name(path.begin(), path.end());
    const std::string suffix = ".tmp-XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *why = "cannot create a file beside " + path + ": " + errorText(errno);
        return false;
    }
    *tmp = name.data();
    std::string reason;
    bool ok = true;
    // Short-circuits in order. fchmod sets the final mode, since mkstemp creates the file as 0600;
    // then the data is written; then fsync puts the bytes on disk before rename or link makes the
    // file visible. writeAll fills `reason` itself, while a failure of fchmod or fsync takes its
    // text from errno.
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, data, &reason) || ::fsync(fd) != 0) {
        if (reason.empty())
            reason = errorText(errno);
        ok = false;
    }
    // close can report a delayed write error, but it only counts when nothing failed before, so
    // the first cause is kept.
    if (::close(fd) != 0 && ok) {
        reason = errorText(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp->c_str());
        *why = "cannot write " + path + ": " + reason;
    }
    return ok;
}

} // namespace

std::string errorText(int error)
{
    return std::strerror(error);
}

bool isRegularInput(const std::string &path, std::string *why)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes, and a missing path fails
    // with its errno text.
    if (::stat(path.c_str(), &st) != 0) {
        *why = "cannot read " + path + ": " + errorText(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = path + " is " + kindOf(st.st_mode) + ", not a regular file";
        return false;
    }
    return true;
}

bool readRegularFile(const std::string &path, size_t maxSize, std::string *data, std::string *why)
{
    // O_NONBLOCK: a FIFO put in place after the check still cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + errorText(errno);
        return false;
    }
    struct stat st;
    // The type is checked again on the open descriptor because the path may have changed since any
    // earlier check. If fstat itself fails, ok is false, the loop is skipped and the errno text is
    // reported.
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        *why = path + " is " + kindOf(st.st_mode) + ", not a regular file";
        ::close(fd);
        return false;
    }
    // st_size is only a first check, since the file may grow while it is read; the check inside
    // the loop catches that. A file of exactly maxSize bytes is accepted.
    if (ok && size_t(st.st_size) > maxSize) {
        *why = path + " is too large (" + std::to_string(st.st_size) + " bytes)";
        ::close(fd);
        return false;
    }
    data->clear();
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is end of file and ends the loop with success. A negative return other
        // than EINTR ends it with ok false, leaving errno set for the message below.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        data->append(buffer, size_t(n));
        // Checked after each append, so at most one 64 KiB buffer beyond maxSize is held before
        // giving up.
        if (data->size() > maxSize) {
            *why = path + " is too large";
            ::close(fd);
            return false;
        }
    }
    if (!ok)
        *why = "cannot read " + path + ": " + errorText(errno);
    ::close(fd);
    return ok;
}

bool writeFileAtomically(const std::string &path, const std::string &data, mode_t mode, std::string *why)
{
    std::string tmp;
    if (!writeTemporary(path, data, mode, &tmp, why))
        return false;
    // Both names lie in the same directory, so rename replaces `path` in one step: readers see
    // either the old file or the complete new one. On failure the temporary file is removed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot rename " + tmp + " to " + path + ": " + errorText(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool writeNewFile(const std::string &path, const std::string &data, mode_t mode, std::string *why)
{
    std::string tmp;
    if (!writeTemporary(path, data, mode, &tmp, why))
        return false;
    // link() neither follows nor replaces whatever already has the name.
    const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
    // errno is saved at once because the unlink below may change it.
    const int error = errno;
    ::unlink(tmp.c_str());
    if (!linked) {
        *why = error == EEXIST ? path + " already exists; not overwriting it"
                               : "cannot create " + path + ": " + errorText(error);
        return false;
    }
    return true;
}

std::string diskFullNote(const std::string &path)
{
    // Less than a block of a compressed stream's worth left counts as full.
    const unsigned long long kNearlyFull = 64 * 1024;
    struct statvfs fs;
    // When statvfs fails, no note is added.
    if (::statvfs(path.c_str(), &fs) != 0)
        return std::string();
    // Blocks available to unprivileged users times the fragment size. For example, 10 blocks of
    // 4096 bytes is 40960 bytes, below 65536, so the note is added.
    const unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    return available < kNearlyFull ? "; " + errorText(ENOSPC) : std::string();
}

bool syncPath(const std::string &path, std::string *why)
{
    // O_NOFOLLOW makes a symbolic link at `path` fail instead of flushing its target, and
    // O_NONBLOCK keeps the open from waiting on a FIFO. Read-only access lets a directory be
    // opened as well.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
        *why = "cannot flush " + path + ": " + errorText(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace tools

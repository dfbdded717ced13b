/*
 * Streams bytes into a uniquely named temporary file and publishes it with a rename. Open resets
 * the state, allocates a 1 MiB buffer and creates the file with O_EXCL. Write copies into the
 * buffer and calls Flush each time it fills. Commit flushes the rest, fsyncs, closes, renames and
 * then syncs the directory. Every failure goes through Fail, which keeps the first error text and
 * calls Discard, so a failed object holds no descriptor, temporary file or buffer.
 */
#include "patcher/output_file.h"

#include "patcher/logging.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace patcher {

namespace {

const size_t kBufferSize = 1 << 20;
// Written data is handed to the disk in windows of this size as it goes, so that the final sync
// has little left to do and a slow disk shows up as back-pressure rather than as one long stall.
const uint64_t kWritebackWindow = 32u << 20;

std::string ErrnoText(int error)
{
    std::string text = std::strerror(error);
    if (error == ENOSPC || error == EDQUOT)
        text += " (the disk is full)";
    return text;
}

std::string DirectoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::Fail(const char *what)
{
    // errno is taken before the string work below can overwrite it. The message names the
    // temporary file when one exists, and the destination otherwise.
    const int error = errno;
    if (m_error.empty())
        m_error = std::string(what) + " " + (m_temporary.empty() ? m_destination : m_temporary) + ": " +
                  ErrnoText(error);
    Discard();
    return false;
}

bool OutputFile::Open(const char *destination)
{
    Discard();
    m_error.clear();
    m_written = 0;
    m_syncedUpTo = 0;
    m_destination = destination;
    m_buffer = static_cast<uint8_t *>(std::malloc(kBufferSize));
    if (!m_buffer) {
        errno = ENOMEM;
        return Fail("cannot write");
    }
    // Several calls may write into one directory at once: the name carries the process, the
    // object and a counter, and O_EXCL settles any remaining clash.
    static std::atomic<unsigned> s_counter{0};
    // Up to 100 names are tried. Only EEXIST moves on to the next counter value; any other error
    // stops the loop and is reported.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned n = s_counter.fetch_add(1);
        m_temporary = m_destination + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(n);
        m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0 || errno != EEXIST)
            break;
    }
    if (m_fd < 0) {
        const int error = errno;
        // The last name tried was either never created or belongs to someone else. Clearing it
        // makes Fail name the destination, and keeps Discard from unlinking that file.
        m_temporary.clear();
        errno = error;
        return Fail("cannot create a file beside");
    }
    struct stat st;
    // Only the permission bits are copied, and only from an existing regular file. Otherwise the
    // file keeps 0666 as reduced by the umask.
    if (::stat(destination, &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(m_fd, st.st_mode & 07777);
    return true;
}

bool OutputFile::Flush()
{
    size_t done = 0;
    // write may take fewer bytes than asked, so this loops. EINTR is retried, and a zero return is
    // turned into EIO so that Fail has an errno to report.
    while (done < m_buffered) {
        const ssize_t n = ::write(m_fd, m_buffer + done, m_buffered - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return Fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    m_buffered = 0;
    // m_written counts every byte accepted, so once 32 MiB or more are unsynced (for example,
    // after 32 flushes of 1 MiB), writeback of [m_syncedUpTo, m_written) is started without
    // waiting for it.
    if (m_written - m_syncedUpTo >= kWritebackWindow) {
        ::sync_file_range(m_fd, static_cast<off64_t>(m_syncedUpTo),
                          static_cast<off64_t>(m_written - m_syncedUpTo), SYNC_FILE_RANGE_WRITE);
        m_syncedUpTo = m_written;
    }
    return true;
}

bool OutputFile::Write(const void *bytes, size_t n)
{
    if (m_fd < 0)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        const size_t take = n < kBufferSize - m_buffered ? n : kBufferSize - m_buffered;
        std::memcpy(m_buffer + m_buffered, p, take);
        m_buffered += take;
        m_written += take;
        p += take;
        n -= take;
        if (m_buffered == kBufferSize && !Flush())
            return false;
    }
    return true;
}

bool OutputFile::Commit()
{
    if (m_fd < 0)
        return false;
    if (!Flush())
        return false;
    if (::fsync(m_fd) != 0)
        return Fail("cannot write");
    const int fd = m_fd;
    // Cleared before close so that, if close fails, Fail's Discard does not close the same
    // descriptor a second time.
    m_fd = -1;
    if (::close(fd) != 0)
        return Fail("cannot write");
    if (::rename(m_temporary.c_str(), m_destination.c_str()) != 0)
        return Fail("cannot rename");
    m_temporary.clear();
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(DirectoryOf(m_destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened or synced is not reported; Commit still succeeds.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    std::free(m_buffer);
    m_buffer = nullptr;
    return true;
}

void OutputFile::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }
    std::free(m_buffer);
    m_buffer = nullptr;
    m_buffered = 0;
}

void LogOutputFailure(const OutputFile &file, const char *message)
{
    LogError(message);
    if (!file.Error().empty())
        LogError(file.Error());
}

bool WriteWholeFile(const char *path, const uint8_t *data, size_t n, std::string *error)
{
    OutputFile file;
    // A failed Open or Write skips the later steps. The destructor's Discard then removes any
    // temporary file.
    const bool ok = file.Open(path) && file.Write(data, n) && file.Commit();
    if (!ok && error)
        *error = file.Error();
    return ok;
}

} // namespace patcher

/*
 * Maps one input file read-only for reading front to back, and lets the reader give back pages it
 * has passed. Open maps the whole file and closes the descriptor at once, since the mapping does
 * not need it. Release moves a page-aligned mark, m_released, forward and drops the pages below
 * it. ReleaseAll drops the rest and resets the mark so that a second pass can release again. Close
 * unmaps and clears all three fields.
 */
#include "patcher/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace patcher {

MappedFile::~MappedFile()
{
    Close();
}

bool MappedFile::Open(const char *path)
{
    Close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > static_cast<unsigned long long>(SIZE_MAX)) {
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        return false;
    // The patcher reads its inputs front to back.
    ::madvise(p, size, MADV_SEQUENTIAL);
    m_data = static_cast<const uint8_t *>(p);
    m_size = size;
    return true;
}

void MappedFile::Close()
{
    if (m_data)
        ::munmap(const_cast<uint8_t *>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
    m_released = 0;
}

void MappedFile::Release(size_t offset)
{
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to a whole page, since a partly read page may still be needed: with 4096-byte
    // pages, Release(10000) drops only up to 8192. Offsets past the end are clamped to the size.
    const size_t end = (offset < m_size ? offset : m_size) / page * page;
    if (!m_data || end <= m_released)
        return;
    ::madvise(const_cast<uint8_t *>(m_data) + m_released, end - m_released, MADV_DONTNEED);
    m_released = end;
}

void MappedFile::ReleaseAll()
{
    Release(m_size);
    m_released = 0;
}

bool IsEmptyRegularFile(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

} // namespace patcher

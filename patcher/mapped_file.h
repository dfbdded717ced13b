// Read-only file mappings for the patcher's inputs (outputs go through OutputFile).
#pragma once

#include <cstddef>
#include <cstdint>

namespace patcher {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Maps the whole file read-only. An empty or unreadable file cannot be mapped, nor anything but
    // a regular file (a FIFO or a device is refused without waiting for a writer).
    bool Open(const char *path);
    void Close();
    // Drops the pages before `offset` from memory once they have been read: a long input read
    // front to back then costs a window, not its whole size. They are read again if touched.
    void Release(size_t offset);
    // Drops every page and starts the count of Release over (before a second pass over the file).
    void ReleaseAll();

    const uint8_t *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    size_t m_released = 0;
};

// True for an existing regular file of size 0 (which cannot be mapped).
bool IsEmptyRegularFile(const char *path);

} // namespace patcher

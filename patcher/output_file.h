// How the patcher writes a file: as a stream into a temporary file beside the destination, which is
// flushed to disk and renamed onto the destination only once it is complete. A failure, or an
// OutputFile destroyed before Commit, removes the temporary file and leaves the destination exactly
// as it was (or absent). The updater relies on this to never see a half-written file. The temporary
// file is named after the destination followed by ".tmp", the process id, "_" and a counter; only a
// process killed while writing leaves one behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace patcher {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file in the destination's directory (same file system, so the final
    // rename is atomic). An existing destination lends the new file its permission bits.
    bool Open(const char *destination);
    bool Write(const void *bytes, size_t n);
    // Flushes, syncs and renames the temporary file onto the destination.
    bool Commit();
    // Removes the temporary file; the destination is not touched.
    void Discard();

    uint64_t Written() const { return m_written; }
    // Why the first failure happened ("" while none did), e.g. "cannot write x.tmp12_0: No space
    // left on device (the disk is full)".
    const std::string &Error() const { return m_error; }

private:
    bool Flush();
    bool Fail(const char *what);

    int m_fd = -1;
    std::string m_destination;
    std::string m_temporary;
    uint8_t *m_buffer = nullptr;
    size_t m_buffered = 0;
    uint64_t m_written = 0;
    uint64_t m_syncedUpTo = 0;
    std::string m_error;
};

// Logs `message` (the step that failed, such as "could not write output file"), then the
// OutputFile's reason when it has one.
void LogOutputFailure(const OutputFile &file, const char *message);

// Writes n bytes as the whole new content of `path` through an OutputFile. True only when every
// byte reached the disk under the final name; a file that cannot be created fails even for n == 0.
bool WriteWholeFile(const char *path, const uint8_t *data, size_t n, std::string *error = nullptr);

} // namespace patcher

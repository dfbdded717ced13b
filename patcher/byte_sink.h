// Where a patcher step puts the bytes it produces: a buffer in memory or a file being written. The
// sink takes the checksum of everything written as it passes, so nothing has to be read back.
#pragma once

#include "patcher/checksum.h"
#include "patcher/output_file.h"
#include "patcher/streams.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace patcher {

class ByteSink {
public:
    virtual ~ByteSink() = default;

    bool Write(const void *bytes, size_t n)
    {
        m_checksum.Add(bytes, n);
        m_length += n;
        return Put(static_cast<const uint8_t *>(bytes), n);
    }
    // A hint that about n more bytes will follow.
    virtual void Expect(uint64_t) {}
    // True once a write has failed (memory or disk), as opposed to the data being wrong.
    virtual bool Failed() const = 0;
    // Why it failed, when the sink knows more than that ("" otherwise).
    virtual std::string FailureReason() const { return std::string(); }

    uint64_t Length() const { return m_length; }
    uint32_t Checksum() const { return m_checksum.Value(); }

protected:
    virtual bool Put(const uint8_t *bytes, size_t n) = 0;

private:
    PatchChecksumState m_checksum;
    uint64_t m_length = 0;
};

// Appends to a WriteStream.
class WriteStreamSink : public ByteSink {
public:
    explicit WriteStreamSink(WriteStream *out) : m_out(out) {}
    void Expect(uint64_t n) override
    {
        if (n <= SIZE_MAX)
            m_out->ReserveMore(static_cast<size_t>(n));
    }
    bool Failed() const override { return m_out->Failed(); }

protected:
    bool Put(const uint8_t *bytes, size_t n) override { return m_out->WriteBytes(bytes, n); }

private:
    WriteStream *m_out;
};

// Streams into an OutputFile (which the caller commits or discards).
class OutputFileSink : public ByteSink {
public:
    explicit OutputFileSink(OutputFile *file) : m_file(file) {}
    bool Failed() const override { return !m_file->Error().empty(); }
    std::string FailureReason() const override { return m_file->Error(); }

protected:
    bool Put(const uint8_t *bytes, size_t n) override { return m_file->Write(bytes, n); }

private:
    OutputFile *m_file;
};

} // namespace patcher

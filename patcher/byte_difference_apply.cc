#include "patcher/byte_difference.h"

#include "patcher/byte_sink.h"
#include "patcher/logging.h"
#include "patcher/lzma2.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace patcher {

namespace {

const size_t kWindow = 64 * 1024;
// Compressed blocks that decode to at most this many bytes are decoded whole; larger ones are
// decoded piece by piece as the triples need them.
const uint64_t kDecodeWholeLimit = 16u << 20;

// Reads one block front to back: bytes already in memory, or bytes that a decoder of its own makes
// on demand through a small window.
class BlockReader {
public:
    void SetMemory(const ReadStream &bytes)
    {
        m_position = bytes.Buffer();
        m_end = bytes.End();
    }
    // Reads `length` bytes of `decoder` from its current position.
    bool SetDecoder(std::unique_ptr<Lzma2BlockDecoder> decoder, uint64_t length)
    {
        m_buffer.reset(new (std::nothrow) uint8_t[kWindow]);
        m_decoder = std::move(decoder);
        m_backlog = length;
        m_position = m_end = m_buffer.get();
        return m_buffer != nullptr;
    }
    Lzma2BlockDecoder *Decoder() const { return m_decoder.get(); }

    uint64_t Remaining() const { return static_cast<uint64_t>(m_end - m_position) + m_backlog; }

    bool ReadVarint(uint32_t *value)
    {
        if (!Fill(5))
            return false;
        ReadStream r(m_position, static_cast<size_t>(m_end - m_position));
        if (!r.ReadVarint(value))
            return false;
        m_position = r.Buffer();
        return true;
    }
    bool ReadSignedVarint(int32_t *value)
    {
        uint32_t u = 0;
        if (!ReadVarint(&u))
            return false;
        *value = ZigZagDecode(u);
        return true;
    }
    // Up to n of the next bytes, in place; false when none are left or decoding failed.
    bool Next(size_t n, const uint8_t **bytes, size_t *taken)
    {
        if (m_position == m_end && (!Fill(1) || m_position == m_end))
            return false;
        const size_t available = static_cast<size_t>(m_end - m_position);
        *taken = n < available ? n : available;
        *bytes = m_position;
        m_position += *taken;
        return true;
    }

private:
    // Makes min(n, Remaining()) bytes available in the window.
    bool Fill(size_t n)
    {
        const size_t have = static_cast<size_t>(m_end - m_position);
        if (have >= n || m_backlog == 0)
            return true;
        std::memmove(m_buffer.get(), m_position, have);
        const size_t room = kWindow - have;
        const size_t take = m_backlog < room ? static_cast<size_t>(m_backlog) : room;
        if (!m_decoder->Read(m_buffer.get() + have, take))
            return false;
        m_backlog -= take;
        m_position = m_buffer.get();
        m_end = m_position + have + take;
        return true;
    }

    const uint8_t *m_position = nullptr;
    const uint8_t *m_end = nullptr;
    std::unique_ptr<uint8_t[]> m_buffer;
    std::unique_ptr<Lzma2BlockDecoder> m_decoder;
    uint64_t m_backlog = 0;
};

// The three blocks of one difference, wherever they are.
struct Blocks {
    BlockReader control, diff, extra;
    // Decoded blocks held whole live here until the end of the call.
    WriteStream decoded[3];
    // Compressed lengths of method 1's blocks read piece by piece.
    size_t walked[3] = {0, 0, 0};
};

// Finds the three blocks of the plain layout and moves `body` past them.
bool locateBlocks(ReadStream *body, Blocks *blocks)
{
    uint32_t controlLength = 0, diffLength = 0, extraLength = 0;
    ReadStream cursor = *body;
    ReadStream control, diff, extra;
    if (!cursor.ReadVarint(&controlLength) || !cursor.ReadVarint(&diffLength) ||
        !cursor.ReadVarint(&extraLength))
        return false;
    if (!cursor.TakeSlice(controlLength, &control) || !cursor.TakeSlice(diffLength, &diff) ||
        !cursor.TakeSlice(extraLength, &extra))
        return false;
    blocks->control.SetMemory(control);
    blocks->diff.SetMemory(diff);
    blocks->extra.SetMemory(extra);
    *body = cursor;
    return true;
}

// A decoder over the block at `block`, advanced past its first `skip` bytes.
std::unique_ptr<Lzma2BlockDecoder> decoderAt(const ReadStream &block, uint64_t skip)
{
    std::unique_ptr<Lzma2BlockDecoder> decoder(new (std::nothrow) Lzma2BlockDecoder);
    if (!decoder || !decoder->ReadHeader(block) || !decoder->Skip(skip))
        return nullptr;
    return decoder;
}

// Method 1: three LZMA2 blocks one after another.
bool locateCompressedBlocks(ReadStream *patch, Blocks *blocks)
{
    BlockReader *readers[3] = {&blocks->control, &blocks->diff, &blocks->extra};
    for (int i = 0; i < 3; ++i) {
        Lzma2BlockDecoder header;
        if (!header.ReadHeader(*patch))
            return false;
        if (header.Size() <= kDecodeWholeLimit) {
            if (!patch->ReadLzma2Block(&blocks->decoded[i]))
                return false;
            readers[i]->SetMemory(blocks->decoded[i].AsReadStream());
            continue;
        }
        size_t length = 0;
        std::unique_ptr<Lzma2BlockDecoder> decoder = decoderAt(*patch, 0);
        if (!decoder || !FindLzma2BlockEnd(*patch, &length)) {
            LogError("Error uncompressing data " + std::to_string(LZMA2_RESULT_DATA_ERROR));
            return false;
        }
        const uint64_t size = decoder->Size();
        if (!readers[i]->SetDecoder(std::move(decoder), size))
            return false;
        blocks->walked[i] = length;
        patch->SkipBytes(length);
    }
    return true;
}

// Method 2: the plain layout inside one LZMA2 block. A large block gets one decoder per part, each
// skipping to where its part starts, so that no part is ever held whole.
bool locateBlocksInsideBlock(ReadStream *patch, Blocks *blocks)
{
    Lzma2BlockDecoder header;
    if (!header.ReadHeader(*patch))
        return false;
    if (header.Size() <= kDecodeWholeLimit) {
        if (!patch->ReadLzma2Block(&blocks->decoded[0]))
            return false;
        ReadStream body = blocks->decoded[0].AsReadStream();
        return locateBlocks(&body, blocks);
    }
    std::unique_ptr<Lzma2BlockDecoder> decoder = decoderAt(*patch, 0);
    if (!decoder)
        return false;
    const uint64_t size = decoder->Size();
    BlockReader lengths;
    if (!lengths.SetDecoder(std::move(decoder), size))
        return false;
    uint32_t controlLength = 0, diffLength = 0, extraLength = 0;
    if (!lengths.ReadVarint(&controlLength) || !lengths.ReadVarint(&diffLength) ||
        !lengths.ReadVarint(&extraLength))
        return false;
    const uint64_t start = size - lengths.Remaining();
    if (start + controlLength + diffLength + extraLength > size)
        return false;
    std::unique_ptr<Lzma2BlockDecoder> control = decoderAt(*patch, start);
    std::unique_ptr<Lzma2BlockDecoder> diff = decoderAt(*patch, start + controlLength);
    std::unique_ptr<Lzma2BlockDecoder> extra = decoderAt(*patch, start + controlLength + diffLength);
    return control && diff && extra && blocks->control.SetDecoder(std::move(control), controlLength) &&
           blocks->diff.SetDecoder(std::move(diff), diffLength) &&
           blocks->extra.SetDecoder(std::move(extra), extraLength);
}

// Decodes what is left of a block read piece by piece, so that a damaged block fails as it would
// have when decoded whole, and returns its compressed length.
bool finishDecoder(Lzma2BlockDecoder *decoder, size_t *consumed)
{
    if (!decoder->Skip(decoder->Remaining()) || !decoder->Finish())
        return false;
    *consumed = decoder->Consumed();
    return true;
}

// Adds to each of the n bytes at `target` the old byte at the same offset from `position`.
void addOld(const OldBytes &old, uint64_t position, uint8_t *target, size_t n)
{
    size_t i = 0;
    if (position < old.firstSize) {
        const size_t inFirst =
            old.firstSize - position < n ? static_cast<size_t>(old.firstSize - position) : n;
        const uint8_t *source = old.first + position;
        for (; i < inFirst; ++i)
            target[i] = static_cast<uint8_t>(target[i] + source[i]);
    }
    if (i < n) {
        const uint8_t *source = old.second + (position + i - old.firstSize);
        for (size_t j = 0; i < n; ++i, ++j)
            target[i] = static_cast<uint8_t>(target[i] + source[j]);
    }
}

bool applyTriples(const OldBytes &old, Blocks *blocks, uint32_t newSize, ByteSink *out)
{
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kWindow]);
    if (!buffer)
        return false;
    const int64_t oldSize = static_cast<int64_t>(old.Size());
    uint64_t written = 0;
    int64_t oldPosition = 0;
    while (written < newSize) {
        int32_t diffCount = 0, extraCount = 0, seek = 0;
        if (!blocks->control.ReadSignedVarint(&diffCount) || !blocks->control.ReadSignedVarint(&extraCount) ||
            !blocks->control.ReadSignedVarint(&seek)) {
            LogError("Corrupt patch reading control");
            return false;
        }
        if (diffCount < 0 || extraCount < 0 || static_cast<uint64_t>(diffCount) > blocks->diff.Remaining())
            return false;
        if (diffCount > 0 && (oldPosition < 0 || oldPosition + diffCount > oldSize))
            return false;
        // Neither the corrected copy nor the literals may carry the output past the new size.
        if (written + static_cast<uint32_t>(diffCount) > newSize) {
            LogError("Corrupt patch");
            return false;
        }
        for (size_t done = 0; done < static_cast<size_t>(diffCount);) {
            const uint8_t *bytes = nullptr;
            size_t n = 0;
            const size_t left = static_cast<size_t>(diffCount) - done;
            if (!blocks->diff.Next(left < kWindow ? left : kWindow, &bytes, &n))
                return false;
            std::memcpy(buffer.get(), bytes, n);
            addOld(old, static_cast<uint64_t>(oldPosition) + done, buffer.get(), n);
            if (!out->Write(buffer.get(), n))
                return false;
            done += n;
        }
        written += static_cast<uint32_t>(diffCount);
        if (written + static_cast<uint32_t>(extraCount) > newSize) {
            LogError("Corrupt patch");
            return false;
        }
        if (static_cast<uint64_t>(extraCount) > blocks->extra.Remaining())
            return false;
        for (size_t done = 0; done < static_cast<size_t>(extraCount);) {
            const uint8_t *bytes = nullptr;
            size_t n = 0;
            if (!blocks->extra.Next(static_cast<size_t>(extraCount) - done, &bytes, &n) ||
                !out->Write(bytes, n))
                return false;
            done += n;
        }
        written += static_cast<uint32_t>(extraCount);
        oldPosition += static_cast<int64_t>(diffCount) + seek;
    }
    return true;
}

} // namespace

bool ApplyByteDifference(const OldBytes &old, ReadStream *patch, ByteSink *out)
{
    uint8_t method = 0;
    if (!patch->ReadByte(&method))
        return false;
    if (method > BYTE_DIFFERENCE_LZMA2_ALL) {
        LogError("Invalid compression method");
        return false;
    }
    uint32_t newSize = 0;
    if (!patch->ReadVarint(&newSize))
        return false;

    Blocks blocks;
    const ReadStream blockStart = *patch;
    if (method == BYTE_DIFFERENCE_LZMA2_EACH) {
        if (!locateCompressedBlocks(patch, &blocks))
            return false;
    } else if (method == BYTE_DIFFERENCE_LZMA2_ALL) {
        if (!locateBlocksInsideBlock(patch, &blocks))
            return false;
    } else if (!locateBlocks(patch, &blocks)) {
        return false;
    }

    // The output can be no longer than the corrections and literals together, whatever the
    // header claims.
    const uint64_t possible = blocks.diff.Remaining() + blocks.extra.Remaining();
    out->Expect(newSize < possible ? newSize : possible);
    if (!applyTriples(old, &blocks, newSize, out))
        return false;

    // Blocks read piece by piece are decoded to their end, which also tells where the body ends.
    if (method == BYTE_DIFFERENCE_LZMA2_EACH) {
        BlockReader *readers[3] = {&blocks.control, &blocks.diff, &blocks.extra};
        for (int i = 0; i < 3; ++i) {
            size_t length = 0;
            if (readers[i]->Decoder() &&
                (!finishDecoder(readers[i]->Decoder(), &length) || length != blocks.walked[i]))
                return false;
        }
    } else if (method == BYTE_DIFFERENCE_LZMA2_ALL && blocks.extra.Decoder()) {
        size_t length = 0;
        if (!finishDecoder(blocks.extra.Decoder(), &length))
            return false;
        *patch = blockStart;
        patch->SkipBytes(length);
    }
    return true;
}

bool ApplyByteDifference(const ReadStream &old, ReadStream *patch, WriteStream *out)
{
    WriteStreamSink sink(out);
    return ApplyByteDifference(OldBytes(old), patch, &sink) && !out->Failed();
}

} // namespace patcher

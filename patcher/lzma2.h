// LZMA2 blocks: a dictionary property byte, the unpacked size as varint32, and a raw LZMA2 stream
// ending in its end marker. The block readers and writers are ReadStream::ReadLzma2Block and
// WriteStream::WriteLzma2Block; this header holds what they share.
#ifndef PATCHER_LZMA2_H
#define PATCHER_LZMA2_H

#include <cstddef>
#include <cstdint>
#include <functional>

namespace patcher {

class ByteSink;
class ReadStream;
class WriteStream;

const uint8_t kMaxLzma2Property = 40;

// Result codes printed after "Error uncompressing data ".
enum Lzma2Result : int {
    LZMA2_RESULT_WRONG_SIZE = 0,
    LZMA2_RESULT_DATA_ERROR = 1,
    LZMA2_RESULT_MEMORY_ERROR = 2,
    LZMA2_RESULT_UNSUPPORTED = 4,
    LZMA2_RESULT_INPUT_EOF = 6,
};

// Decodes one LZMA2 block piece by piece, so that a block far larger than the memory at hand can
// pass through a small buffer. Decoding must reach the end marker exactly after Size() bytes.
class Lzma2BlockDecoder {
public:
    Lzma2BlockDecoder() = default;
    ~Lzma2BlockDecoder();
    Lzma2BlockDecoder(const Lzma2BlockDecoder &) = delete;
    Lzma2BlockDecoder &operator=(const Lzma2BlockDecoder &) = delete;

    // Reads the property byte and the size at `source`'s position; the raw stream is everything
    // after them, and must stay in place while decoding. Logs "Error read LZMA2 properties" or
    // "Error read LZMA2 unpack size" on failure.
    bool ReadHeader(const ReadStream &source);
    uint32_t Size() const { return m_size; }
    uint64_t Produced() const { return m_produced; }
    uint64_t Remaining() const { return m_size - m_produced; }
    // Decodes exactly the next n bytes (n <= Remaining()) into `out`.
    bool Read(uint8_t *out, size_t n);
    // Decodes and drops the next n bytes.
    bool Skip(uint64_t n);
    // After all Size() bytes: checks that the end marker comes next.
    bool Finish();
    // Bytes of the block read so far, header included; after Finish, the block's whole length.
    size_t Consumed() const;
    // The dictionary the decoder holds, in bytes.
    uint32_t DictionarySize() const { return m_dictionary; }

private:
    bool Begin();
    bool Fail(int result);

    struct Stream;
    Stream *m_stream = nullptr;
    uint8_t m_property = 0;
    uint32_t m_size = 0;
    uint32_t m_dictionary = 0;
    uint64_t m_produced = 0;
    size_t m_headerLength = 0;
    const uint8_t *m_input = nullptr;
    size_t m_inputSize = 0;
    bool m_ended = false;
    bool m_failed = false;
};

// The length of the LZMA2 block at `block`'s position, found by walking the chunk headers up to the
// end marker without decoding anything. False when the chunks run past the end or are malformed.
// A decoder still checks the block; this only tells where the next one starts.
bool FindLzma2BlockEnd(const ReadStream &block, size_t *length);

// The dictionary size that property byte p (0 to 40) stands for; 40 is 4 GiB - 1.
uint32_t Lzma2DictionarySize(uint8_t property);

// Encoder settings for blocks whose kind of content is known in advance (the difference
// generator's blocks). Every block written with them reads back with ReadLzma2Block.
struct Lzma2Tuning {
    uint32_t literalContextBits = 3;
    uint32_t positionBits = 2;
    uint32_t niceLength = 64;
    uint32_t depth = 0; // 0: the library's choice
    // Blocks of at least this many bytes are compressed as two halves on two threads; each half
    // starts with a dictionary reset, so the two raw streams join into one.
    size_t splitAbove = SIZE_MAX;
    // The largest dictionary; the reader of a block needs one as large, whatever the block's size.
    uint32_t maxDictionary = UINT32_MAX;
};

// Appends one LZMA2 block of n bytes (the same block WriteStream::WriteLzma2Block makes) to `out`
// through a small buffer. `consumed`, when given, hears how many input bytes have been read.
bool WriteLzma2Block(ByteSink *out, const void *bytes, size_t n,
                     const std::function<void(size_t)> &consumed = std::function<void(size_t)>());

// Settings for sparse data such as byte corrections (mostly zeros with scattered small values).
Lzma2Tuning SparseDataTuning();

// Appends one LZMA2 block (property, size, raw stream) compressed with `tuning`.
bool WriteTunedLzma2Block(WriteStream *out, const void *bytes, size_t n, const Lzma2Tuning &tuning);

} // namespace patcher

#endif

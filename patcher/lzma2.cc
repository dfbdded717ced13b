#include "patcher/lzma2.h"

#include "patcher/byte_sink.h"
#include "patcher/logging.h"
#include "patcher/streams.h"

#include <lzma.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace patcher {

namespace {

// The decoder never needs a dictionary larger than what it produces, so a block that claims a huge
// dictionary for little data costs no more memory than the data itself.
const uint32_t kMinDictionary = 4096;

void *lzmaAlloc(void *, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    return std::malloc(count * size);
}

void lzmaFree(void *, void *address)
{
    std::free(address);
}

const lzma_allocator kAllocator = {&lzmaAlloc, &lzmaFree, nullptr};

int mapDecoderError(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
        return LZMA2_RESULT_MEMORY_ERROR;
    case LZMA_OPTIONS_ERROR:
        return LZMA2_RESULT_UNSUPPORTED;
    case LZMA_BUF_ERROR:
        return LZMA2_RESULT_INPUT_EOF;
    default:
        return LZMA2_RESULT_DATA_ERROR;
    }
}

// The smallest dictionary size an LZMA2 property byte can express that holds `n` bytes.
uint32_t dictionaryFor(size_t n)
{
    for (uint8_t p = 0; p < kMaxLzma2Property; ++p) {
        if (Lzma2DictionarySize(p) >= n)
            return Lzma2DictionarySize(p);
    }
    return UINT32_MAX;
}

} // namespace

uint32_t Lzma2DictionarySize(uint8_t property)
{
    if (property >= kMaxLzma2Property)
        return UINT32_MAX;
    return (2u | (property & 1u)) << (property / 2 + 11);
}

struct Lzma2BlockDecoder::Stream {
    lzma_stream strm = LZMA_STREAM_INIT;
};

Lzma2BlockDecoder::~Lzma2BlockDecoder()
{
    if (m_stream) {
        lzma_end(&m_stream->strm);
        delete m_stream;
    }
}

bool Lzma2BlockDecoder::ReadHeader(const ReadStream &source)
{
    ReadStream cursor = source;
    if (!cursor.ReadByte(&m_property)) {
        LogError("Error read LZMA2 properties");
        return false;
    }
    if (!cursor.ReadVarint(&m_size)) {
        LogError("Error read LZMA2 unpack size");
        return false;
    }
    m_headerLength = cursor.Offset() - source.Offset();
    m_input = cursor.Buffer();
    m_inputSize = cursor.Remaining();
    return true;
}

bool Lzma2BlockDecoder::Fail(int result)
{
    if (!m_failed)
        LogError("Error uncompressing data " + std::to_string(result));
    m_failed = true;
    return false;
}

// Creates the decoder on first use: a block that fails before decoding costs no dictionary.
bool Lzma2BlockDecoder::Begin()
{
    if (m_failed)
        return false;
    if (m_stream)
        return true;
    if (m_property > kMaxLzma2Property)
        return Fail(LZMA2_RESULT_UNSUPPORTED);
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 0))
        return Fail(LZMA2_RESULT_UNSUPPORTED);
    uint32_t dictionary = Lzma2DictionarySize(m_property);
    if (dictionary > m_size)
        dictionary = m_size < kMinDictionary ? kMinDictionary : m_size;
    options.dict_size = dictionary;
    options.preset_dict = nullptr;
    options.preset_dict_size = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    m_stream = new (std::nothrow) Stream;
    if (!m_stream)
        return Fail(LZMA2_RESULT_MEMORY_ERROR);
    m_stream->strm.allocator = &kAllocator;
    const lzma_ret ret = lzma_raw_decoder(&m_stream->strm, filters);
    if (ret != LZMA_OK)
        return Fail(mapDecoderError(ret));
    m_stream->strm.next_in = m_input;
    m_stream->strm.avail_in = m_inputSize;
    m_dictionary = dictionary;
    return true;
}

bool Lzma2BlockDecoder::Read(uint8_t *out, size_t n)
{
    if (n > Remaining() || !Begin())
        return false;
    if (n == 0)
        return true;
    if (m_ended)
        return Fail(LZMA2_RESULT_WRONG_SIZE);
    lzma_stream &strm = m_stream->strm;
    const uint64_t base = m_produced;
    strm.next_out = out;
    strm.avail_out = n;
    while (strm.avail_out != 0) {
        const size_t inBefore = strm.avail_in;
        const size_t outBefore = strm.avail_out;
        const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        m_produced = base + (n - strm.avail_out);
        if (ret == LZMA_STREAM_END) {
            m_ended = true;
            if (strm.avail_out != 0)
                return Fail(LZMA2_RESULT_WRONG_SIZE);
            break;
        }
        if (ret != LZMA_OK)
            return Fail(mapDecoderError(ret));
        // Out of input with room left, or no progress at all: the end marker never came.
        if (strm.avail_out != 0 &&
            (strm.avail_in == 0 || (strm.avail_in == inBefore && strm.avail_out == outBefore)))
            return Fail(LZMA2_RESULT_INPUT_EOF);
    }
    return true;
}

bool Lzma2BlockDecoder::Skip(uint64_t n)
{
    uint8_t buffer[64 * 1024];
    while (n > 0) {
        const size_t take = n < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer);
        if (!Read(buffer, take))
            return false;
        n -= take;
    }
    return true;
}

bool Lzma2BlockDecoder::Finish()
{
    if (Remaining() != 0 || !Begin())
        return false;
    if (m_ended)
        return true;
    // Only the end marker may follow: decode on into a spare byte to tell it from surplus data.
    lzma_stream &strm = m_stream->strm;
    uint8_t spare = 0;
    for (;;) {
        strm.next_out = &spare;
        strm.avail_out = 1;
        const size_t inBefore = strm.avail_in;
        const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        if (strm.avail_out == 0)
            return Fail(LZMA2_RESULT_WRONG_SIZE);
        if (ret == LZMA_STREAM_END) {
            m_ended = true;
            return true;
        }
        if (ret != LZMA_OK)
            return Fail(mapDecoderError(ret));
        if (strm.avail_in == 0 || strm.avail_in == inBefore)
            return Fail(LZMA2_RESULT_INPUT_EOF);
    }
}

size_t Lzma2BlockDecoder::Consumed() const
{
    return m_headerLength + (m_stream ? static_cast<size_t>(m_stream->strm.total_in) : 0);
}

bool FindLzma2BlockEnd(const ReadStream &block, size_t *length)
{
    ReadStream cursor = block;
    uint8_t property = 0;
    uint32_t size = 0;
    if (!cursor.ReadByte(&property) || !cursor.ReadVarint(&size))
        return false;
    for (;;) {
        uint8_t control = 0;
        if (!cursor.ReadByte(&control))
            return false;
        if (control == 0x00)
            break;
        uint8_t sizes[4] = {0, 0, 0, 0};
        if (control == 0x01 || control == 0x02) {
            // Stored chunk: its size - 1, big-endian, then the bytes.
            if (!cursor.ReadBytes(sizes, 2) || !cursor.SkipBytes((size_t(sizes[0]) << 8 | sizes[1]) + 1))
                return false;
            continue;
        }
        if (control < 0x80)
            return false;
        // Compressed chunk: unpacked size - 1 (low 16 bits), packed size - 1, a property byte when
        // the state is reset with new properties, then the packed bytes.
        if (!cursor.ReadBytes(sizes, 4) || (control >= 0xC0 && !cursor.SkipBytes(1)) ||
            !cursor.SkipBytes((size_t(sizes[2]) << 8 | sizes[3]) + 1))
            return false;
    }
    *length = cursor.Offset() - block.Offset();
    return true;
}

bool ReadStream::ReadLzma2Block(WriteStream *sink)
{
    Lzma2BlockDecoder decoder;
    if (!decoder.ReadHeader(*this))
        return false;
    if (!sink->ReserveMore(decoder.Size())) {
        LogError("unable to allocate sink space");
        return false;
    }
    if (!decoder.Read(sink->MutableBuffer() + sink->Length(), decoder.Size()) || !decoder.Finish())
        return false;
    sink->Commit(decoder.Size());
    SkipBytes(decoder.Consumed());
    return true;
}

namespace {

// Encoder options: level 9 with the dictionary no larger than the input needs.
bool encoderOptions(size_t n, lzma_options_lzma *options)
{
    if (lzma_lzma_preset(options, 9) != 0)
        return false;
    // A dictionary larger than the input buys nothing and costs memory on both sides.
    if (options->dict_size > n) {
        const uint32_t needed = dictionaryFor(n < kMinDictionary ? kMinDictionary : n);
        if (needed < options->dict_size)
            options->dict_size = needed;
    }
    return true;
}

// Creates a raw LZMA2 encoder; an encoder that cannot be created at all ends the process.
bool startEncoder(const lzma_options_lzma &options, lzma_stream *strm)
{
    lzma_options_lzma copy = options;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
    strm->allocator = &kAllocator;
    const lzma_ret init = lzma_raw_encoder(strm, filters);
    if (init == LZMA_OPTIONS_ERROR) {
        lzma_end(strm);
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    const bool encHandle = init == LZMA_OK;
    PATCHER_CHECK(encHandle);
    return true;
}

// Appends a raw LZMA2 stream of n bytes, end marker included, to `out`.
bool encodeRaw(const lzma_options_lzma &options, const uint8_t *bytes, size_t n, WriteStream *out)
{
    lzma_stream strm = LZMA_STREAM_INIT;
    if (!startEncoder(options, &strm))
        return false;
    // Incompressible data grows by a few bytes per 64 KiB chunk; reserve that once.
    bool ok = out->ReserveMore(n + n / 1024 + 64);
    strm.next_in = bytes;
    strm.avail_in = n;
    while (ok) {
        if (out->Capacity() == out->Length() && !out->ReserveMore(out->Capacity() / 2 + 64)) {
            ok = false;
            break;
        }
        const size_t room = out->Capacity() - out->Length();
        strm.next_out = out->MutableBuffer() + out->Length();
        strm.avail_out = room;
        const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        out->Commit(room - strm.avail_out);
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            LogError("Error Lzma2Enc_Encode");
            ok = false;
        }
    }
    lzma_end(&strm);
    return ok;
}

// The same through a small buffer into a sink, telling `consumed` how far the input has been read.
bool encodeRawTo(const lzma_options_lzma &options, const uint8_t *bytes, size_t n, ByteSink *out,
                 const std::function<void(size_t)> &consumed)
{
    const size_t kChunk = 1 << 20;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (!buffer || !startEncoder(options, &strm))
        return false;
    // The input is handed over in pieces, so that `consumed` hears of progress before the end.
    const size_t kPiece = 16u << 20;
    size_t given = 0;
    bool ok = true;
    while (ok) {
        if (strm.avail_in == 0 && given < n) {
            strm.next_in = bytes + given;
            strm.avail_in = n - given < kPiece ? n - given : kPiece;
            given += strm.avail_in;
        }
        strm.next_out = buffer.get();
        strm.avail_out = kChunk;
        const lzma_ret ret = lzma_code(&strm, given == n ? LZMA_FINISH : LZMA_RUN);
        ok = out->Write(buffer.get(), kChunk - strm.avail_out);
        if (consumed)
            consumed(static_cast<size_t>(strm.total_in));
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK) {
            LogError("Error Lzma2Enc_Encode");
            ok = false;
        }
    }
    lzma_end(&strm);
    return ok;
}

template <typename Out> bool writeHeader(Out *out, const lzma_options_lzma &options, size_t n)
{
    lzma_options_lzma copy = options;
    lzma_filter filter = {LZMA_FILTER_LZMA2, &copy};
    uint8_t property = 0;
    if (lzma_properties_encode(&filter, &property) != LZMA_OK) {
        LogError("Error Lzma2Enc_SetProps");
        return false;
    }
    WriteStream header;
    return header.WriteByte(property) && header.WriteSizeVarint(n) &&
           out->Write(header.Buffer(), header.Length());
}

} // namespace

bool WriteStream::WriteLzma2Block(const void *bytes, size_t n)
{
    lzma_options_lzma options;
    const bool presetFailed = !encoderOptions(n, &options);
    PATCHER_CHECK(!presetFailed);
    return writeHeader(this, options, n) && encodeRaw(options, static_cast<const uint8_t *>(bytes), n, this);
}

bool WriteLzma2Block(ByteSink *out, const void *bytes, size_t n, const std::function<void(size_t)> &consumed)
{
    lzma_options_lzma options;
    const bool presetFailed = !encoderOptions(n, &options);
    PATCHER_CHECK(!presetFailed);
    return writeHeader(out, options, n) &&
           encodeRawTo(options, static_cast<const uint8_t *>(bytes), n, out, consumed);
}

Lzma2Tuning SparseDataTuning()
{
    Lzma2Tuning tuning;
    // Corrections are runs of zeros around short repeated patterns: long matches found by a deep
    // search pay off, the previous byte says little about the next one, and positions are unaligned.
    tuning.literalContextBits = 1;
    tuning.positionBits = 0;
    tuning.niceLength = 273;
    tuning.depth = 32;
    tuning.splitAbove = 512 << 10;
    return tuning;
}

bool WriteTunedLzma2Block(WriteStream *out, const void *bytes, size_t n, const Lzma2Tuning &tuning)
{
    lzma_options_lzma options;
    const bool presetFailed = !encoderOptions(n, &options);
    PATCHER_CHECK(!presetFailed);
    options.lc = tuning.literalContextBits;
    options.lp = 0;
    options.pb = tuning.positionBits;
    options.nice_len = tuning.niceLength;
    options.depth = tuning.depth;
    if (options.dict_size > tuning.maxDictionary)
        options.dict_size =
            tuning.maxDictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : tuning.maxDictionary;
    if (!writeHeader(out, options, n))
        return false;
    const uint8_t *data = static_cast<const uint8_t *>(bytes);
    if (n < tuning.splitAbove)
        return encodeRaw(options, data, n, out);

    const size_t half = n / 2;
    WriteStream second;
    bool secondOk = false;
    std::thread worker;
    try {
        worker = std::thread([&] { secondOk = encodeRaw(options, data + half, n - half, &second); });
    } catch (...) {
        // No thread to be had: do the second half here afterwards.
    }
    bool ok = encodeRaw(options, data, half, out);
    if (worker.joinable())
        worker.join();
    else
        secondOk = encodeRaw(options, data + half, n - half, &second);
    // Drop the first stream's end marker; the second stream starts with a dictionary reset.
    if (!ok || !secondOk || out->Length() == 0 || out->Buffer()[out->Length() - 1] != 0x00)
        return false;
    out->Truncate(out->Length() - 1);
    return out->AppendAndFree(&second);
}

} // namespace patcher

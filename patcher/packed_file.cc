/*
 * Packs a file into a container and unpacks it again. The container holds three varints (magic,
 * checksum of the original bytes and a directive) followed by one LZMA2 block. PackTo checksums
 * the input, tries the dis_and_diff form when executable elements are found, and otherwise writes
 * the plain form, which is the whole file compressed. UnpackPayload reverses either form into a
 * ByteSink and compares the sink's checksum with the stored one. The file entry points map the
 * input, write through ProduceFile into an OutputFile, and release mapped pages as they go. The
 * in-memory entry points use a WriteStreamSink with no mapping.
 */
#include "patcher/packed_file.h"

#include "patcher/byte_difference.h"
#include "patcher/byte_sink.h"
#include "patcher/checksum.h"
#include "patcher/disassembler.h"
#include "patcher/encoded_program.h"
#include "patcher/ensemble.h"
#include "patcher/logging.h"
#include "patcher/lzma2.h"
#include "patcher/mapped_file.h"
#include "patcher/program_encoder.h"
#include "patcher/stream_set.h"

#include <functional>
#include <memory>
#include <new>
#include <string>

namespace patcher {

namespace {

bool Fail(const char *message)
{
    LogError(message);
    return false;
}

bool WriteHeader(uint32_t checksum, uint32_t directive, WriteStream *out)
{
    // The order is fixed. ReadContainerHeader reads the three values in the same order, and it
    // checks only the magic.
    if (!out->WriteVarint(kContainerMagic))
        return Fail("could not write magic");
    if (!out->WriteVarint(checksum))
        return Fail("could not write crc");
    if (!out->WriteVarint(directive))
        return Fail("could not write preprocess directive");
    return true;
}

// Writes the plain container to `out`; pages of `mapping` are released as the encoder passes them.
bool WritePlainContainer(const uint8_t *data, size_t n, uint32_t checksum, ByteSink *out, MappedFile *mapping)
{
    WriteStream header;
    if (!WriteHeader(checksum, kDirectivePlain, &header))
        return false;
    if (!out->Write(header.Buffer(), header.Length()))
        return Fail("could not write magic");
    // The callback gets the encoder's count of input bytes read, so pages behind the encoder leave
    // memory while compression goes on. Without a mapping, no callback is passed.
    std::function<void(size_t)> consumed;
    if (mapping)
        consumed = [mapping](size_t offset) { mapping->Release(offset); };
    if (!WriteLzma2Block(out, data, n, consumed))
        return Fail("could not compress file");
    return true;
}

// The dis_and_diff container: one serialised encoded program per element, then the byte difference
// from the reassembled elements to the whole file.
bool WritePreprocessedContainer(const uint8_t *data, size_t n, uint32_t checksum,
                                const std::vector<ExecutableElement> &elements, WriteStream *out)
{
    if (!WriteHeader(checksum, kDirectiveDisAndDiff, out))
        return false;
    WriteStreamSet outer;
    // One stream per element plus a last one for the byte difference. UnpackPayload relies on this
    // layout: it treats every stream but the last as a program and needs at least two streams.
    if (!outer.SetCount(elements.size() + 1))
        return Fail("could not combine streams");
    WriteStream assembly;
    for (size_t i = 0; i < elements.size(); ++i) {
        EncodedProgram encoded;
        const PatchStatus status =
            TransformExecutable(data + elements[i].offset, elements[i].length, ParsedProgramHook(), &encoded);
        // Each failure in this loop, whether logged as a warning or an error, returns false, and
        // PackTo then writes the plain container instead.
        if (status == C_INPUT_NOT_RECOGNIZED || status == C_DISASSEMBLY_FAILED) {
            LogWarning("could not parse file");
            return false;
        }
        if (status == C_TRIM_FAILED)
            return Fail("could not trim labels");
        if (status != C_OK)
            return Fail("could not encode program");
        WriteStreamSet program_source;
        if (SerializeEncodedProgram(encoded, &program_source) != C_OK)
            return Fail("could not write encode program");
        if (!program_source.Serialize(outer.stream(i)))
            return Fail("could not combine streams");
        // The reassembled programs are appended in element order to one assembly stream. The
        // difference then leads from that concatenation to the whole file, bytes outside any
        // element included.
        if (AssembleProgram(encoded, &assembly) != C_OK)
            return Fail("could not assemble program");
    }
    ReadStream assembled = assembly.AsReadStream();
    ReadStream source(data, n);
    if (!GenerateByteDifference(assembled, source, outer.stream(elements.size()), 0))
        return Fail("could not generate diff");
    // The assembly is no longer needed once the difference exists; its memory is freed before the
    // combined copy is built and compressed.
    assembly.Clear();
    WriteStream combined;
    if (!outer.Serialize(&combined))
        return Fail("could not combine dis and dif");
    // Unlike the plain form, the whole stream set is compressed here as one in-memory block.
    if (!out->WriteLzma2Block(combined.Buffer(), combined.Length()))
        return Fail("could not compress file");
    return true;
}

// The output could not be written: the step's message, then why when the sink knows.
bool WriteFailed(const ByteSink &sink)
{
    LogError("could not write output file");
    if (!sink.FailureReason().empty())
        LogError(sink.FailureReason());
    return false;
}

// Unpacks the payload of a container whose header has been read, handing the file to `sink`.
// Consumed input pages of `mapping` (when given) are released as the payload is decoded.
bool UnpackPayload(ReadStream source, uint32_t directive, uint32_t checksum, ByteSink *sink,
                   MappedFile *mapping)
{
    if (directive == kDirectivePlain) {
        // Decoded piece by piece straight into the sink: memory stays flat whatever the size.
        Lzma2BlockDecoder decoder;
        if (!decoder.ReadHeader(source))
            return Fail("could not decompress file");
        // The sink learns the total size before the first piece arrives.
        sink->Expect(decoder.Size());
        const size_t kChunk = 1 << 20;
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
        if (!buffer)
            return Fail("out of memory");
        while (decoder.Remaining() > 0) {
            const size_t n = decoder.Remaining() < kChunk ? static_cast<size_t>(decoder.Remaining()) : kChunk;
            if (!decoder.Read(buffer.get(), n))
                return Fail("could not decompress file");
            if (!sink->Write(buffer.get(), n))
                return WriteFailed(*sink);
            if (mapping)
                mapping->Release(source.Offset() + decoder.Consumed());
        }
        // All Size() bytes may already be in the sink, yet a block with data left before its end
        // marker still fails here.
        if (!decoder.Finish())
            return Fail("could not decompress file");
    } else if (directive == kDirectiveDisAndDiff) {
        WriteStream scratch;
        if (!source.ReadLzma2Block(&scratch))
            return Fail("could not decompress file");
        ReadStreamSet set;
        if (!set.Parse(scratch.Buffer(), scratch.Length()))
            return Fail("could not init dif_and_dis set");
        if (set.count() < 2)
            return Fail("dis_and_diff too small");
        WriteStream assembly;
        // The last stream is the byte difference, so it is left out of the program loop.
        for (size_t i = 0; i + 1 < set.count(); ++i) {
            ReadStreamSet program_source;
            if (!program_source.Parse(*set.stream(i)))
                return Fail("could not init program_source set");
            EncodedProgram program;
            if (DeserializeEncodedProgram(&program_source, &program) != C_OK)
                return Fail("could not read encoded program");
            if (AssembleProgram(program, &assembly) != C_OK)
                return Fail("could not assemble program");
        }
        if (!ApplyByteDifference(OldBytes(assembly.AsReadStream()), set.stream(set.count() - 1), sink))
            return sink->Failed() ? WriteFailed(*sink) : Fail("could not apply diff");
    } else {
        return Fail("Unknown preprocessing dirrective");
    }

    // Checked only after all output is written. On a mismatch ProduceFile returns before Commit,
    // so the destination is left as it was.
    if (sink->Checksum() != checksum)
        return Fail("crc mismatch");
    return true;
}

// Writes `destination` with what `produce` hands to its sink, through a temporary file that is
// renamed into place only when `produce` succeeded; `input` is unmapped before the rename.
bool ProduceFile(const char *destination, MappedFile *input, const std::function<bool(ByteSink *)> &produce)
{
    OutputFile output;
    if (!output.Open(destination)) {
        LogOutputFailure(output, "could not write output file");
        return false;
    }
    OutputFileSink sink(&output);
    try {
        // Returning early, whether on false or on bad_alloc, leaves the OutputFile uncommitted,
        // and its destructor removes the temporary file.
        if (!produce(&sink))
            return false;
    } catch (const std::bad_alloc &) {
        return Fail("out of memory");
    }
    // produce has finished reading the mapping by this point; after Close, its data pointer is
    // gone.
    input->Close();
    if (!output.Commit()) {
        LogOutputFailure(output, "could not write output file");
        return false;
    }
    return true;
}

bool ReadContainerHeader(ReadStream *source, uint32_t *checksum, uint32_t *directive)
{
    uint32_t magic = 0;
    // All three values are read before the magic is checked, so a short input is reported as an
    // unreadable header.
    if (!source->ReadVarint(&magic) || !source->ReadVarint(checksum) || !source->ReadVarint(directive))
        return Fail("could not read lzma header");
    if (magic != kContainerMagic)
        return Fail("not lzma file");
    return true;
}

} // namespace

bool UnpackPackedData(ReadStream source, WriteStream *output)
{
    uint32_t checksum = 0, directive = 0;
    if (!ReadContainerHeader(&source, &checksum, &directive))
        return false;
    WriteStreamSink sink(output);
    return UnpackPayload(source, directive, checksum, &sink, nullptr);
}

bool UnpackPackedFile(const char *source, const char *destination)
{
    MappedFile file;
    if (!file.Open(source))
        return Fail("could not open lzma file");
    ReadStream in(file.data(), file.size());
    uint32_t checksum = 0, directive = 0;
    // The header is read before ProduceFile, so input that is not a container fails before any
    // temporary file exists.
    if (!ReadContainerHeader(&in, &checksum, &directive))
        return false;
    return ProduceFile(destination, &file,
                       [&](ByteSink *sink) { return UnpackPayload(in, directive, checksum, sink, &file); });
}

namespace {

bool PackTo(const uint8_t *data, size_t n, bool preprocess, ByteSink *out, MappedFile *mapping)
{
    // Taken piece by piece, so that the pages read can be let go at once.
    PatchChecksumState state;
    const size_t kPiece = 64u << 20;
    // For a 100 MiB file, pieces of 64 and 36 MiB are added. The second Release asks for 128 MiB,
    // which Release clamps to the size.
    for (size_t done = 0; done < n; done += kPiece) {
        state.Add(data + done, n - done < kPiece ? n - done : kPiece);
        if (mapping)
            mapping->Release(done + kPiece);
    }
    const uint32_t checksum = state.Value();
    // The encoding below reads the file again from the start, so the release mark starts over.
    if (mapping)
        mapping->ReleaseAll();
    std::vector<ExecutableElement> elements;
    // Empty input skips detection and goes straight to the plain container.
    if (preprocess && n > 0 && !FindExecutableElements(data, n, &elements)) {
        // Detection itself fails only when memory runs out.
        LogError("error detecting file type " + std::to_string(C_STREAM_ERROR));
        return false;
    }
    for (const ExecutableElement &e : elements)
        LogDebug(std::string("detected ") + ExecutableTypeName(e.type));
    if (!elements.empty()) {
        WriteStream container;
        // The preprocessed container is built whole in memory and handed to the sink only once
        // complete, so a failure part-way leaves the sink untouched for the plain fallback.
        if (WritePreprocessedContainer(data, n, checksum, elements, &container))
            return out->Write(container.Buffer(), container.Length());
        LogWarning("falling back to default compression");
    }
    // The failed preprocessed attempt may have brought pages back into memory; they are dropped
    // again and the mark reset.
    if (mapping)
        mapping->ReleaseAll();
    return WritePlainContainer(data, n, checksum, out, mapping);
}

} // namespace

bool PackData(const uint8_t *data, size_t n, bool preprocess, WriteStream *out)
{
    WriteStreamSink sink(out);
    // Besides PackTo's result, the output stream's own failure flag decides success.
    return PackTo(data, n, preprocess, &sink, nullptr) && !out->Failed();
}

bool PackFile(const char *source, const char *destination, bool preprocess)
{
    MappedFile file;
    // An empty file cannot be mapped, but it still packs (into an empty plain container).
    if (!file.Open(source) && !IsEmptyRegularFile(source))
        return Fail("could not open file");
    return ProduceFile(destination, &file, [&](ByteSink *sink) {
        if (PackTo(file.data(), file.size(), preprocess, sink, &file))
            return true;
        // Only a sink failure adds the write message and its reason; other failures have already
        // logged their own message.
        if (sink->Failed())
            WriteFailed(*sink);
        return false;
    });
}

} // namespace patcher

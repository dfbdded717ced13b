// inspect: what the executable parsers make of a file, and whether its encoding rebuilds it.
#include "command.h"
#include "fileutil.h"

#include "patcher/disassembler.h"
#include "patcher/encoded_program.h"
#include "patcher/executable_type.h"
#include "patcher/mapped_file.h"
#include "patcher/parsed_program.h"
#include "patcher/program_encoder.h"
#include "patcher/stream_set.h"
#include "patcher/streams.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The command's name, used both to register it and to label its usage and failure messages.
const char *const kName = "inspect";

// How telling a header check's failure is: 0 for a parser that recognised the file's kind but
// found a fault, 1 for a known kind of another architecture or width, 2 for another format.
int Relevance(const std::string &reason)
{
    // Each reason is compared as an exact string with what DetectExecutable reports. A reason
    // worded any other way ranks 0, so it counts as the most telling.
    static const char *const kOtherFormat[] = {"Too small", "Not MZ", "No Magic Number",
                                               "Unknown magic type"};
    static const char *const kOtherMachine[] = {"Not a supported architecture", "unsupported cpu type",
                                                "32 bit executables are not supported by this disassembler",
                                                "64 bit executables are not supported by this disassembler"};
    for (const char *r : kOtherFormat)
        if (reason == r)
            return 2;
    for (const char *r : kOtherMachine)
        if (reason == r)
            return 1;
    // Any reason that is in neither list is taken to mean a parser knew the file's kind.
    return 0;
}

// Runs detection again only to collect its reasons, then keeps the one with the lowest rank. The
// comparison is strict, so on a tie the first reason reported wins. Example: with reasons "Not MZ"
// (rank 2) and "unsupported cpu type" (rank 1), the second is returned.
std::string WhyNotExecutable(const uint8_t *bytes, size_t length)
{
    std::vector<std::string> reasons;
    patcher::ExecutableType type;
    size_t detected;
    patcher::DetectExecutable(bytes, length, &type, &detected, &reasons);
    std::string best;
    // Starting above every rank makes the first reason always replace the empty default. With no
    // reasons at all the value stays 3 and an empty string is returned.
    int bestRelevance = 3;
    for (const std::string &reason : reasons) {
        const int relevance = Relevance(reason);
        if (relevance < bestRelevance) {
            best = reason;
            bestRelevance = relevance;
        }
    }
    // When every parser only saw another format, no single parser's complaint is worth showing, so
    // one general message is printed instead.
    return bestRelevance == 2 ? "no executable header found" : best;
}

// Parse, trim, encode, serialise, read back and assemble one element. Returns the failed step's
// description, or "" with the labels counted and `identical` set.
std::string RoundTrip(const uint8_t *bytes, size_t length, size_t *abs32, size_t *rel32, bool *identical)
{
    std::unique_ptr<patcher::ParsedProgram> parsed;
    patcher::PatchStatus status = patcher::DisassembleExecutable(bytes, length, &parsed);
    if (status != patcher::C_OK)
        return "parse failed (status " + std::to_string(status) + ")";
    // Labels are counted after trimming, so the printed counts are those the encoder actually
    // receives.
    if ((status = patcher::TrimLabels(parsed.get())) != patcher::C_OK)
        return "trimming failed (status " + std::to_string(status) + ")";
    *abs32 = parsed->abs32_labels().size();
    *rel32 = parsed->rel32_labels().size();
    patcher::EncodedProgram encoded;
    if ((status = patcher::EncodeProgram(*parsed, &encoded)) != patcher::C_OK)
        return "encoding failed (status " + std::to_string(status) + ")";
    // The parsed program is not used after encoding. Releasing it here frees it before the
    // serialised and decoded copies are built.
    parsed.reset();

    patcher::WriteStreamSet streams;
    patcher::WriteStream blob;
    // The streams are flattened into one blob and parsed back from those bytes. The rebuild
    // therefore goes through the same byte form the writer produced, not the in-memory encoding.
    if (patcher::SerializeEncodedProgram(encoded, &streams) != patcher::C_OK || !streams.Serialize(&blob))
        return "serialising failed";
    patcher::ReadStreamSet readBack;
    patcher::EncodedProgram decoded;
    if (!readBack.Parse(blob.Buffer(), blob.Length()) ||
        (status = patcher::DeserializeEncodedProgram(&readBack, &decoded)) != patcher::C_OK)
        return "reading back failed";
    patcher::WriteStream assembled;
    if ((status = patcher::AssembleProgram(decoded, &assembled)) != patcher::C_OK)
        return "assembly failed (status " + std::to_string(status) + ")";
    *identical = assembled.Length() == length && std::memcmp(assembled.Buffer(), bytes, length) == 0;
    return std::string();
}

// Takes exactly one FILE argument and maps it. It finds the executable elements inside it and
// round-trips each element on its own slice of the file.
int runInspect(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        return tools::usageError(kName);
    const char *path = args[0].c_str();
    std::string why;
    if (!tools::isRegularInput(path, &why))
        return tools::failure(kName, why);
    patcher::MappedFile file;
    // A zero-length file cannot be mapped. When the path is an empty regular file, the parsers
    // still get a non-null pointer, to a static byte, with length 0.
    static const uint8_t kNothing = 0;
    const uint8_t *bytes = &kNothing;
    size_t length = 0;
    if (file.Open(path)) {
        bytes = file.data();
        length = file.size();
    } else if (!patcher::IsEmptyRegularFile(path)) {
        return tools::failure(kName, std::string("cannot read ") + path);
    }

    std::vector<patcher::ExecutableElement> elements;
    // A false return from FindExecutableElements is reported as running out of memory. Finding no
    // elements is not a failure.
    if (!patcher::FindExecutableElements(bytes, length, &elements))
        return tools::failure(kName, "out of memory");
    if (elements.empty()) {
        // Inspecting a non-executable is not an error: the reason goes to standard output and the
        // exit status stays 0.
        std::printf("not an executable: %s\n", WhyNotExecutable(bytes, length).c_str());
        return 0;
    }
    int result = 0;
    for (const patcher::ExecutableElement &element : elements) {
        size_t abs32 = 0, rel32 = 0;
        bool identical = false;
        const std::string failed =
            RoundTrip(bytes + element.offset, element.length, &abs32, &rel32, &identical);
        // Each line starts with the element's offset and length in the file and its type name.
        // Example: an element at offset 512 of 40960 bytes prints "512 40960 " followed by the
        // type and then the result.
        std::printf("%zu %zu %s ", element.offset, element.length, patcher::ExecutableTypeName(element.type));
        if (failed.empty()) {
            std::printf("abs32=%zu rel32=%zu roundtrip=%s\n", abs32, rel32,
                        identical ? "identical" : "differs");
        } else {
            std::printf("%s\n", failed.c_str());
            // A failed step makes the exit status 1, but the remaining elements are still
            // inspected. A round trip that merely differs leaves the status at 0.
            result = 1;
        }
    }
    return result;
}

const tools::CommandRegistration reg{
    kName, "FILE",
    "Show the executables in a file, their labels and whether their encoding "
    "rebuilds them",
    &runInspect};

} // namespace

// Standalone byte-difference patches: bytediff, bytepatch.
#include "command.h"
#include "fileutil.h"
#include "patcherreason.h"
#include "progress.h"

#include "patcher/byte_difference.h"
#include "patcher/byte_sink.h"
#include "patcher/mapped_file.h"
#include "patcher/output_file.h"
#include "patcher/streams.h"

#include <string>

namespace {

// An input file as a read stream; an empty file is an empty stream. A FIFO or a device is refused.
bool openInput(const char *name, const std::string &path, patcher::MappedFile *file,
               patcher::ReadStream *stream, int *failed)
{
    // Filled by isRegularInput with the reason a path is refused.
    std::string why;
    if (!tools::isRegularInput(path, &why)) {
        *failed = tools::failure(name, why);
        return false;
    }
    // An empty regular file gets a default ReadStream and leaves the MappedFile unopened, so
    // mapping is only tried on files with content.
    if (patcher::IsEmptyRegularFile(path.c_str())) {
        *stream = patcher::ReadStream();
        return true;
    }
    if (!file->Open(path.c_str())) {
        *failed = tools::failure(name, "cannot map " + path);
        return false;
    }
    *stream = patcher::ReadStream(file->data(), file->size());
    return true;
}

int runBytediff(const std::vector<std::string> &args)
{
    const char *name = "bytediff";
    std::vector<std::string> paths;
    // The default is LZMA2_EACH, which the help text calls method 1.
    uint32_t method = patcher::BYTE_DIFFERENCE_LZMA2_EACH;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--method") {
            if (i + 1 >= args.size())
                return tools::usageError(name, "--method needs a value");
            const std::string &value = args[++i];
            if (value != "0" && value != "1" && value != "2")
                return tools::usageError(name, "the method is 0, 1 or 2");
            // The value is already known to be one character from 0 to 2, so subtracting '0'
            // yields the number itself, e.g. "2" gives 2.
            method = static_cast<uint32_t>(value[0] - '0');
        } else {
            paths.push_back(args[i]);
        }
    }
    // The option may sit anywhere; the other words are OLD, NEW and PATCH in order, e.g. "a b
    // --method 0 c" gives paths a, b and c.
    if (paths.size() != 3)
        return tools::usageError(name);

    patcher::MappedFile oldFile, newFile;
    patcher::ReadStream oldStream, newStream;
    int failed = 0;
    // The check stops at the first failure, so NEW is not opened when OLD fails; failed then holds
    // the exit code from tools::failure.
    if (!openInput(name, paths[0], &oldFile, &oldStream, &failed) ||
        !openInput(name, paths[1], &newFile, &newStream, &failed))
        return failed;
    tools::PatcherReasons reasons;
    // Clearing happens just before the patcher call, so what explain reports afterwards comes from
    // this run.
    tools::PatcherReasons::clear();
    patcher::WriteStream patch;
    const bool made = tools::withProgress(name, "making the difference", [&] {
        return patcher::GenerateByteDifference(oldStream, newStream, &patch, method);
    });
    if (!made)
        return tools::failure(name, tools::PatcherReasons::explain("cannot make the difference"));
    std::string error;
    // The whole patch is built in memory and written in one go, unlike bytepatch, which writes its
    // output as it goes.
    if (!patcher::WriteWholeFile(paths[2].c_str(), patch.Buffer(), patch.Length(), &error))
        return tools::failure(name, error);
    return 0;
}

int runBytepatch(const std::vector<std::string> &args)
{
    const char *name = "bytepatch";
    if (args.size() != 3)
        return tools::usageError(name);
    patcher::MappedFile oldFile, patchFile;
    patcher::ReadStream oldStream, patchStream;
    int failed = 0;
    if (!openInput(name, args[0], &oldFile, &oldStream, &failed) ||
        !openInput(name, args[1], &patchFile, &patchStream, &failed))
        return failed;
    // The new file is written as it is made; bytes after the stream are ignored, as the library does.
    tools::PatcherReasons reasons;
    tools::PatcherReasons::clear();
    patcher::OutputFile output;
    if (!output.Open(args[2].c_str()))
        return tools::failure(name, output.Error());
    patcher::OutputFileSink sink(&output);
    const bool applied = tools::withProgress(name, "applying the difference", [&] {
        return patcher::ApplyByteDifference(patcher::OldBytes(oldStream), &patchStream, &sink);
    });
    if (!applied) {
        // A sink failure is an error writing NEW and is reported with the output's own message;
        // otherwise the patch does not match OLD.
        if (sink.Failed())
            return tools::failure(name, output.Error());
        return tools::failure(name, tools::PatcherReasons::explain("the patch does not apply to " + args[0]));
    }
    // Commit is reached only after the patch has applied in full; every failure above returns
    // before it.
    oldFile.Close();
    if (!output.Commit())
        return tools::failure(name, output.Error());
    return 0;
}

// Both commands are registered through these namespace-scope objects; the usage line puts the
// option last, though the parser accepts it anywhere.
const tools::CommandRegistration bytediffReg{
    "bytediff", "OLD NEW PATCH [--method 0|1|2]",
    "Make a byte-difference patch from OLD to NEW (default method 1: each block LZMA2-compressed)",
    &runBytediff};
const tools::CommandRegistration bytepatchReg{
    "bytepatch", "OLD PATCH NEW", "Apply a byte-difference patch to OLD, writing NEW", &runBytepatch};

} // namespace

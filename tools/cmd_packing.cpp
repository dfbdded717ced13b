// Packed files and ensemble patches: pack, unpack, patch, apply. Every output is written under a
// temporary name beside it and renamed only when complete; a failure names the patcher's reason.
#include "command.h"
#include "fileutil.h"
#include "patcherreason.h"
#include "progress.h"

#include "patcher/ensemble.h"
#include "patcher/ensemble_generator.h"
#include "patcher/packed_file.h"
#include "patcher/patch_status.h"

#include <cstdio>
#include <string>

namespace {

// The first input that cannot be read, as a failure of command `name`; 0 when all can.
int refuseInputs(const char *name, const std::vector<std::string> &inputs)
{
    // Inputs are checked in the order given and the first refusal stops the check. Outputs are not
    // checked here.
    for (const std::string &path : inputs) {
        std::string why;
        if (!tools::isRegularInput(path, &why))
            return tools::failure(name, why);
    }
    return 0;
}

int runPack(const std::vector<std::string> &args)
{
    // "--plain" may stand anywhere among the arguments and every other word is positional. So
    // "pack --plain a b" and "pack a b --plain" both pack a into b.
    bool plain = false;
    std::vector<std::string> paths;
    for (const std::string &a : args) {
        if (a == "--plain")
            plain = true;
        else
            paths.push_back(a);
    }
    if (paths.size() != 2)
        return tools::usageError("pack");
    // Only the source must be a readable regular file; the destination is created by the packer.
    if (const int refused = refuseInputs("pack", {paths[0]}))
        return refused;
    tools::PatcherReasons reasons;
    // Earlier reasons are cleared before the work starts, so the message explain() builds on
    // failure draws on this run only.
    tools::PatcherReasons::clear();
    const bool ok = tools::withProgress(
        "pack", "packing", [&] { return patcher::PackFile(paths[0].c_str(), paths[1].c_str(), !plain); });
    return ok ? 0 : tools::failure("pack", tools::PatcherReasons::explain("could not pack " + paths[0]));
}

int runUnpack(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        return tools::usageError("unpack");
    if (const int refused = refuseInputs("unpack", {args[0]}))
        return refused;
    tools::PatcherReasons reasons;
    tools::PatcherReasons::clear();
    const bool ok = tools::withProgress(
        "unpack", "unpacking", [&] { return patcher::UnpackPackedFile(args[0].c_str(), args[1].c_str()); });
    return ok ? 0 : tools::failure("unpack", tools::PatcherReasons::explain("could not unpack " + args[0]));
}

int runPatch(const std::vector<std::string> &args)
{
    if (args.size() != 3)
        return tools::usageError("patch");
    // OLD and NEW are both inputs and are checked; the patch file is the output.
    if (const int refused = refuseInputs("patch", {args[0], args[1]}))
        return refused;
    tools::PatcherReasons reasons;
    tools::PatcherReasons::clear();
    // GenerateEnsemblePatch fills this report, and it is read only when generation succeeded.
    patcher::EnsembleGeneratorReport report;
    const bool ok = tools::withProgress("patch", "making the patch", [&] {
        return patcher::GenerateEnsemblePatch(args[0].c_str(), args[1].c_str(), args[2].c_str(), &report);
    });
    if (!ok)
        return tools::failure("patch", tools::PatcherReasons::explain("could not make a patch from " +
                                                                      args[0] + " to " + args[1]));
    // The counts appear in the order: executables paired, executables in the patch, labels
    // matched, labels in the new file.
    std::fprintf(stderr,
                 "tl3-release patch: %zu executable(s) paired, %zu in the patch; %zu of %zu labels paired\n",
                 report.paired_elements, report.elements, report.matched_labels, report.new_labels);
    return 0;
}

int runApply(const std::vector<std::string> &args)
{
    if (args.size() != 3)
        return tools::usageError("apply");
    if (const int refused = refuseInputs("apply", {args[0], args[1]}))
        return refused;
    tools::PatcherReasons reasons;
    tools::PatcherReasons::clear();
    // withProgress yields only a bool, so the lambda copies the numeric status out. The status
    // alone decides the outcome and the message, and withProgress's own return value is ignored.
    uint32_t status = patcher::C_OK;
    tools::withProgress("apply", "applying the patch", [&] {
        status = patcher::ApplyEnsemblePatch(args[0].c_str(), args[1].c_str(), args[2].c_str());
        return status == patcher::C_OK;
    });
    if (status != patcher::C_OK) {
        // The reason takes the form "status N: text", with the text from PatchStatusText for that
        // code.
        return tools::failure("apply",
                              tools::PatcherReasons::explain("status " + std::to_string(status) + ": " +
                                                             patcher::PatchStatusText(status)));
    }
    return 0;
}

// The usage text shows --plain last, but runPack accepts it in any position.
const tools::CommandRegistration packReg{
    "pack", "SRC DST [--plain]", "Pack a file into a container (executables pre-encoded unless --plain)",
    &runPack};
const tools::CommandRegistration unpackReg{"unpack", "SRC DST", "Unpack a packed-file container", &runUnpack};

const tools::CommandRegistration patchReg{"patch", "OLD NEW PATCH", "Make an ensemble patch from OLD to NEW",
                                          &runPatch};
const tools::CommandRegistration applyReg{"apply", "OLD PATCH NEW",
                                          "Apply an ensemble patch to OLD, writing NEW", &runApply};

} // namespace

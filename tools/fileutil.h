// File helpers of the release tool: inputs that are refused unless they are regular files, and
// outputs written under a temporary name in the same directory and renamed when complete.
#pragma once

#include <string>
#include <sys/types.h>

namespace tools {

// The text of errno (or of `error`) for a one-line message: "No space left on device", ...
std::string errorText(int error);

// What a file of this type is, for a message: "a FIFO", "a device", "a symbolic link", ...
const char *kindOf(mode_t mode);

// True when `path` is a regular file (links followed). A FIFO, device, socket or directory is
// refused with its kind in `why`, without opening it, so that nothing blocks on it.
bool isRegularInput(const std::string &path, std::string *why);

// Reads a whole regular file of at most `maxSize` bytes.
bool readRegularFile(const std::string &path, size_t maxSize, std::string *data, std::string *why);

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`.
// On failure nothing is left under either name and `why` names the cause ("... No space left on
// device").
bool writeFileAtomically(const std::string &path, const std::string &data, mode_t mode, std::string *why);

// Like writeFileAtomically, but never replaces an existing file or a link: the complete file is
// linked to `path`, which fails when anything already has that name.
bool writeNewFile(const std::string &path, const std::string &data, mode_t mode, std::string *why);

// When the file system holding `path` has no room left: "; no space left on device" (the patcher
// reports a failed write without its cause), else "".
std::string diskFullNote(const std::string &path);

// Flushes a file (or a directory's entries) to disk.
bool syncPath(const std::string &path, std::string *why);

} // namespace tools

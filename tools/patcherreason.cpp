/*
 * Keeps the patcher's error lines in thread-local storage. The static clear, last and explain
 * therefore see only what the patcher logged on the calling thread, whichever PatcherReasons
 * object received it.
 */
#include "patcherreason.h"

namespace tools {

namespace {
thread_local std::string t_LastError;
thread_local std::vector<std::string> t_Errors;
} // namespace

void PatcherReasons::clear()
{
    t_LastError.clear();
    t_Errors.clear();
}

std::string PatcherReasons::last(const std::string &fallback)
{
    return t_LastError.empty() ? fallback : t_LastError;
}

std::string PatcherReasons::explain(const std::string &what)
{
    std::string text = what;
    for (size_t i = 0; i < t_Errors.size(); ++i)
        text += (i == 0 ? ": " : "; ") + t_Errors[i];
    return text;
}

void PatcherReasons::Write(const std::string &message, int32_t level, const std::string &, int32_t,
                           const std::string &, const std::string &)
{
    // Levels numerically at or below LogLevel_ERROR are kept, both as the latest line and in
    // order.
    if (level <= patcher::LogLevel_ERROR) {
        t_LastError = message;
        t_Errors.push_back(message);
    }
}

} // namespace tools

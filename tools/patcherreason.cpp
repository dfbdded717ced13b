#include "patcherreason.h"

namespace tools {

namespace {
thread_local std::string t_LastError;
}

void PatcherReasons::clear()
{
    t_LastError.clear();
}

std::string PatcherReasons::last(const std::string &fallback)
{
    return t_LastError.empty() ? fallback : t_LastError;
}

void PatcherReasons::Write(const std::string &message, int32_t level, const std::string &, int32_t,
                           const std::string &, const std::string &)
{
    if (level <= patcher::LogLevel_ERROR)
        t_LastError = message;
}

} // namespace tools

// What the patcher commands share: why a patcher call failed, which inputs they refuse, and the
// progress line for long work.
#pragma once

#include "patcher/logging.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tools {

// Collects the patcher's ERROR lines while it lives, so that a failed command can say why in the
// patcher's own words.
class PatcherReasons : public patcher::LogBase {
public:
    void Flush() override {}
    void Write(const std::string &message, int32_t level, const std::string &channel, int32_t id,
               const std::string &timeText, const std::string &line) override;
    // `what` failed, followed by ": " and the lines so far joined with "; " (when there are any).
    std::string Explain(const std::string &what) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Empty when `path` can be opened as an input; otherwise the reason, e.g. "in: no such file or
// directory" or "in is a FIFO, not a regular file" (a FIFO or a device would be read forever).
std::string inputProblem(const std::string &path);

// Runs `work`; once it has taken longer than a second, a line on stderr tells that it is still busy.
bool withProgress(const char *name, const char *what, const std::function<bool()> &work);

} // namespace tools

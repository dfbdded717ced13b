// The patcher explains a failure only on its own log. While one of these exists, the last ERROR
// line that the patcher wrote on the calling thread is kept, so a command can say why it failed.
#pragma once

#include "patcher/logging.h"

#include <string>
#include <vector>

namespace tools {

class PatcherReasons : public patcher::LogBase {
public:
    // Forgets the reason kept for the calling thread; call before each patcher call.
    static void clear();
    // The last ERROR line of the calling thread since clear(), or `fallback` when there was none.
    static std::string last(const std::string &fallback);
    // `what`, then ": " and every ERROR line of the calling thread since clear() joined by "; "
    // (the patcher names the step that failed, then its cause, such as a full disk).
    static std::string explain(const std::string &what);

    void Flush() override {}
    void Write(const std::string &message, int32_t level, const std::string &channel, int32_t id,
               const std::string &timeText, const std::string &line) override;
};

} // namespace tools

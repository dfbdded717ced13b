// The progress line of the patcher commands for long work. (Why a patcher call failed comes from
// PatcherReasons, which inputs are refused from isRegularInput.)
#pragma once

#include <functional>
#include <string>

namespace tools {

// Runs `work`; once it has taken longer than a second, a line on stderr tells that it is still busy.
bool withProgress(const char *name, const char *what, const std::function<bool()> &work);

} // namespace tools

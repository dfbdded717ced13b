#include "command_io.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tools {

void PatcherReasons::Write(const std::string &message, int32_t level, const std::string &, int32_t,
                           const std::string &, const std::string &)
{
    if (level > patcher::LogLevel_ERROR || message.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(message);
}

std::string PatcherReasons::Explain(const std::string &what) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = what;
    for (size_t i = 0; i < m_lines.size(); ++i)
        text += (i == 0 ? ": " : "; ") + m_lines[i];
    return text;
}

std::string inputProblem(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISREG(st.st_mode))
        return ::access(path.c_str(), R_OK) == 0 ? std::string() : path + ": " + std::strerror(errno);
    const char *kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISDIR(st.st_mode)                        ? "a directory"
                                                                    : "a special file";
    return path + " is " + kind + ", not a regular file";
}

bool withProgress(const char *name, const char *what, const std::function<bool()> &work)
{
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    const bool tty = ::isatty(2) == 1;
    std::thread reporter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        int seconds = 0;
        while (!done_changed.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
            ++seconds;
            // On a terminal the line is rewritten in place each second; a log gets a line every ten.
            if (!tty && seconds % 10 != 0)
                continue;
            std::fprintf(stderr, "%stl3-release %s: %s... %d s%s", tty ? "\r" : "", name, what, seconds,
                         tty ? "" : "\n");
            std::fflush(stderr);
        }
        if (seconds > 0) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "%stl3-release %s: %s done in %.1f s\n", tty ? "\r" : "", name, what,
                         elapsed);
        }
    });
    const bool result = work();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    done_changed.notify_one();
    reporter.join();
    return result;
}

} // namespace tools

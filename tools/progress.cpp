/*
 * Runs `work` on the calling thread while a reporter thread waits on a condition variable in
 * one-second steps. `done`, guarded by the mutex, is set only after `work` returns; notify_one
 * wakes the reporter, and join makes the closing line print before the result is returned. The
 * terminal check picks between a rewritten line and a plain log line.
 */
#include "progress.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace tools {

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
        // wait_for with a predicate returns false only on a timeout with done still false, so each
        // pass counts one second and spurious wakeups are absorbed.
        while (!done_changed.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
            ++seconds;
            // On a terminal the line is rewritten in place each second; a log gets a line every ten.
            if (!tty && seconds % 10 != 0)
                continue;
            std::fprintf(stderr, "%stl3-release %s: %s... %d s%s", tty ? "\r" : "", name, what, seconds,
                         tty ? "" : "\n");
            std::fflush(stderr);
        }
        // A closing line is printed only when at least one second was counted, so short work stays
        // silent.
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

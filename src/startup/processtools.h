// Starts the program that takes over at the end of a step: the new updater copy after step one,
// the client's run script after step two. Both are detached, so they outlive the updater.
#pragma once

#include <QString>
#include <QStringList>

class ProcessTools {
public:
    // Starts dir/runScriptName() with dir as working directory. The outcome is only logged.
    static void startTl3Client(const QString &dir);
    // Starts dir/update with the arguments and dir as working directory; nothing when it is missing.
    static void startClientUpdater(const QString &dir, const QStringList &arguments);
    // Mode 0755 for a program about to be started: executable for all, writable by its owner only.
    static bool makeExecutable(const QString &path);
};

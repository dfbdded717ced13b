// Runs one pre- or post-install program from the session directory on a pool thread and judges
// its exit code: 0 success, 1010 success with a restart of the computer asked for, anything else
// (a crash included) failure.
#pragma once

#include "net/downloadreplacelists.h"
#include "tasks/asyncfunc.h"

class Configuration;

class PrePostInstallFunc : public ASyncFunc {
    Q_OBJECT

public:
    static constexpr int kStartWaitMs = 5000;
    static constexpr int kRunWaitStepMs = 30000;
    static constexpr int kRebootExitCode = 1010;

    PrePostInstallFunc(const InstallCommand *command, Configuration *config, int startWaitMs = kStartWaitMs,
                       int runWaitStepMs = kRunWaitStepMs);

    bool run() override;
    // The verdict on an exit code (-1 for a crash), with its text and the restart request. An
    // exit status on Linux has 8 bits, so a program cannot really return 1010 here; the code is
    // kept as the install command protocol defines it.
    bool judgeExitCode(int code);

signals:
    void reboot_with_confirmation();

private:
    // Copies taken on the main thread: the worker never reads the task's or the run's objects.
    InstallCommand m_Command;
    QString m_TempDir;
    int m_StartWaitMs;
    int m_RunWaitStepMs;
};

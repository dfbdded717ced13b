/*
 * Runs one install command on a worker thread. run() builds the arguments, gives the program an
 * execute bit, starts it with QProcess and waits for it to end. judgeExitCode() then turns the
 * exit code into a result and a message, and may emit a restart request through a signal.
 */
#include "install/prepostinstallfunc.h"

#include "startup/configuration.h"
#include "startup/processtools.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

PrePostInstallFunc::PrePostInstallFunc(const InstallCommand *command, Configuration *config, int startWaitMs,
                                       int runWaitStepMs)
    : m_Command(*command), m_TempDir(config->m_TempDir), m_StartWaitMs(startWaitMs),
      m_RunWaitStepMs(runWaitStepMs)
{
}

bool PrePostInstallFunc::run()
{
    const QString &name = m_Command.name;
    QStringList args;
    // Each argument gets a "--" prefix: "silent" is passed as "--silent".
    for (const QString &a : m_Command.args)
        args << "--" + a;
    qDebug() << "Starting" << name << "args" << args;
    qDebug() << "temp dir:" << m_TempDir;
    emit message(QString("Starting %1").arg(name));

    // The download lands without an execute bit; the file was checked against the signed manifest.
    const QString program = m_TempDir + QDir::separator() + name;
    if (QFile::exists(program))
        ProcessTools::makeExecutable(program);

    QProcess process;
    process.start(program, args, QIODevice::ReadOnly);
    qDebug() << "Starting" << name << "state" << process.state();
    if (process.state() == QProcess::NotRunning) {
        qDebug() << "Failed to start process, state =" << process.state()
                 << ", error =" << process.errorString();
        emit message(QString("Failed to start %1: %2").arg(name, process.errorString()));
        return false;
    }
    // Fails only when both checks do: a false return from waitForStarted is accepted if the
    // process is in the Running state anyway.
    if (!process.waitForStarted(m_StartWaitMs) && process.state() != QProcess::Running) {
        qDebug() << "Failed to run process, state" << process.state();
        emit message(QString("Failed to run %1").arg(name));
        return false;
    }
    // No overall limit: an installer may legitimately take long.
    while (process.state() != QProcess::NotRunning)
        process.waitForFinished(m_RunWaitStepMs);

    // A crash is mapped to -1, because QProcess gives a meaningful exit code only for a normal
    // exit.
    const int code = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
    qDebug() << "Process exit code:" << code;
    return judgeExitCode(code);
}

bool PrePostInstallFunc::judgeExitCode(int code)
{
    const QString &name = m_Command.name;
    switch (code) {
    case 0:
        emit message(QString("%1 completed sucessfully").arg(name));
        return true;
    case 1:
        emit message(QString("Failed to complete %1, exit code: %2").arg(name).arg(code));
        return false;
    case kRebootExitCode:
        emit message(QString("%1 completed sucessfully, reboot required").arg(name));
        emit reboot_with_confirmation();
        return true;
    // Every other code, including -1 for a crash, fails without a message of its own.
    default:
        return false;
    }
}

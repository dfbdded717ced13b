/*
 * Ties one install command to a PrePostInstallFunc. Each run creates a func with the command, the
 * configuration and the two waits. It connects the func's restart request to the main window when
 * there is one, and turns the func's result into done or failed.
 */
#include "install/prepostinstalltaskspecification.h"

#include "install/prepostinstallfunc.h"
#include "startup/configuration.h"

PrePostInstallTaskSpecification::PrePostInstallTaskSpecification(const InstallCommand *command,
                                                                 Configuration *config, QObject *parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight), m_StartWaitMs(PrePostInstallFunc::kStartWaitMs),
      m_RunWaitStepMs(PrePostInstallFunc::kRunWaitStepMs), p_Command(command), p_Config(config)
{
}

ASyncFunc *PrePostInstallTaskSpecification::createFunc()
{
    auto *f = new PrePostInstallFunc(p_Command, p_Config, m_StartWaitMs, m_RunWaitStepMs);
    // The window asks the user; connected by name so that this layer never includes the window.
    if (s_MainWindow)
        QObject::connect(f, SIGNAL(reboot_with_confirmation()), s_MainWindow,
                         SLOT(onRebootWithConfirmation()), Qt::QueuedConnection);
    return f;
}

void PrePostInstallTaskSpecification::runDone(bool ok)
{
    if (ok)
        taskDone();
    else
        taskFailed();
}

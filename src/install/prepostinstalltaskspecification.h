// One pre- or post-install command, run by a PrePostInstallFunc on a pool thread.
#pragma once

#include "net/downloadreplacelists.h"
#include "tasks/asynctaskspecification.h"

class Configuration;

class PrePostInstallTaskSpecification : public ASyncTaskSpecification {
    Q_OBJECT

public:
    PrePostInstallTaskSpecification(const InstallCommand *command, Configuration *config, QObject *parent,
                                    qreal weight);

    // Waits of the worker; the product's values unless a test shortens them.
    int m_StartWaitMs;
    int m_RunWaitStepMs;

protected:
    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

private:
    const InstallCommand *p_Command; // owned by the main task's lists
    Configuration *p_Config;
};

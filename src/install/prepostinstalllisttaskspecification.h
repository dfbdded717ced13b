// Runs the pre- or the post-install commands one after the other; the first failing one stops the
// rest and fails the list.
#pragma once

#include "net/downloadreplacelists.h"
#include "tasks/composedtaskspecification.h"

class Configuration;

class PrePostInstallListTaskSpecification : public ComposedTaskSpecification {
    Q_OBJECT

public:
    PrePostInstallListTaskSpecification(QList<InstallCommand> *commands, Configuration *config,
                                        QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

private:
    QList<InstallCommand> *p_Commands; // owned by the main task, read when the list starts
    Configuration *p_Config;
};

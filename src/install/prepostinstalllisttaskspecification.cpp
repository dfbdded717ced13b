/*
 * On execute, builds one PrePostInstallTaskSpecification for each command in the list and runs
 * them through the composed-task base. reset() deletes them, so the next execute builds them
 * afresh.
 */
#include "install/prepostinstalllisttaskspecification.h"

#include "install/prepostinstalltaskspecification.h"

PrePostInstallListTaskSpecification::PrePostInstallListTaskSpecification(QList<InstallCommand> *commands,
                                                                         Configuration *config,
                                                                         QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), p_Commands(commands), p_Config(config)
{
}

void PrePostInstallListTaskSpecification::execute()
{
    if (!p_Commands->isEmpty())
        emit message("Starting install condition");
    for (const InstallCommand &c : qAsConst(*p_Commands))
        addSubtask(new PrePostInstallTaskSpecification(&c, p_Config, this, 0.1));
    startSubtasks();
}

void PrePostInstallListTaskSpecification::reset()
{
    deleteSubtasks();
    TaskSpecification::reset();
}

#include "tasks/maintaskspecification.h"

#include "install/filedeletelisttaskspecification.h"
#include "install/filereplacelisttaskspecification.h"
#include "install/prepostinstalllisttaskspecification.h"
#include "install/updateselfunziptaskspecification.h"
#include "net/downloadfilelisttaskspecification.h"
#include "net/inidownloadtaskspecification.h"
#include "net/makedownloadreplacelisttaskspecification.h"
#include "startup/configuration.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(manager), m_Config(config)
{
}

void MainTaskSpecification::execute()
{
    emit message(QString("Starting update process for ") +
                 (m_Config->m_ClientUpdate == 0 ? "updater" : "client"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    const bool client = m_Config->m_ClientUpdate == 1;
    addSubtask(new IniDownloadTaskSpecification(m_Manager, m_Config, this, 0.1));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, 0.05));
    addSubtask(new DownloadFileListTaskSpecification(&m_Lists, m_Manager, m_Config, this, 0.4));
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.preInstall, m_Config, this, 0.1));
    if (client) {
        addSubtask(new FileReplaceListTaskSpecification(&m_Lists.replaces, m_Config, this, 0.4));
        addSubtask(new FileDeleteListTaskSpecification(&m_Lists.deletes, m_Config, this, 0.05));
    } else {
        addSubtask(new UpdateSelfUnzipTaskSpecification(&m_Lists.replaces, m_Config, this, 0.4));
    }
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.postInstall, m_Config, this, 0.1));
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

void MainTaskSpecification::reset()
{
    deleteSubtasks();
    m_Lists.clear();
    TaskSpecification::reset();
}

/*
 * Checks every listed deletion before removing anything, then removes the entries one per subtask.
 * Each subtask gets an equal share of the weight, is bounded by the installation root and is not
 * required to succeed, so a failed removal does not fail the list.
 */
#include "install/filedeletelisttaskspecification.h"

#include "install/filedeletetaskspecification.h"
#include "install/installpath.h"
#include "startup/configuration.h"

#include <QDebug>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<DeleteEntry> *deletes,
                                                                 Configuration *config, QObject *parent,
                                                                 qreal weight)
    : ComposedTaskSpecification(1, parent, weight), p_Deletes(deletes), p_Config(config)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message("Starting deleting files");
    // Every entry is resolved with its links first: one that leads out of the installation, or
    // names the installation itself, fails the list before anything is removed.
    const QString root = InstallPath::canonicalRoot(p_Config->m_InstallDir);
    QStringList paths;
    for (const DeleteEntry &entry : *p_Deletes) {
        QString resolved;
        // The first check is on the text only; resolveInside() then follows links, so a path
        // inside by its text but leading out through a link is refused too.
        if (!FastFileOpTaskSpecification::isRelativeInside(entry.path) ||
            !InstallPath::resolveInside(root, entry.path, &resolved)) {
            m_TaskState = TASK_RUNNING;
            emit message(QString("Refusing to delete %1 outside the installation").arg(entry.path));
            taskFailed();
            return;
        }
        paths << resolved;
    }
    // qMax keeps an empty list from dividing by zero; four entries get 0.25 each.
    const qreal share = 1.0 / qMax(1, p_Deletes->size());
    for (int i = 0; i < p_Deletes->size(); ++i) {
        auto *task =
            new FileDeleteTaskSpecification(false, paths.at(i), p_Deletes->at(i).recursive, this, share);
        // Stops a non-recursive delete from walking up through emptied parents into the
        // installation directory.
        task->setBoundary(root);
        addSubtask(task);
    }
    startSubtasks();
}

void FileDeleteListTaskSpecification::reset()
{
    // The subtasks are deleted so that the next execute() resolves the list again and builds fresh
    // ones.
    deleteSubtasks();
    ComposedTaskSpecification::reset();
}

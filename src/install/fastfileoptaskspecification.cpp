/*
 * Runs a subclass's doOp() synchronously inside execute() and turns its result into taskDone() or
 * taskFailed(). The protected helpers forward rollback entries to an optional RollbackDataList, so
 * with a null journal recording always succeeds and every entry is dropped.
 */
#include "install/fastfileoptaskspecification.h"

#include <QDir>

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, RollbackDataList *journal,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight), p_Journal(journal), path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    m_TaskState = TASK_RUNNING;
    if (doOp())
        taskDone();
    else
        taskFailed();
}

void FastFileOpTaskSpecification::addRollbackData(const RollbackData &entry)
{
    if (p_Journal)
        p_Journal->append(entry);
}

bool FastFileOpTaskSpecification::recordBefore(RollbackData &entry)
{
    // Without a journal the change may always go ahead; otherwise the journal's answer decides
    // whether the caller may make it.
    return !p_Journal || p_Journal->recordBefore(entry);
}

void FastFileOpTaskSpecification::noteNotMade(const RollbackData &entry)
{
    if (p_Journal)
        p_Journal->noteNotMade(entry);
}

bool FastFileOpTaskSpecification::isRelativeInside(const QString &relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath))
        return false;
    const QString clean = QDir::cleanPath(relativePath);
    // The check is on the text only, after cleaning: "a/../../b" becomes "../b" and "a/.." becomes
    // ".", both refused, while "a/./b" becomes "a/b" and passes.
    return clean != "." && clean != ".." && !clean.startsWith("../");
}

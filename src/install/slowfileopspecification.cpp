/*
 * Runs one destination-producing operation as an asynchronous task and ties it to the rollback
 * journal. execute writes the FILE_CREATE entry to disk before the worker starts. runDone appends
 * that entry to the in-memory journal on success, or withdraws it on failure.
 */
#include "install/slowfileopspecification.h"

#include "install/slowfileopfunc.h"

SlowFileOpSpecification::SlowFileOpSpecification(RollbackDataList *journal, const QString &source,
                                                 const QString &patch, const QString &destination,
                                                 const QString &failureFormat, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), p_Journal(journal), m_Source(source), m_Patch(patch),
      m_Destination(destination), failureMessage(failureFormat.arg(source, destination)),
      m_Entry(RollbackData::FILE_CREATE, destination)
{
}

void SlowFileOpSpecification::execute()
{
    // Cleared on each run, so a restarted task does not carry a journal number from an earlier
    // attempt.
    m_Entry.seq = -1;
    // Passes the temporary name the worker will write under, as recordBefore asks for files
    // written through one. When the entry cannot be written, the worker is never started.
    if (p_Journal && !p_Journal->recordBefore(m_Entry, SlowFileOpFunc::temporaryName(m_Destination))) {
        m_TaskState = TASK_RUNNING;
        emit message(failureMessage);
        taskFailed();
        return;
    }
    ASyncTaskSpecification::execute();
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // Only a success goes into the in-memory list that rollbackAll plays back.
    if (ok && p_Journal)
        p_Journal->append(m_Entry);
    if (!ok) {
        // The worker left the destination as it was: there is nothing to undo.
        if (p_Journal)
            p_Journal->noteNotMade(m_Entry);
        emit message(failureMessage);
    }
    ASyncTaskSpecification::runDone(ok);
}

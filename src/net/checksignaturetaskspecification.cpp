/*
 * Runs CheckSigFunc for one file as an asynchronous task. The result becomes an optional message,
 * a checkDone signal and an end of the task, which depends on m_FailOnMismatch.
 */
#include "net/checksignaturetaskspecification.h"

#include "net/checksigfunc.h"

#include <QDebug>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &fileName,
                                                                 const QString &sha512, bool failOnMismatch,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight), m_FileName(fileName), m_Sha512(sha512),
      m_FailOnMismatch(failOnMismatch)
{
    // Registered once per process so the pointer type can travel through queued signal
    // connections. The static keeps later constructions from registering it again.
    static const int s_CheckMetaType =
        qRegisterMetaType<CheckSignatureTaskSpecification *>("CheckSignatureTaskSpecification*");
    Q_UNUSED(s_CheckMetaType);
}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    // Always uses CheckSigFunc's default, built-in public key.
    return new CheckSigFunc(m_FileName, m_Sha512);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    // A result that arrives after the task has already ended elsewhere is ignored.
    if (m_TaskState != TASK_RUNNING)
        return;
    if (!ok) {
        qDebug() << "Signature check failed for" << m_FileName;
        emit message(QString("Signature check failed for %1").arg(m_FileName));
    }
    emit checkDone(ok, this);
    // A directly connected receiver may already have ended this task: end only once.
    if (m_TaskState != TASK_RUNNING)
        return;
    // With m_FailOnMismatch false, a failed check still finishes the task, so only the message and
    // checkDone carry the failure.
    if (ok || !m_FailOnMismatch)
        taskDone();
    else
        taskFailed();
}

/*
 * Base behaviour of the tasks: progress is kept as fraction times weight, and each ending call
 * sets the state before it emits, so a receiver of finished or canceled already reads the final
 * state.
 */
#include "tasks/taskspecification.h"

TaskSpecification::TaskSpecification(QObject *parent, qreal weight)
    : QObject(parent), m_CancelRequested(false), m_Weight(weight), m_Progress(0), m_TaskState(TASK_IDLE)
{
    // Task signals also travel through queued connections (worker results, engine).
    static const int s_TaskMetaType = qRegisterMetaType<TaskSpecification *>("TaskSpecification*");
    Q_UNUSED(s_TaskMetaType);
}

TaskSpecification::~TaskSpecification() = default;

void TaskSpecification::reset()
{
    m_CancelRequested = false;
    m_TaskState = TASK_IDLE;
    setProgress(0);
}

void TaskSpecification::getDownloadProgress(quint64 *done, quint64 *total, quint64 *speed, bool *downloading)
{
    *done = 0;
    *total = 0;
    *speed = 0;
    *downloading = false;
}

void TaskSpecification::cancel()
{
    m_CancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *other)
{
    // A task ignores its own cancellation and reacts only while it is running.
    if (other != this && m_TaskState == TASK_RUNNING)
        handleOtherTaskCancelled(other);
}

void TaskSpecification::setProgress(qreal fraction)
{
    // For weight 0.4 and fraction 0.5, m_Progress becomes 0.2.
    m_Progress = fraction * m_Weight;
    emit updateProgress(m_Progress);
}

void TaskSpecification::taskDone()
{
    m_TaskState = TASK_FINISHED;
    m_Progress = m_Weight;
    emit updateProgress(m_Weight);
    emit finished(this);
}

void TaskSpecification::taskFailed()
{
    m_TaskState = TASK_FAILED;
    // Failure and cancellation share the canceled signal; receivers tell them apart by
    // m_TaskState.
    emit canceled(this);
}

void TaskSpecification::taskCanceled()
{
    m_TaskState = TASK_CANCELED;
    emit canceled(this);
}

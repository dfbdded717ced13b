/*
 * Downloads every entry of the replace lists' download list into the temp directory as subtasks.
 * The configured stream count, at least 1, is passed to the base. When there is nothing to
 * download, execute finishes at once. Otherwise it creates each needed subdirectory, then one
 * DownloadFileTaskSpecification per entry with an equal share of the weight. The sum of the
 * entries' declared sizes replaces the total reported by getDownloadProgress, and reset clears
 * both the subtasks and that sum.
 */
#include "net/downloadfilelisttaskspecification.h"

#include "net/downloadfiletaskspecification.h"
#include "startup/configuration.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(DownloadReplaceLists *lists,
                                                                     QNetworkAccessManager *manager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight,
                                                                     const QList<int> &retryWaitsMs)
    : ComposedTaskSpecification(qMax(1, config->m_Streams), parent, weight), m_Downloads(&lists->downloads),
      m_Manager(manager), m_Config(config), m_TotalBytes(0), m_RetryWaits(retryWaitsMs)
{
}

void DownloadFileListTaskSpecification::execute()
{
    // An empty list finishes at once, which also avoids dividing by zero for the share below.
    if (m_Downloads->isEmpty()) {
        emit message("No downloads needed");
        taskDone();
        return;
    }
    // makeDirectories has already failed the task when it returns false.
    if (!makeDirectories())
        return;
    emit message("Downloading files");
    // With four downloads, each weighs 0.25.
    const qreal share = 1.0 / m_Downloads->size();
    for (const DownloadEntry &e : *m_Downloads) {
        addSubtask(new DownloadFileTaskSpecification(e, m_Manager, m_Config, this, share, m_RetryWaits));
        // Sizes come from the product ini: saturate rather than wrap.
        m_TotalBytes = e.size > quint64(INT64_MAX - m_TotalBytes) ? INT64_MAX : m_TotalBytes + qint64(e.size);
    }
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::makeDirectories()
{
    const QDir d(m_Config->m_TempDir);
    // "." is marked done in advance: an entry directly in the temp directory, such as file.zip,
    // has the path "." and needs no mkpath.
    QSet<QString> done{"."};
    for (const DownloadEntry &e : *m_Downloads) {
        const QString p = QFileInfo(e.name).path();
        if (done.contains(p))
            continue;
        // mkpath works relative to the temp directory and also succeeds when the path already
        // exists. The first failure fails the whole task before any download starts.
        if (d.mkpath(p)) {
            done.insert(p);
        } else {
            emit message(QString("Could not create dir %1").arg(d.canonicalPath() + "/" + p));
            taskFailed();
            return false;
        }
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64 *done, quint64 *total, quint64 *speed,
                                                            bool *downloading)
{
    ComposedTaskSpecification::getDownloadProgress(done, total, speed, downloading);
    *total = quint64(m_TotalBytes);
}

void DownloadFileListTaskSpecification::reset()
{
    deleteSubtasks();
    // Cleared so that a rerun of execute does not add the sizes to the previous sum.
    m_TotalBytes = 0;
    ComposedTaskSpecification::reset();
}

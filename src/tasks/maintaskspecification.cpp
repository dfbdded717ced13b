#include "tasks/maintaskspecification.h"

#include "install/durablejournal.h"
#include "install/filedeletelisttaskspecification.h"
#include "install/filereplacelisttaskspecification.h"
#include "install/patchfailure.h"
#include "install/prepostinstalllisttaskspecification.h"
#include "install/updateselfunziptaskspecification.h"
#include "net/downloadfilelisttaskspecification.h"
#include "net/inidownloadtaskspecification.h"
#include "net/makedownloadreplacelisttaskspecification.h"
#include "startup/configuration.h"
#include "tasks/sessionrecordfile.h"

#include <QDebug>
#include <QFile>

namespace {

// Weights of the steps that the fallback repeats, in a run without one.
const qreal kCompileWeight = 0.05;
const qreal kDownloadWeight = 0.4;
const qreal kInstallWeight = 0.4;

} // namespace

const QString MainTaskSpecification::kFailedPatchesKey = "failedpatches";

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(manager), m_Config(config)
{
}

void MainTaskSpecification::execute()
{
    emit message(QString("Starting update process for ") +
                 (m_Config->m_ClientUpdate == 0 ? "updater" : "client"));
    // A replacement that was killed half-way is undone before anything reads the installation:
    // the list compilation would otherwise take its half-replaced files for current ones.
    QString failure;
    if (!DurableJournal::recoverInstallation(m_Config->m_InstallDir, this, &failure)) {
        emit message(failure);
        m_TaskState = TASK_RUNNING;
        taskFailed();
        return;
    }
    makeSubtasksAndStart();
}

TaskSpecification *MainTaskSpecification::makeCompileStep(qreal weight)
{
    auto *compile = new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Lists, this, weight);
    compile->setSkippedPatches(m_SkippedPatches);
    return compile;
}

TaskSpecification *MainTaskSpecification::makeInstallStep(qreal weight)
{
    if (m_Config->m_ClientUpdate == 1)
        p_Install = new FileReplaceListTaskSpecification(&m_Lists.replaces, m_Config, this, weight);
    else
        p_Install = new UpdateSelfUnzipTaskSpecification(&m_Lists.replaces, m_Config, this, weight);
    return p_Install;
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    const bool client = m_Config->m_ClientUpdate == 1;
    // A continued session does not try again the patches that failed in it.
    const QStringList skipped = SessionRecordFile::list(m_Config->m_TempDir, kFailedPatchesKey);
    m_SkippedPatches = QSet<QString>(skipped.begin(), skipped.end());
    addSubtask(new IniDownloadTaskSpecification(m_Manager, m_Config, this, 0.1));
    addSubtask(makeCompileStep(kCompileWeight));
    addSubtask(new DownloadFileListTaskSpecification(&m_Lists, m_Manager, m_Config, this, kDownloadWeight));
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.preInstall, m_Config, this, 0.1));
    addSubtask(makeInstallStep(kInstallWeight));
    if (client)
        addSubtask(new FileDeleteListTaskSpecification(&m_Lists.deletes, m_Config, this, 0.05));
    addSubtask(new PrePostInstallListTaskSpecification(&m_Lists.postInstall, m_Config, this, 0.1));
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

QList<PatchFailure> MainTaskSpecification::installPatchFailures() const
{
    if (const auto *replace = qobject_cast<const FileReplaceListTaskSpecification *>(p_Install))
        return replace->patchFailures();
    if (const auto *self = qobject_cast<const UpdateSelfUnzipTaskSpecification *>(p_Install))
        return self->patchFailures();
    return QList<PatchFailure>();
}

// A failed patch is deleted from the session directory, so that no later run takes the local copy
// for a download, and remembered in the session record, so that no later run of the session
// picks it again.
void MainTaskSpecification::forgetPatches(const QList<PatchFailure> &failures)
{
    QStringList ids;
    for (const PatchFailure &f : failures) {
        const QString local = m_Config->m_TempDir + "/" + f.entry.patchName;
        qDebug() << "Failed patch" << f.id() << f.reason << "removed" << QFile::remove(local);
        m_SkippedPatches.insert(f.id());
        ids << f.id();
    }
    if (!SessionRecordFile::addToList(m_Config->m_TempDir, kFailedPatchesKey, ids))
        qDebug() << "Failed patches not remembered in the session record" << ids;
}

bool MainTaskSpecification::fallBackToFullDownloads()
{
    if (m_CancelRequested || !p_Install || p_Install->m_TaskState != TASK_FAILED)
        return false;
    const QList<PatchFailure> failures = installPatchFailures();
    if (failures.isEmpty())
        return false;
    forgetPatches(failures);
    // Once per run: a second failure ends the run as any failed installation does.
    if (p_Superseded)
        return false;
    for (const PatchFailure &f : failures)
        emit message(QString(f.reason == PatchFailure::NOT_APPLIED
                                 ? "Patch %1 could not be applied to %2, using the full file instead"
                                 : "Patch %1 did not give the expected %2, using the full file instead")
                         .arg(f.entry.patchName, f.entry.destinationPath()));

    // The steps taken again share what the failed installation step had left of its weight, so
    // the progress goes on from where it stood and the steps still add up as in a run without them.
    p_Superseded = p_Install;
    const qreal share = qMax<qreal>(0, p_Superseded->m_Weight - p_Superseded->m_Progress) /
                        (kCompileWeight + kDownloadWeight + kInstallWeight);
    const QList<TaskSpecification *> later = m_Pending;
    m_Pending.clear();
    const QList<TaskSpecification *> again = {
        makeCompileStep(kCompileWeight * share),
        new DownloadFileListTaskSpecification(&m_Lists, m_Manager, m_Config, this, kDownloadWeight * share),
        makeInstallStep(kInstallWeight * share)};
    // In m_SubTasks as in the order they run: right after the step they take over from.
    int at = m_SubTasks.indexOf(p_Superseded) + 1;
    for (TaskSpecification *t : again) {
        addSubtask(t);
        m_SubTasks.removeLast();
        m_SubTasks.insert(at++, t);
    }
    m_Pending.append(later);
    m_Aborted = false;
    m_DoneSignalled = false;
    startSubtasks();
    return true;
}

void MainTaskSpecification::subtasksDone()
{
    if (subtasksResult() == TASK_FAILED && fallBackToFullDownloads())
        return;
    ComposedTaskSpecification::subtasksDone();
}

int MainTaskSpecification::subtasksResult() const
{
    QList<TaskSpecification *> counted = m_SubTasks;
    counted.removeOne(p_Superseded);
    return subtasksResultOf(counted);
}

void MainTaskSpecification::reset()
{
    deleteSubtasks();
    p_Install = nullptr;
    p_Superseded = nullptr;
    m_Lists.clear();
    TaskSpecification::reset();
}

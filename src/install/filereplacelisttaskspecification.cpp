#include "install/filereplacelisttaskspecification.h"

#include "install/dircreatetaskspecification.h"
#include "install/durablejournal.h"
#include "install/filereplacetaskspecification.h"
#include "install/installpath.h"
#include "startup/configuration.h"

#include <QFileInfo>
#include <QSet>
#include <QStringList>

FileReplaceListTaskSpecification::FileReplaceListTaskSpecification(QList<ReplaceEntry> *replaces,
                                                                   Configuration *config, QObject *parent,
                                                                   qreal weight)
    : ComposedTaskSpecification(2, parent, weight), p_Replaces(replaces), p_Config(config)
{
}

void FileReplaceListTaskSpecification::setDurableJournal(bool durable)
{
    m_Durable = durable;
}

void FileReplaceListTaskSpecification::fail(const QString &text)
{
    m_TaskState = TASK_RUNNING;
    emit message(text);
    taskFailed();
}

void FileReplaceListTaskSpecification::execute()
{
    emit message("Starting file updates");

    // A replacement that was interrupted (the process killed) is undone before anything else.
    // (The main task has done so already at the start of the run; this keeps the list safe alone.)
    QString failure;
    if (!DurableJournal::recoverInstallation(p_Config->m_InstallDir, this, &failure)) {
        fail(failure);
        return;
    }
    const QString root = InstallPath::canonicalRoot(p_Config->m_InstallDir);

    // Every path of the list is joined to the install or session directory and resolved with its
    // links: one that leads out of them, into the journal's folder, or onto the destination of
    // another line, stops the installation before anything is changed.
    const QString journalFolder = root + "/" + DurableJournal::kFolderName;
    QStringList destinations;
    for (const ReplaceEntry &entry : *p_Replaces) {
        const QString destination = entry.destinationPath();
        QString resolved;
        if (!FastFileOpTaskSpecification::isRelativeInside(entry.name) ||
            !FastFileOpTaskSpecification::isRelativeInside(destination) ||
            (entry.hasPatch() && !FastFileOpTaskSpecification::isRelativeInside(entry.patchName)) ||
            !InstallPath::resolveInside(root, destination, &resolved) || resolved == journalFolder ||
            resolved.startsWith(journalFolder + "/")) {
            fail(QString("Refusing to install %1 outside the installation").arg(destination));
            return;
        }
        if (destinations.contains(resolved)) {
            fail(QString("Refusing to install %1 twice").arg(destination));
            return;
        }
        destinations << resolved;
    }
    if (p_Replaces->isEmpty()) {
        startSubtasks();
        return;
    }

    p_Disk = new DurableJournal(root, m_Durable);
    if (!p_Disk->open()) {
        p_Disk->discard(this);
        delete p_Disk;
        p_Disk = nullptr;
        fail(QString("Could not write the rollback journal in %1").arg(journalFolder));
        return;
    }
    m_RunJournal.p_Disk = p_Disk;

    QSet<QString> seen;
    QStringList missing;
    for (const QString &destination : qAsConst(destinations)) {
        const QString dir = QFileInfo(destination).path();
        if (seen.contains(dir))
            continue;
        seen.insert(dir);
        if (!QFileInfo::exists(dir))
            missing.append(dir);
    }
    missing.sort(Qt::CaseSensitive);
    for (const QString &dir : missing)
        addSubtask(new DirCreateTaskSpecification(dir, &m_RunJournal, this, 0.1 / missing.size()));

    const qreal share = (missing.isEmpty() ? 1.0 : 0.9) / qMax(1, p_Replaces->size());
    for (const ReplaceEntry &entry : *p_Replaces)
        addSubtask(new FileReplaceTaskSpecification(entry, &m_RunJournal, p_Config, this, share));
    startSubtasks();
}

// The journal's disk side ends with the run: dropped with the originals after a success, played
// back after a failure.
void FileReplaceListTaskSpecification::closeJournal(bool success)
{
    if (!p_Disk)
        return;
    if (success) {
        if (!p_Disk->commit())
            emit message(QString("warning: could not remove %1").arg(p_Disk->folder()));
        // The originals are gone: nothing is left that an undo could bring back.
        m_RunJournal.clear();
    } else if (!p_Disk->discard(this)) {
        emit message(QString("warning: the original files are kept in %1").arg(p_Disk->folder()));
    }
    m_RunJournal.p_Disk = nullptr;
    delete p_Disk;
    p_Disk = nullptr;
}

void FileReplaceListTaskSpecification::subtasksDone()
{
    const bool success = subtasksResult() == TASK_FINISHED;
    if (!success) {
        emit message("rolling back file updates");
        rollbackAll(m_RunJournal, this);
    }
    closeJournal(success);
    ComposedTaskSpecification::subtasksDone();
}

QList<PatchFailure> FileReplaceListTaskSpecification::patchFailures() const
{
    return PatchFailure::collect<FileReplaceTaskSpecification>(m_SubTasks);
}

void FileReplaceListTaskSpecification::reset()
{
    deleteSubtasks();
    rollbackAll(m_RunJournal, this);
    closeJournal(false);
    ComposedTaskSpecification::reset();
}

FileReplaceListTaskSpecification::~FileReplaceListTaskSpecification()
{
    // Dropped without an undo: what is on disk stays for the next run to recover.
    delete p_Disk;
}

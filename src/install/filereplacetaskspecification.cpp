/*
 * Installs one replace-list entry by building sub-tasks and running them through the composed-task
 * base. An optional rename first moves the installed file aside. Then comes either a plain copy of
 * the download, or a producer (patch, lzma2 unpack or gzip unpack) followed by a digest check
 * against the entry's targetSha512. Every sub-task records its steps in the per-file journal
 * m_FileJournal. When all finish, that journal is appended to the run's journal and the file may
 * be made executable; otherwise it is rolled back at once. The destination is resolved inside the
 * installation before any sub-task is built.
 */
#include "install/filereplacetaskspecification.h"

#include "install/durablejournal.h"
#include "install/filecopytaskspecification.h"
#include "install/filerenametaskspecification.h"
#include "install/filetaskspecification_patch.h"
#include "install/fileunpacktaskspecification_lzma2.h"
#include "install/fileunpacktaskspecification_zip.h"
#include "install/installpath.h"
#include "net/checksignaturetaskspecification.h"
#include "startup/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileReplaceTaskSpecification::FileReplaceTaskSpecification(const ReplaceEntry &entry,
                                                           RollbackDataList *runJournal,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Entry(entry), p_RunJournal(runJournal), p_Config(config)
{
}

void FileReplaceTaskSpecification::execute()
{
    emit message(QString("add/replace %1").arg(m_Entry.name));
    makeSubtasksAndStart();
}

void FileReplaceTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = p_Config->m_TempDir;
    const QString relative = m_Entry.destinationPath();
    const QString source = tempDir + "/" + m_Entry.name;
    // Written where the path really leads, its links resolved; never outside the installation.
    if (!InstallPath::resolveInside(p_Config->m_InstallDir, relative, &m_Destination)) {
        // Nothing has been built or written yet when this path fails, so the file's journal stays
        // empty and there is nothing to undo.
        m_TaskState = TASK_RUNNING;
        emit message(QString("Refusing to install %1 outside the installation").arg(relative));
        taskFailed();
        return;
    }
    const QString destination = m_Destination;
    // The per-file journal shares the run's on-disk journal when there is one, so its entries are
    // recorded durably and asideNameFor() can name the moved file; without a run journal,
    // recordBefore() succeeds without writing anything.
    m_FileJournal.p_Disk = p_RunJournal ? p_RunJournal->p_Disk : nullptr;
    // The patch reads a copy of the installed file kept under the temp dir: relative "bin/lib.so"
    // gives "<temp>/bin/lib.so_old". The copy is taken before the original is renamed aside below.
    const QString old = tempDir + "/" + relative + "_old";
    qDebug() << "FileReplaceTaskSpecification: spec:" << m_Entry.name << " src:" << source
             << " dstFile:" << destination << " hasPatch:" << m_Entry.hasPatch()
             << " patchFile:" << m_Entry.patchName;

    if (m_Entry.hasPatch()) {
        qDebug() << "HAS PATCH" << m_Entry.patchName;
        // A stale copy from an earlier attempt is removed first, because QFile::copy does not
        // overwrite an existing file.
        qDebug() << "Remove" << old << QFile::remove(old);
        const QString oldDir = QFileInfo(old).absolutePath();
        const bool oldDirExists = QFileInfo::exists(oldDir);
        qDebug() << "tempOldAbsPath" << oldDir << oldDirExists;
        if (!oldDirExists)
            qDebug() << "Created" << oldDir << QDir().mkpath(oldDir);
        // A missing installed file is not stopped here: the patch then fails on its own.
        qDebug() << "Copy" << destination << "->" << old << QFile::copy(destination, old);
    }

    // The installed file is moved aside, journaled, rather than overwritten: a rollback then
    // brings it back as it was (bytes, mode, link), and the copy, which refuses an existing
    // destination, can replace an out-of-date file. It stays on the installation's own file
    // system, in the journal's folder (or hidden beside itself when the task runs alone), so the
    // move is a rename.
    const QFileInfo installed(destination);
    // A symbolic link counts even when it dangles, since exists() follows the link and would be
    // false; a directory is never moved aside.
    if (installed.isSymLink() || (installed.exists() && !installed.isDir())) {
        const QString aside = m_FileJournal.p_Disk
                                  ? m_FileJournal.p_Disk->asideNameFor(destination)
                                  : installed.path() + "/." + installed.fileName() + ".tl3old";
        // Weight 0.0: the move adds nothing to this task's progress.
        addSubtask(new FileRenameTaskSpecification(destination, aside, &m_FileJournal, this, 0.0));
    }

    // With no target, the download is copied as it stands and no digest check follows. With a
    // target, the producer gets 0.8 of the weight and the check 0.2.
    if (!m_Entry.hasTarget()) {
        addSubtask(new FileCopyTaskSpecification(&m_FileJournal, source, destination, this, 1.0));
    } else {
        if (m_Entry.hasPatch()) {
            emit message(QString("Patching %1").arg(relative));
            p_Producer = new FileTaskSpecification_patch(
                &m_FileJournal, old, tempDir + "/" + m_Entry.patchName, destination, this, 0.8);
        } else if (QFileInfo(source).suffix() == "_lzma2_") {
            p_Producer =
                new FileUnpackTaskSpecification_lzma2(&m_FileJournal, source, destination, this, 0.8);
        } else {
            p_Producer = new FileUnpackTaskSpecification_zip(&m_FileJournal, source, destination, this, 0.8);
        }
        addSubtask(p_Producer);
        // The check comes after the producer in sub-task order and reads the written destination;
        // both pointers are kept for patchFailure().
        p_Check = new CheckSignatureTaskSpecification(destination, m_Entry.targetSha512, true, this, 0.2);
        addSubtask(p_Check);
    }
    startSubtasks();
}

void FileReplaceTaskSpecification::subtasksDone()
{
    // On success the file's entries are added to the run journal, so a later failure of the whole
    // run can still undo them; on failure they are undone here, newest first.
    if (subtasksResult() == TASK_FINISHED) {
        if (p_RunJournal)
            p_RunJournal->append(m_FileJournal);
        makeSingleFileExecutable(m_Destination);
    } else {
        rollbackAll(m_FileJournal, this);
    }
    ComposedTaskSpecification::subtasksDone();
}

bool FileReplaceTaskSpecification::patchFailure(PatchFailure *out) const
{
    // Meaningful only after the sub-tasks ran: it reads the states of the producer and check made
    // here, both null for a copy-only entry.
    return PatchFailure::find(m_Entry, p_Producer, p_Check, out);
}

void FileReplaceTaskSpecification::reset()
{
    deleteSubtasks();
    // Cleared so that patchFailure() never reaches the deleted sub-tasks.
    p_Producer = nullptr;
    p_Check = nullptr;
    // Undoes the steps still listed in the file's journal, newest first, before the base class
    // resets the task's state.
    rollbackAll(m_FileJournal, this);
    ComposedTaskSpecification::reset();
}

void FileReplaceTaskSpecification::makeSingleFileExecutable(const QString &path)
{
    static const QStringList names = {
        "tl3client_linux_x86", "tl3client_linux_amd64", "tl3client_runscript.sh", "update",
        "error_report",        "package_inst",          "QtWebEngineProcess"};
    static const QStringList suffixes = {"so", "so.0", "so.1", "so.4", "so.5"};
    const QFileInfo info(path);
    qDebug() << "Executable check" << path << info.fileName() << info.completeSuffix();
    // The file is made executable when its name is a listed program or its complete suffix, the
    // text after the first dot, is a listed one. "libfoo.so.5" gives "so.5" and matches;
    // "libfoo.so.5.15" gives "so.5.15" and does not.
    if (!names.contains(info.fileName()) && !suffixes.contains(info.completeSuffix()))
        return;
    // 0755: only the owner may change code that the player runs.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    qDebug() << "Set executable flag on" << path;
}

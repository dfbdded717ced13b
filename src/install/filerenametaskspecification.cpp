/*
 * Moves a file to its new name, writing the rename to the journal's disk side first and adding it
 * to the in-memory list only after it succeeded, so that a rollback can move it back.
 */
#include "install/filerenametaskspecification.h"

#include "install/durablejournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &oldName, const QString &newName,
                                                         RollbackDataList *journal, QObject *parent,
                                                         qreal weight)
    : FastFileOpTaskSpecification(newName, journal, parent, weight), m_OldName(oldName)
{
}

bool FileRenameTaskSpecification::doOp()
{
    const QString dir = QFileInfo(path).path();
    // mkdir makes one level only: when the parent is missing too, the rename below fails.
    if (!QFileInfo::exists(dir))
        QDir().mkdir(dir);
    RollbackData entry(RollbackData::FILE_RENAME, m_OldName, path);
    // QFile::rename refuses an existing destination, so nothing is ever overwritten here. A link
    // is renamed as a link.
    if (!recordBefore(entry) || !QFile::rename(m_OldName, path)) {
        // Covers both failures, so that a recovery does not undo a rename that never happened.
        noteNotMade(entry);
        emit message(QString("Could not rename '%1' to '%2'").arg(m_OldName, path));
        return false;
    }
    // Tests can kill the process here, after the rename but before it is in the in-memory list.
    DurableJournal::crashPoint("renamed");
    addRollbackData(entry);
    return true;
}

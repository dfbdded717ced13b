#include "install/rollback.h"

#include "install/durablejournal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

#include <cstdio>

RollbackData::RollbackData(int op, const QString &from, const QString &to)
    : op(op), path(to), originalPath(from)
{
    Q_ASSERT(op == FILE_RENAME);
}

RollbackData::RollbackData(int op, const QString &path) : op(op), path(path)
{
    Q_ASSERT(op != FILE_RENAME);
}

bool RollbackData::rollback(QObject *target) const
{
    switch (op) {
    case FILE_CREATE:
        if (!QFile::remove(path)) {
            message(target, QString("warning: rollback create file %1 failed").arg(path));
            return false;
        }
        return true;
    case DIR_CREATE: {
        const QFileInfo info(path);
        // rmdir only removes an empty directory: anything that arrived since is left alone.
        if (!QDir(info.path()).rmdir(info.fileName())) {
            message(target, QString("warning: rollback create dir %1 failed").arg(path));
            return false;
        }
        return true;
    }
    case FILE_RENAME:
        // The original overwrites whatever stands at its name now: that was written by the
        // update, and the journal may not know it (a write cut short).
        if ((QFileInfo(originalPath).isDir() && !QFileInfo(originalPath).isSymLink()) ||
            std::rename(QFile::encodeName(path).constData(), QFile::encodeName(originalPath).constData()) !=
                0) {
            message(target, QString("warning: rollback rename %1 to %2 failed").arg(originalPath, path));
            return false;
        }
        return true;
    default:
        qFatal("Should not reach here");
    }
    return false;
}

void RollbackData::message(QObject *target, const QString &text)
{
    if (!target)
        return;
    if (!QMetaObject::invokeMethod(target, "message", Q_ARG(QString, text)))
        qDebug() << "Warning: message signal was not found in RollbackData::message";
}

bool RollbackDataList::recordBefore(RollbackData &entry, const QString &temporary)
{
    return !p_Disk || p_Disk->record(entry, temporary);
}

void RollbackDataList::noteNotMade(const RollbackData &entry)
{
    if (p_Disk)
        p_Disk->markUndone(entry.seq);
}

bool rollbackAll(RollbackDataList &journal, QObject *target)
{
    bool allUndone = true;
    while (!journal.isEmpty()) {
        const RollbackData entry = journal.takeLast();
        // A copy of an entry may sit in two journals (a file's and the run's): undone once only.
        if (journal.p_Disk && journal.p_Disk->isUndone(entry.seq))
            continue;
        if (!entry.rollback(target))
            allUndone = false;
        journal.noteNotMade(entry);
    }
    return allUndone;
}

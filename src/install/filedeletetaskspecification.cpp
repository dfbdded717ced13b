#include "install/filedeletetaskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileDeleteTaskSpecification::FileDeleteTaskSpecification(bool mustSucceed, const QString &path,
                                                         bool recursive, QObject *parent, qreal weight)
    : FastFileOpTaskSpecification(path, nullptr, parent, weight), mustSucceed(mustSucceed),
      recursive(recursive)
{
}

void FileDeleteTaskSpecification::setBoundary(const QString &root)
{
    m_Boundary = QDir::cleanPath(root);
}

bool FileDeleteTaskSpecification::removeUpTo(const QString &boundary) const
{
    QString dir = QDir::cleanPath(path);
    if (!dir.startsWith(boundary + "/") || !QDir(QFileInfo(dir).path()).rmdir(QFileInfo(dir).fileName()))
        return false;
    for (dir = QFileInfo(dir).path(); dir.startsWith(boundary + "/"); dir = QFileInfo(dir).path()) {
        if (!QDir(QFileInfo(dir).path()).rmdir(QFileInfo(dir).fileName()))
            break;
    }
    return true;
}

bool FileDeleteTaskSpecification::doOp()
{
    const QFileInfo info(path);
    bool ok;
    // A symbolic link is removed as a link: following it could empty a directory elsewhere.
    if (!info.isDir() || info.isSymLink()) {
        ok = QFile::remove(path);
        qDebug() << "Deleted file" << path << ok;
        if (ok)
            emit message(QString("Deleted file '%1'").arg(path));
    } else if (recursive) {
        ok = QDir(path).removeRecursively();
        qDebug() << "Recursively deleted directory" << path << ok;
        if (ok)
            emit message(QString("Recursively deleted directory '%1'").arg(path));
    } else {
        // Removes the directory and then every parent it leaves empty, up to the first that
        // cannot be removed, and never the boundary or anything above it.
        ok = m_Boundary.isEmpty() ? QDir().rmpath(path) : removeUpTo(m_Boundary);
        qDebug() << "Deleted directory" << path << ok;
        if (ok)
            emit message(QString("Deleted directory '%1'").arg(path));
    }
    if (!ok && mustSucceed) {
        emit message(QString("Could not delete '%1'").arg(path));
        return false;
    }
    return true;
}

// Deletes a file, a directory tree, or an empty directory with the parents it leaves empty.
// Deletions are never journaled.
#pragma once

#include "install/fastfileoptaskspecification.h"

class FileDeleteTaskSpecification : public FastFileOpTaskSpecification {
    Q_OBJECT
public:
    FileDeleteTaskSpecification(bool mustSucceed, const QString &path, bool recursive, QObject *parent,
                                qreal weight);

    // Directories at or above `root` are never removed (the installation directory).
    void setBoundary(const QString &root);

protected:
    bool doOp() override;

private:
    bool removeUpTo(const QString &boundary) const;

    QString m_Boundary;
    bool mustSucceed;
    bool recursive;
};

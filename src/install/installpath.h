// Where a path from the product ini really leads: relative paths are joined to a root (the
// installation) and resolved with their symbolic links, so that a link inside the installation
// cannot carry a write or a removal outside it.
#pragma once

#include <QString>

class InstallPath {
public:
    // Resolves `relative` inside `root` and stores the absolute result in `resolved`. Every
    // directory on the way is resolved with its links (realpath); the last component is followed
    // too when `followLast` is set, and otherwise kept as it stands, so that a link there is
    // replaced or removed itself rather than what it points to. Components that do not exist yet
    // are taken as they are. Returns false when `relative` is empty, absolute, holds "..", or
    // when the result is not strictly below the resolved root.
    static bool resolveInside(const QString &root, const QString &relative, QString *resolved,
                              bool followLast = false);

    // The root with its links resolved; empty when it does not exist.
    static QString canonicalRoot(const QString &root);

    // `path` relative to `root` when it lies strictly below it, else an empty string.
    static QString relativeTo(const QString &root, const QString &path);
};

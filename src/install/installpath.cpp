/*
 * Resolves install paths against a root with realpath, so symbolic links are followed before the
 * result is checked to lie strictly below the resolved root. Components that do not exist yet are
 * appended as text.
 */
#include "install/installpath.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <climits>
#include <cstdlib>

namespace {

QString realPath(const QString &path)
{
    // realpath fails for a path that does not exist, which callers receive as an empty string.
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return QString();
    return QFile::decodeName(buffer);
}

bool isStrictlyBelow(const QString &root, const QString &path)
{
    // The slash keeps a sibling such as "/opt/game2" from counting as below "/opt/game"; the size
    // test rejects "/opt/game/" with nothing after it.
    return path.startsWith(root + "/") && path.size() > root.size() + 1;
}

} // namespace

QString InstallPath::canonicalRoot(const QString &root)
{
    return realPath(root);
}

QString InstallPath::relativeTo(const QString &root, const QString &path)
{
    return isStrictlyBelow(root, path) ? path.mid(root.size() + 1) : QString();
}

bool InstallPath::resolveInside(const QString &root, const QString &relative, QString *resolved,
                                bool followLast)
{
    if (relative.isEmpty() || QDir::isAbsolutePath(relative))
        return false;
    QStringList parts;
    for (const QString &part : relative.split('/')) {
        // ".." would be read against the links already followed, not the text: never accepted.
        if (part == "..")
            return false;
        if (!part.isEmpty() && part != ".")
            parts << part;
    }
    const QString base = realPath(root);
    if (parts.isEmpty() || base.isEmpty())
        return false;

    // The deepest existing directory on the way is resolved as a whole; what lies below it does
    // not exist yet, so it holds no link.
    const QString last = parts.takeLast();
    QString existing = base;
    int missingFrom = parts.size();
    // Longest prefix first: for "a/b/c/file" with only "a" existing, "a/b/c" and "a/b" fail, "a"
    // resolves, and missingFrom ends at 1, so "b/c/file" is appended as text.
    for (int i = parts.size(); i > 0; --i) {
        const QString candidate = realPath(base + "/" + QStringList(parts.mid(0, i)).join('/'));
        if (!candidate.isEmpty()) {
            existing = candidate;
            missingFrom = i;
            break;
        }
        missingFrom = i - 1;
    }
    QString path = existing;
    for (int i = missingFrom; i < parts.size(); ++i)
        path += "/" + parts.at(i);
    path += "/" + last;
    // The last component is followed only when every directory on the way exists.
    if (followLast && missingFrom == parts.size()) {
        const QString target = realPath(path);
        if (!target.isEmpty())
            path = target;
    }
    if (!isStrictlyBelow(base, path))
        return false;
    *resolved = path;
    return true;
}

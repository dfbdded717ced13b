// The file that holds the session record (update.ini next to the running program, group
// "current"), for the keys that the run itself keeps in the record besides the session's own.
#pragma once

#include <QString>
#include <QStringList>

class SessionRecordFile {
public:
    static const QString kGroup;

    // update.ini next to the running program.
    static QString path();
    // Whether the record names `sessionDir` as its session directory.
    static bool namesSession(const QString &sessionDir);
    // The list under `key` in the record of `sessionDir`; empty when the record is another's.
    static QStringList list(const QString &sessionDir, const QString &key);
    // Adds the items missing from the list under `key` in the record of `sessionDir`, keeping every
    // other key and group. False when the record is another's or could not be written.
    static bool addToList(const QString &sessionDir, const QString &key, const QStringList &items);
};

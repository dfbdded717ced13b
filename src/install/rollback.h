// Journal of the file changes made while installing, so that a failed or cancelled replacement
// can be undone newest-first. It lives in memory; when a DurableJournal is attached, every entry
// is also written to disk before its change is made, so that a crash can be undone as well.
#pragma once

#include <QList>
#include <QString>

class DurableJournal;
class QObject;

class RollbackData {
public:
    enum Operation { FILE_RENAME = 0, FILE_CREATE = 1, DIR_CREATE = 2 };

    // A rename from `from` to `to` (FILE_RENAME only).
    RollbackData(int op, const QString &from, const QString &to);
    // A file written or a directory created (FILE_CREATE or DIR_CREATE).
    RollbackData(int op, const QString &path);

    // Undoes this one change. On failure sends one warning to `target` and returns false.
    bool rollback(QObject *target) const;

    // Invokes the member `message(QString)` of `target` by name; nothing when target is null.
    static void message(QObject *target, const QString &text);

    int op;
    QString path;         // the file or directory now present (for a rename: its new name)
    QString originalPath; // for a rename: the name before it; empty otherwise
    int seq = -1;         // its number in the durable journal, -1 when not written there
};

class RollbackDataList : public QList<RollbackData> {
public:
    // Before a change: writes its entry to the durable journal, if one is attached (for a file
    // written through a temporary name, give that name). False when it could not be written; the
    // change must then not be made.
    bool recordBefore(RollbackData &entry, const QString &temporary = QString());
    // A recorded change that did not take effect after all.
    void noteNotMade(const RollbackData &entry);

    DurableJournal *p_Disk = nullptr; // not owned
};

// Undoes every entry of `journal`, newest first, and leaves it empty. Failures do not stop the
// playback; the result is true only if every undo succeeded.
bool rollbackAll(RollbackDataList &journal, QObject *target);

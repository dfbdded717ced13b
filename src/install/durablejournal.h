// The on-disk side of the replacement's rollback journal, kept in a hidden folder inside the
// installation together with the originals moved aside. Each entry is made durable before the
// change it describes, so that a run killed in the middle of the replacement can be undone
// exactly by the next run, which recovers the folder before it changes anything.
#pragma once

#include "install/rollback.h"

#include <QSet>
#include <QString>
#include <QStringList>

class QObject;

class DurableJournal {
public:
    // Name of the folder inside the installation directory.
    static const char *const kFolderName;
    static const int kLongestAsideName = 200;

    // `installRoot` must be resolved (InstallPath::canonicalRoot). When `durable` is false the
    // folder still holds the originals, but no entry is written: nothing survives a crash.
    DurableJournal(const QString &installRoot, bool durable = true);
    ~DurableJournal();
    DurableJournal(const DurableJournal &) = delete;
    DurableJournal &operator=(const DurableJournal &) = delete;

    // Creates the folder and the journal file. False when either cannot be written.
    bool open();
    QString folder() const { return m_Folder; }
    // The name in the folder for the original of `original` moved aside.
    QString asideNameFor(const QString &original);

    // Writes `entry` (with `temporary`, the name its output is first written under, for a
    // FILE_CREATE) and waits until it is on disk; stores its number in entry.seq. False when the
    // entry could not be written: the change must then not be made.
    bool record(RollbackData &entry, const QString &temporary = QString());
    // Notes that the entry numbered `seq` was undone (or never took effect), so that a recovery
    // does not undo it a second time after the installation changed again.
    void markUndone(int seq);
    bool isUndone(int seq) const { return m_Undone.contains(seq); }

    // After a successful replacement: the originals are dropped and the folder removed.
    bool commit();
    // After a rollback in memory: whatever was not undone yet is undone from the journal, then
    // the folder is removed, unless an original in it could not be put back.
    bool discard(QObject *target);

    // Brings back the installation after an interrupted replacement: undoes every entry of a
    // journal found in the folder, newest first, or completes a replacement that was already
    // committed; removes the folder. True when there was nothing to do or all of it was done;
    // false keeps the folder (an original could not be put back).
    static bool recover(const QString &installRoot, QObject *target);
    // recover() for an installation directory as configured: resolves it first. On failure
    // `failure` receives the text for the user (where the originals are kept).
    static bool recoverInstallation(const QString &installDir, QObject *target, QString *failure);

    // Named points of the replacement where tests hold the process to kill it. Null in the
    // program.
    static void (*s_CrashPointHook)(const char *point);
    static void crashPoint(const char *point)
    {
        if (s_CrashPointHook)
            s_CrashPointHook(point);
    }

private:
    struct Line {
        char op; // 'D', 'M', 'C' (file written through a temporary), 'U' (undone), 'K' (committed)
        int seq;
        QString path;
        QString other; // M: the aside name; C: the temporary
    };

    bool writeLine(const QByteArray &line, bool sync = true);
    QByteArray relative(const QString &path) const;
    // The entries of a journal file; `end` receives the offset after the last whole one.
    static QList<Line> readLines(const QByteArray &content, const QString &root, qint64 *end);
    static bool undo(const QString &root, const Line &line, QObject *target);
    static bool restoreLeftovers(const QString &root, QObject *target);
    static bool playBack(const QString &root, const QList<Line> &lines, QObject *target,
                         DurableJournal *marks);
    static bool removeFolder(const QString &folder, bool dropOriginals);
    // recover(), also used by discard(): `interrupted` tells the user about it.
    static bool restore(const QString &installRoot, QObject *target, bool interrupted);

    QString m_Root;
    QString m_Folder;
    bool m_Durable;
    int m_Fd = -1;
    qint64 m_Offset = 0;
    qint64 m_Allocated = 0;
    int m_NextSeq = 0;
    int m_NextAside = 0;
    QSet<int> m_Undone;
    QStringList m_Asides;
    QSet<QString> m_WrittenDirs;
    QSet<QString> m_MovedAside; // installed paths whose original is in the folder
};

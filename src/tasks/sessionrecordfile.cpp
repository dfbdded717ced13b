/*
 * Reads and extends string lists kept under group "current" of the session record, but only while
 * the record's "dir" entry resolves to the same directory as the caller's session directory. Each
 * call opens the file anew through QSettings, so nothing is cached between calls.
 */
#include "tasks/sessionrecordfile.h"

#include "startup/configuration.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

const QString SessionRecordFile::kGroup = "current";

QString SessionRecordFile::path()
{
    return QDir(Configuration::updaterDir()).absoluteFilePath("update.ini");
}

bool SessionRecordFile::namesSession(const QString &sessionDir)
{
    QSettings ini(path(), QSettings::IniFormat);
    const QString dir = ini.value(kGroup + "/dir").toString();
    // Both exist while a run of the session goes on; links and "." are compared resolved.
    const QString recorded = QFileInfo(dir).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a recorded directory that is
    // gone never matches, nor does an empty entry.
    return !dir.isEmpty() && !recorded.isEmpty() && recorded == QFileInfo(sessionDir).canonicalFilePath();
}

QStringList SessionRecordFile::list(const QString &sessionDir, const QString &key)
{
    if (!namesSession(sessionDir))
        return QStringList();
    QSettings ini(path(), QSettings::IniFormat);
    return ini.value(kGroup + "/" + key).toStringList();
}

bool SessionRecordFile::addToList(const QString &sessionDir, const QString &key, const QStringList &items)
{
    if (!namesSession(sessionDir)) {
        qDebug() << "SessionRecordFile: the record is not that of" << sessionDir << ", not adding" << key
                 << items;
        return false;
    }
    QSettings ini(path(), QSettings::IniFormat);
    // Items already in the list are skipped and the order is kept: [a, b] plus [b, c] gives [a, b,
    // c].
    QStringList values = ini.value(kGroup + "/" + key).toStringList();
    for (const QString &item : items)
        if (!values.contains(item))
            values << item;
    ini.setValue(kGroup + "/" + key, values);
    // The status is read only after sync, so a failed write of the file shows up in the result.
    ini.sync();
    qDebug() << "SessionRecordFile: added" << key << items << ini.status();
    return ini.status() == QSettings::NoError;
}

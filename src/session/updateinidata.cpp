/*
 * Reads and writes the session record in the update.ini at SessionRecordFile::path(), inside group
 * SessionRecordFile::kGroup. get() checks all four keys before storing any of them, and modify()
 * overwrites them in place. modifyTempIni() chains the two: it reads the current record through
 * get() and writes a copy into another directory's update.ini, with the type replaced by the
 * client product name.
 */
#include "session/updateinidata.h"

#include "startup/configuration.h"
#include "tasks/sessionrecordfile.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>

QString UpdateIniData::localIniPath()
{
    return SessionRecordFile::path();
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *tl3dir)
{
    const QString path = localIniPath();
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(SessionRecordFile::kGroup);
    bool versionOk = false;
    const int v = ini.value("version").toInt(&versionOk);
    const QString d = ini.value("dir").toString();
    const QString t3 = ini.value("tl3dir").toString();
    const QString t = ini.value("type").toString();
    ini.endGroup();
    qDebug() << "get" << path << v << d << t3 << t;
    // An unparsable version, an empty type or dir, or a dir that no longer exists makes the whole
    // record invalid, and every output is then left untouched.
    if (!versionOk || t.isEmpty() || d.isEmpty() || !QFileInfo::exists(d))
        return false;
    if (version)
        *version = v;
    if (dir)
        *dir = d;
    if (tl3dir)
        *tl3dir = t3;
    if (type)
        *type = t;
    return true;
}

void UpdateIniData::modify(int version, const QString &dir, const QString &tl3dir, const QString &type)
{
    const QString path = localIniPath();
    qDebug() << "modify" << path << version << dir << tl3dir << type;
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(SessionRecordFile::kGroup);
    ini.setValue("version", version);
    ini.setValue("dir", dir);
    ini.setValue("tl3dir", tl3dir);
    ini.setValue("type", type);
    ini.endGroup();
}

void UpdateIniData::modifyTempIni(const QString &dir)
{
    const QString path = dir + "/" + "update.ini";
    qDebug() << "modifyTempIni" << path;
    int version = 0;
    QString recordDir;
    QString tl3dir;
    // Nothing is written to the copy when the record is invalid, so the copy never holds a partial
    // record.
    if (!get(&version, nullptr, &recordDir, &tl3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return;
    }
    QSettings ini(path, QSettings::IniFormat);
    ini.beginGroup(SessionRecordFile::kGroup);
    ini.setValue("version", version);
    ini.setValue("dir", recordDir);
    ini.setValue("tl3dir", tl3dir);
    ini.setValue("type", Configuration::productName(true));
    ini.endGroup();
}

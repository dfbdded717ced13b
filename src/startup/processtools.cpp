/*
 * Follow-on programs are launched detached from the updater, each with its own directory as
 * working directory. The permissions a freshly written program needs are set here before it is
 * launched. Neither launch reports back to its caller.
 */
#include "startup/processtools.h"

#include "startup/configuration.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

void ProcessTools::startTl3Client(const QString &dir)
{
    qDebug() << "startTl3Client";
    const QString path = dir + "/" + Configuration::runScriptName();
    qDebug() << "starting " << path;
    // The result of startDetached is dropped, so a script that cannot start leaves only the log
    // lines above.
    QProcess::startDetached(path, QStringList(), dir);
}

void ProcessTools::startClientUpdater(const QString &dir, const QStringList &arguments)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    const QString path = dir + "/update";
    qDebug() << "startNewUpdater_linux" << path;
    if (!QFile::exists(path)) {
        qDebug() << "Failed to find" << path;
        return;
    }
    qDebug() << "starting" << path;
    QProcess::startDetached(path, arguments, dir);
}

bool ProcessTools::makeExecutable(const QString &path)
{
    // False when the permissions could not be set, for example when the file does not exist.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                           QFileDevice::WriteUser | QFileDevice::ExeUser |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                           QFileDevice::ReadOther | QFileDevice::ExeOther);
}

/*
 * Fetches and verifies the product ini for the configured client update kind in the session
 * directory. execute builds the subtasks from which files are already there: the packed ini is
 * downloaded and unpacked only when the ini is absent, and the signature is downloaded only when
 * it is absent. The signature check is always added, so reused files are verified too. A failed
 * check removes the ini, packed and signature files and fails this task.
 */
#include "net/inidownloadtaskspecification.h"

#include "install/fileunpacktaskspecification_lzma2.h"
#include "net/checksignaturetaskspecification.h"
#include "net/downloadtaskspecification.h"
#include "net/makedownloadreplacelisttaskspecification.h"
#include "startup/configuration.h"

#include <QDebug>
#include <QFile>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight), m_Manager(manager), m_Config(config)
{
}

QString IniDownloadTaskSpecification::productIniName(int clientUpdate)
{
    return MakeDownloadReplaceListFunc::productIniName(clientUpdate);
}

void IniDownloadTaskSpecification::execute()
{
    emit message("Download / check product ini");
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString dir = m_Config->m_TempDir + "/";
    const int kind = m_Config->m_ClientUpdate;
    const QString ini = productIniName(kind);
    const QString packed = packedName(kind);
    const QString sig = signatureName(kind);
    qDebug() << "makeSubtasksAndStart" << ini << packed;

    // Files left by an unfinished session are reused; the signature is checked every time.
    qreal checkWeight = 1.0;
    if (!QFile::exists(dir + ini)) {
        qDebug() << "Requesting" << packed;
        // An expected size of -1 means no size is known, so the download is capped by
        // DownloadTaskSpecification's unknown-size limit.
        addSubtask(new DownloadTaskSpecification(m_Manager, packed, m_Config->m_Version, dir + packed, -1,
                                                 this, 0.3333));
        addSubtask(new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + ini, this, 1.0));
        checkWeight = 0.6667;
    }
    if (!QFile::exists(dir + sig)) {
        qDebug() << "Requesting" << sig;
        addSubtask(
            new DownloadTaskSpecification(m_Manager, sig, m_Config->m_Version, dir + sig, -1, this, 0.3333));
        checkWeight -= 0.3333;
    }
    auto *check = new CheckSignatureTaskSpecification(dir + ini, QString(), true, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubtask(check);
    m_TaskState = TASK_RUNNING;
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    // A passing check needs no action here.
    if (pass)
        return;
    qDebug() << "Failed to verify product ini, aborting";
    removeUnverifiedFiles();
    emit message("Could not verify the product ini file. Aborting");
    taskFailed();
}

// A product ini that does not verify (cut off, damaged on disk, tampered with) would otherwise be
// reused by every later run of this session and fail it at once: the next run fetches them afresh.
void IniDownloadTaskSpecification::removeUnverifiedFiles()
{
    const QString dir = m_Config->m_TempDir + "/";
    const int kind = m_Config->m_ClientUpdate;
    // A file that does not exist just makes QFile::remove return false, which is only logged.
    for (const QString &name : {productIniName(kind), packedName(kind), signatureName(kind)})
        qDebug() << "Remove" << dir + name << QFile::remove(dir + name);
}

void IniDownloadTaskSpecification::reset()
{
    // Deleting the subtasks lets the next execute rebuild them from whichever files exist at that
    // point.
    deleteSubtasks();
    TaskSpecification::reset();
}

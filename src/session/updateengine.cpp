/*
 * Drives an update session from configuration to clean-up, and fetches the banner on the side. The
 * constructor reads the updater settings and sets the proxy. initialize() resumes the recorded
 * session directory of the same version only when it is a private directory of this user in the
 * temporary directory, and cleans up or forgets any other record. It then writes the new record,
 * moving PRE_INIT to POST_INIT. startUpdate() builds the main task and polls its download progress
 * on a timer until finishing or cancelling ends it. The banner comes from cached files or from a
 * Banner query followed by a size-capped HTTP download.
 */
#include "session/updateengine.h"

#include "install/updateselfunziptaskspecification.h"
#include "net/crypt.h"
#include "session/banner.h"
#include "session/updateinidata.h"
#include "startup/configuration.h"
#include "startup/privatefile.h"
#include "tasks/maintaskspecification.h"
#include "tasks/taskspecification.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Names looked for with an "_old_" prefix by removeOldFiles, e.g. "_old_update".
const char *const kOldFiles[] = {
    "update",         "libQtCore.so.4",  "libQtGui.so.4",  "libQtNetwork.so.4",
    "libQtSql.so.4",  "libQt5Core.so.5", "libQt5Gui.so.5", "libQt5Network.so.5",
    "libQt5Sql.so.5", "libqgif.so",      "libqjpeg.so",    "libqtaccessiblewidgets.so",
    "libsqlite.so",
};

// Unprefixed names removed by removeQt4Files.
const char *const kQt4Files[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};

// The click URL is short; anything bigger is not ours.
const qint64 kMaxBannerUrlFileSize = 64 * 1024;

// Relative paths are resolved against the current directory and "." and ".." segments folded, so
// different spellings of one directory compare equal.
QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent), m_BannerHost(Banner::defaultHost()), m_BannerPort(Banner::kServerPort),
      m_BannerTimeoutMs(Banner::kReplyTimeoutMs), m_State(PRE_INIT), p_Config(config), p_MainTask(nullptr),
      p_Timer(new QTimer(this)), p_NetworkManager(new QNetworkAccessManager(this)), p_BannerReply(nullptr)
{
    connect(p_Config, &Configuration::message, this, &UpdateEngine::message);
    connect(p_Timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    // The self-install sits below the session record; it writes the copy's record through us.
    UpdateSelfUnzipTaskSpecification::setSessionRecordWriter(&UpdateIniData::modifyTempIni);

    p_Config->readUpdaterSettings();
    // No proxy setting means a direct connection, bypassing any system proxy.
    if (p_Config->m_Proxy.isEmpty()) {
        p_NetworkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    } else {
        const QUrl proxyUrl(p_Config->m_Proxy);
        if (proxyUrl.isValid() && !proxyUrl.host().isEmpty()) {
            p_NetworkManager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(),
                                                     static_cast<quint16>(proxyUrl.port(3128))));
            qDebug() << "Using proxy" << proxyUrl.host() << proxyUrl.port(3128);
        } else {
            // Nobody listens yet; initialize() shows it in the details log.
            m_ProxyError = QObject::tr("'%1' is an invalid proxy specification").arg(p_Config->m_Proxy);
            qDebug() << "Invalid proxy" << p_Config->m_Proxy;
        }
    }
}

UpdateEngine::~UpdateEngine() = default;

QString UpdateEngine::tempPath() const
{
    return QDir::tempPath();
}

QString UpdateEngine::bannerPicturePath()
{
    return QDir::tempPath() + QStringLiteral("/talvenor_banner.jpg");
}

QString UpdateEngine::bannerUrlPath()
{
    return QDir::tempPath() + QStringLiteral("/talvenor_banner.txt");
}

bool UpdateEngine::isOwnSessionDir(const QString &dir, const QString &tempDir, bool privateOnly)
{
    if (dir.isEmpty() || tempDir.isEmpty())
        return false;
    const QFileInfo info(cleanAbsolute(dir));
    // E.g. "talvenor_temp_7" and "talvenor_temp_123" match, while "talvenor_temp_1234" and
    // "talvenor_temp_x" do not.
    static const QRegularExpression sessionName(QStringLiteral("^talvenor_temp_[0-9]{1,3}$"));
    if (!sessionName.match(info.fileName()).hasMatch())
        return false;
    // Directly in the temporary directory, whichever way either path is written.
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty() || parent != QFileInfo(tempDir).canonicalFilePath())
        return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link named like a session fails the directory
    // test below.
    if (::lstat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // With privateOnly, group and other write bits must be clear: mode 0755 passes, 0775 or 0777
    // fails.
    return !privateOnly || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UpdateEngine::removeSessionDir(const QString &dir)
{
    if (!isOwnSessionDir(dir, tempPath(), false)) {
        qDebug() << "Not a session directory of this user, leaving it in place:" << dir;
        return false;
    }
    // Symbolic links are not listed by removeDirContents and stay behind, so the rmdir then fails
    // and false is returned.
    removeDirContents(dir);
    const QFileInfo info(cleanAbsolute(dir));
    return QDir(info.absolutePath()).rmdir(info.fileName());
}

bool UpdateEngine::initialize()
{
    // After success the state is POST_INIT, and only resetAfterCancel() returns it to PRE_INIT for
    // another call.
    if (m_State != PRE_INIT)
        return false;
    try {
        // A crypto setup failure is fatal before any session record is read or written.
        initCrypto();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromLocal8Bit(e.what()));
        return false;
    }
    if (!m_ProxyError.isEmpty())
        emit message(m_ProxyError);

    int version = 0;
    QString dir;
    QString tl3dir;
    if (UpdateIniData::get(&version, nullptr, &dir, &tl3dir)) {
        qDebug() << "Current version =" << version << "/ new version =" << p_Config->m_Version;
        // Resuming needs the same version and a directory that is ours and not writable by others;
        // the same version with an unusable directory starts a fresh session without touching the
        // old one.
        if (version == p_Config->m_Version && isOwnSessionDir(dir, tempPath(), true)) {
            qDebug() << "Continuing previous session";
            emit message(QStringLiteral("Previous update session for v. %1 found").arg(version));
        } else if (version == p_Config->m_Version) {
            // A record naming a link, someone else's directory or any other place is not a session
            // of ours: a new one starts and the old place is left alone.
            qDebug() << "Session directory not usable, starting a new session:" << dir;
            dir.clear();
            tl3dir.clear();
        } else {
            qDebug() << "Cleaning up previous session";
            emit message(
                QStringLiteral("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
            // Only a directory that passes the ownership checks is deleted; otherwise the record
            // is dropped and the directory left.
            if (isOwnSessionDir(dir, tempPath(), false))
                emit message(removeSessionDir(dir) ? QStringLiteral("Ok")
                                                   : QStringLiteral("Failed to remove directory"));
            else
                qDebug() << "Not a session directory of this user, only forgetting it:" << dir;
            dir.clear();
            tl3dir.clear();
            QFile::remove(UpdateIniData::localIniPath());
        }
    }

    if (!p_Config->initalizeStart(dir, tl3dir))
        return false;
    qDebug() << "initialize"
             << "modifying update.ini" << p_Config->m_ClientUpdate;
    // The record is rewritten only after initalizeStart succeeded, with the configuration's
    // directories.
    UpdateIniData::modify(p_Config->m_Version, p_Config->m_TempDir, p_Config->m_InstallDir,
                          p_Config->m_ClientType);
    m_State = POST_INIT;
    return true;
}

TaskSpecification *UpdateEngine::createMainTask()
{
    return new MainTaskSpecification(p_NetworkManager, p_Config, this, 1.0);
}

bool UpdateEngine::startUpdate()
{
    qDebug() << "Starting update";
    if (m_State != POST_INIT)
        return false;
    p_MainTask = createMainTask();
    // A null task leaves the state at POST_INIT and nothing connected.
    if (!p_MainTask)
        return false;
    // Connections are made before execute() so that no signal from the start of the task is
    // missed.
    connect(p_MainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(p_MainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(p_MainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(p_MainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(p_MainTask, &TaskSpecification::message, this, &UpdateEngine::message);
    m_State = RUNNING;
    // Progress is polled, not pushed: each tick asks the main task for its download counters.
    p_Timer->start(m_PollIntervalMs);
    p_MainTask->execute();
    return true;
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !p_MainTask)
        return;
    quint64 done = 0;
    quint64 total = 0;
    quint64 speed = 0;
    bool downloading = false;
    p_MainTask->getDownloadProgress(&done, &total, &speed, &downloading);
    emit downloadProgress(done, total, speed, downloading);
}

void UpdateEngine::cancelUpdate()
{
    if (m_State == RUNNING && p_MainTask)
        p_MainTask->cancel();
}

void UpdateEngine::releaseTask()
{
    if (!p_MainTask)
        return;
    // Disconnecting first keeps signals the task may still send before its deferred deletion away
    // from the engine.
    disconnect(p_MainTask, nullptr, this, nullptr);
    p_MainTask->deleteLater();
    p_MainTask = nullptr;
}

void UpdateEngine::onTaskFinished()
{
    p_Timer->stop();
    cleanup();
    m_State = FINISHED;
    emit message(QStringLiteral("Update successfully finished"));
    releaseTask();
    // Zero progress clears the download display once the task is gone.
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::onTaskCanceled()
{
    p_Timer->stop();
    m_State = CANCELED;
    // The user message appears only when the task itself ended in TASK_CANCELED; other states
    // reaching this slot end without it.
    if (p_MainTask && p_MainTask->m_TaskState == TASK_CANCELED)
        emit message(QStringLiteral("User aborted update"));
    releaseTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::resetAfterCancel()
{
    if (m_State != CANCELED)
        return;
    // Back to PRE_INIT, so initialize() may run again.
    m_State = PRE_INIT;
    releaseTask();
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    const QString localIni = UpdateIniData::localIniPath();
    // An updater run (ClientUpdate 0) removes only the record and keeps the session directory.
    if (p_Config->m_ClientUpdate == 0) {
        QFile::remove(localIni);
        qDebug() << "Deleted local update.ini" << localIni;
        emit message(QStringLiteral("Removed temporary update.ini"));
        return;
    }
    qDebug() << "Removing temporary files";
    emit message(QStringLiteral("Remove temporary files..."));
    QString dir;
    if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr)) {
        // Goes through removeSessionDir, so a recorded directory failing the ownership checks is
        // left alone; the record is removed whenever it could be read.
        removeSessionDir(dir);
        QFile::remove(localIni);
    }
    emit message(QStringLiteral("Temporary files removed."));
}

void UpdateEngine::removeDirContents(const QString &dir)
{
    const QDir d(dir);
    // NoSymLinks keeps links out of both lists, so the recursion never enters a linked directory
    // and links themselves are not removed.
    const QDir::Filters filter = QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot;
    for (const QFileInfo &file : d.entryInfoList(QDir::Files | filter))
        QFile::remove(file.absoluteFilePath());
    for (const QFileInfo &sub : d.entryInfoList(QDir::Dirs | filter)) {
        // Depth first: a subdirectory is emptied before rmdir, which only removes empty
        // directories.
        removeDirContents(sub.absoluteFilePath());
        d.rmdir(sub.fileName());
    }
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    for (const char *name : kOldFiles) {
        const QString path = QDir(dir).filePath(QStringLiteral("_old_") + QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove old file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    for (const char *name : kQt4Files) {
        const QString path = QDir(dir).filePath(QLatin1String(name));
        if (QFileInfo::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::getBanner()
{
    // Cache files that are links or not ours are ignored: anyone can write into the temporary
    // directory.
    QByteArray picture;
    QByteArray urlBytes;
    privatefile::read(bannerPicturePath(), kMaxBannerSize, &picture);
    privatefile::read(bannerUrlPath(), kMaxBannerUrlFileSize, &urlBytes);
    QByteArray decoded = QByteArray::fromPercentEncoding(urlBytes);
    const int nul = decoded.indexOf('\0');
    if (nul >= 0)
        decoded.truncate(nul);
    const QString clickUrl = QString::fromUtf8(decoded);
    // The cache is used only when both files gave data; otherwise the server is asked.
    if (!picture.isEmpty() && !clickUrl.isEmpty()) {
        qDebug() << "Found temp banner" << clickUrl;
        emit bannerFound(picture, clickUrl);
        return;
    }
    // A download already in progress will report; no second query is started.
    if (p_BannerReply)
        return;
    // Each uncached call without a running download creates a new Banner owned by the engine.
    Banner *banner = new Banner(this, m_BannerHost, m_BannerPort, m_BannerTimeoutMs);
    connect(banner, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    banner->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    qDebug() << "Found banner" << bannerUrl << clickUrl;
    const QUrl url(bannerUrl);
    // Only a web address: the text comes from an unauthenticated datagram.
    if (!Banner::isWebUrl(url)) {
        qDebug() << "Banner url is invalid:" << bannerUrl;
        return;
    }
    // A newer answer replaces any download still running.
    if (p_BannerReply)
        dropBannerReply();
    qDebug() << "Requesting banner from" << url;
    m_BannerClickUrl = clickUrl;
    m_BannerData.clear();
    p_BannerReply = p_NetworkManager->get(QNetworkRequest(url));
    connect(p_BannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this, &UpdateEngine::onBannermetaDataChanged);
    connect(p_BannerReply, &QNetworkReply::readyRead, this, &UpdateEngine::onBannerReadyRead);
}

void UpdateEngine::dropBannerReply()
{
    if (!p_BannerReply)
        return;
    disconnect(p_BannerReply, nullptr, this, nullptr);
    p_BannerReply->abort();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    m_BannerData.clear();
}

void UpdateEngine::onBannermetaDataChanged()
{
    if (!p_BannerReply)
        return;
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    // Early refusal by the announced length; onBannerReadyRead still counts the bytes that arrive.
    if (length.isValid() && length.toLongLong() > kMaxBannerSize) {
        qDebug() << "Banner size too large: " << length.toLongLong();
        dropBannerReply();
    }
}

void UpdateEngine::onBannerReadyRead()
{
    if (!p_BannerReply)
        return;
    // The header may be missing or lie: count what actually arrives.
    m_BannerData += p_BannerReply->read(kMaxBannerSize + 1 - m_BannerData.size());
    // Reading at most one byte past the limit is enough to detect an oversize body, e.g. with 90
    // bytes stored and a limit of 100, up to 11 more are read.
    if (m_BannerData.size() > kMaxBannerSize) {
        qDebug() << "Banner size too large: more than" << kMaxBannerSize << "bytes received";
        dropBannerReply();
    }
}

void UpdateEngine::onBannerDownloadFinished()
{
    qDebug() << "Banner download finished";
    if (!p_BannerReply)
        return;
    // Draining the last bytes here can drop the reply when they push it over the limit.
    onBannerReadyRead();
    if (!p_BannerReply)
        return; // too large
    // A failed download still emits bannerFound, with an empty picture and the click address.
    QByteArray bytes = p_BannerReply->error() == QNetworkReply::NoError ? m_BannerData : QByteArray();
    p_BannerReply->deleteLater();
    p_BannerReply = nullptr;
    m_BannerData.clear();
    emit bannerFound(bytes, m_BannerClickUrl);
}

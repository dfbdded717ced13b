#include "net/downloadtaskspecification.h"

#include "startup/configuration.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {
const qint64 kChunkSize = 4096;
const qint64 kReadBufferSize = 1024 * 1024;

// "bytes FIRST-LAST/TOTAL" with 0 <= FIRST <= LAST < TOTAL; anything else (including a total of "*")
// is refused.
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    const QByteArray v = value.trimmed();
    if (!v.startsWith("bytes "))
        return false;
    const int dash = v.indexOf('-', 6);
    const int slash = v.indexOf('/', 6);
    if (dash < 0 || slash < dash)
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    *first = v.mid(6, dash - 6).trimmed().toLongLong(&ok1);
    *last = v.mid(dash + 1, slash - dash - 1).trimmed().toLongLong(&ok2);
    *total = v.mid(slash + 1).trimmed().toLongLong(&ok3);
    return ok1 && ok2 && ok3 && *first >= 0 && *first <= *last && *last < *total;
}
} // namespace

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *manager,
                                                     const QString &remotePath, int version,
                                                     const QString &fileName, qint64 expectedSize,
                                                     QObject *parent, qreal weight,
                                                     const QList<int> &retryWaitsMs)
    : TaskSpecification(parent, weight), m_Manager(manager), m_Reply(nullptr), m_StallPolls(0),
      m_Path(remotePath), m_Version(version), m_File(fileName), m_Attempts(0), m_LastPollBytes(0),
      m_BytesTotal(expectedSize), m_ExpectedSize(expectedSize), m_BytesReceived(0),
      m_RetryWaits(retryWaitsMs), m_Part(partialFileName(fileName))
{
    m_RetryTimer.setSingleShot(true);
    m_RetryTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_RetryTimer, &QTimer::timeout, this, &DownloadTaskSpecification::startNextAttempt);
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (m_Reply) {
        m_Reply->disconnect(this);
        m_Reply->deleteLater();
        m_Reply = nullptr;
    }
}

QUrl DownloadTaskSpecification::downloadUrl() const
{
    return QUrl(Configuration::s_DownloadBaseUrl + QString::number(m_Version) + "/" + m_Path,
                QUrl::TolerantMode);
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_Path;
    emit message(QString("Downloading %1").arg(m_Path));
    m_TaskState = TASK_RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    m_RetryPending = false;
    // A file under the final name is from an earlier run; only a complete download takes its place.
    if (m_File.exists())
        m_File.remove();
    // A partial file shorter than the expected size is continued; anything else starts afresh.
    const qint64 have = QFileInfo(m_Part.fileName()).size();
    const qint64 limit = m_ExpectedSize >= 0 ? m_ExpectedSize : m_UnknownSizeLimit;
    m_ResumeFrom = have > 0 && have < limit ? have : 0;
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | (m_ResumeFrom > 0 ? QIODevice::Append : QIODevice::Truncate);
    if (!m_Part.open(mode)) {
        emit error(QString("Unable to create file %1 for saving").arg(m_File.fileName()));
        taskFailed();
        return;
    }
    m_BytesReceived = m_ResumeFrom;
    m_LastPollBytes = m_ResumeFrom;
    m_Furthest = qMax(m_Furthest, m_ResumeFrom);
    if (m_ResumeFrom > 0 && m_BytesTotal > 0)
        setProgress(qMin(1.0, qreal(m_BytesReceived) / qreal(m_BytesTotal)));

    const QUrl url = downloadUrl();
    QNetworkRequest request(url);
    // Without this the network layer asks for gzip and inflates the reply before any of our limits
    // apply: a small reply could grow to gigabytes in memory.
    request.setRawHeader("Accept-Encoding", "identity");
    if (m_ResumeFrom > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_ResumeFrom) + "-");
        // The server sends the whole file instead when it changed since the data we have.
        if (!m_Validator.isEmpty())
            request.setRawHeader("If-Range", m_Validator);
    }
    qDebug() << "Requesting download of" << url.toString() << "from byte" << m_ResumeFrom;
    m_Reply = m_Manager ? m_Manager->get(request) : nullptr;
    if (!m_Reply) {
        m_Part.close();
        emit error("Download failed to initialize");
        taskFailed();
        return;
    }
    if (m_Reply->isRunning()) {
        // Without a limit the network layer buffers whatever arrives faster than it is written.
        m_Reply->setReadBufferSize(kReadBufferSize);
        connect(m_Reply, SIGNAL(downloadProgress(qint64, qint64)), this,
                SLOT(onDownloadProgress(qint64, qint64)));
        connect(m_Reply, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
        connect(m_Reply, SIGNAL(finished()), this, SLOT(onDownloadFinished()));
        connect(m_Reply, SIGNAL(metaDataChanged()), this, SLOT(onMetaDataChanged()));
    } else {
        retryOrFail(m_Reply->errorString());
    }
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_Reply)
        return;
    const QVariant status = m_Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    acceptReply(status.toInt());
}

void DownloadTaskSpecification::acceptReply(int status)
{
    qint64 first = -1, last = -1, total = -1;
    const bool continues = status == 206 && m_ResumeFrom > 0 &&
                           parseContentRange(m_Reply->rawHeader("Content-Range"), &first, &last, &total) &&
                           first == m_ResumeFrom && last == total - 1 &&
                           (m_ExpectedSize < 0 || total == m_ExpectedSize);
    if (status != 200 && !continues) {
        // A failed attempt. After a part that does not continue our data, or a range beyond the
        // file (the partial file is longer than the file), what we have cannot be trusted as its
        // start either.
        retryOrFail(QString("%1 returned %2").arg(m_Path).arg(status), status != 206 && status != 416);
        return;
    }
    const QByteArray encoding = m_Reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        retryOrFail(QString("%1 was sent with a content encoding").arg(m_Path));
        return;
    }
    if (status == 200) {
        if (m_ResumeFrom > 0 && !restartFile())
            return;
        if (m_ExpectedSize < 0) {
            const QVariant length = m_Reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() >= 0)
                m_BytesTotal = length.toLongLong();
        }
        const QByteArray etag = m_Reply->rawHeader("ETag").trimmed();
        // A weak ETag may not be used with If-Range.
        m_Validator =
            !etag.isEmpty() && !etag.startsWith("W/") ? etag : m_Reply->rawHeader("Last-Modified").trimmed();
        // Sent back verbatim: a validator of unreasonable length is not used.
        if (m_Validator.size() > 256)
            m_Validator.clear();
    } else if (m_ExpectedSize < 0) {
        m_BytesTotal = total;
    }
}

bool DownloadTaskSpecification::restartFile()
{
    qDebug() << "The server sent the whole of" << m_Path << "again: starting it afresh";
    if (!m_Part.resize(0)) {
        retryOrFail(m_Part.errorString(), false);
        return false;
    }
    m_ResumeFrom = 0;
    m_BytesReceived = 0;
    m_LastPollBytes = 0;
    m_BytesTotal = m_ExpectedSize;
    setProgress(0);
    return true;
}

void DownloadTaskSpecification::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    Q_UNUSED(bytesReceived);
    // A size from the product ini is never replaced by what the server announces; the reply's own
    // total counts from where this attempt started.
    if (bytesTotal > 0 && m_BytesTotal == -1)
        m_BytesTotal = m_ResumeFrom + bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

bool DownloadTaskSpecification::readAvailable()
{
    char buffer[kChunkSize];
    while (m_Reply) {
        m_StallPolls = 0;
        if (m_Reply->bytesAvailable() <= 0)
            return true;
        const qint64 got = m_Reply->read(buffer, kChunkSize);
        if (got == 0)
            return true;
        if (got < 0) {
            retryOrFail(m_Reply->errorString());
            return false;
        }
        // Never write more than the product ini promises (or the fixed limit without a size).
        const qint64 limit = m_ExpectedSize >= 0 ? m_ExpectedSize : m_UnknownSizeLimit;
        if (got > limit - m_BytesReceived) {
            retryOrFail(QString("Server sent more data than expected for %1").arg(m_Path), false);
            return false;
        }
        const qint64 written = m_Part.write(buffer, got);
        if (written < 0) {
            retryOrFail(m_Part.errorString(), false);
            return false;
        }
        if (written < got) {
            retryOrFail(QString("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                            .arg(m_File.fileName())
                            .arg(got)
                            .arg(written),
                        false);
            return false;
        }
        m_BytesReceived += got;
        if (m_BytesTotal > 0)
            setProgress(qMin(1.0, qreal(m_BytesReceived) / qreal(m_BytesTotal)));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_Reply)
        return;
    if (m_Reply->error() != QNetworkReply::NoError) {
        if (m_Reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_Reply->close();
        retryOrFail(m_Reply->errorString());
        return;
    }
    if (!readAvailable())
        return;
    // A write that only fails when the buffer is flushed (disk full) is a failed attempt too.
    if (!m_Part.flush()) {
        retryOrFail(m_Part.errorString(), false);
        return;
    }
    // The network layer may end a reply without an error although the server closed the
    // connection early; the data kept so far is continued by the next attempt.
    const qint64 expected = m_ExpectedSize >= 0 ? m_ExpectedSize : m_BytesTotal;
    if (expected >= 0 && m_BytesReceived < expected) {
        retryOrFail(QString("Download of %1 ended after %2 of %3 bytes")
                        .arg(m_Path)
                        .arg(m_BytesReceived)
                        .arg(expected));
        return;
    }
    m_Reply->close();
    m_Reply->deleteLater();
    m_Reply = nullptr;
    if (finishFile())
        downloadFinished();
}

bool DownloadTaskSpecification::finishFile()
{
    m_Part.close();
    const QString target = m_File.fileName();
    if (QFile::exists(target))
        QFile::remove(target);
    if (!QFile::rename(m_Part.fileName(), target)) {
        qDebug() << "Renaming" << m_Part.fileName() << "to" << target << "failed";
        emit error(QString("Unable to create file %1 for saving").arg(target));
        taskFailed();
        return false;
    }
    return true;
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_Path << m_File.fileName() << m_File.isOpen() << m_File.exists();
    emit message(QString("Downloading %1 finished").arg(m_Path));
    taskDone();
}

bool DownloadTaskSpecification::retryOrFail(const QString &reason, bool keepPartial)
{
    abortTransfer(keepPartial);
    emit message(reason);
    // Five failed attempts in a row give up; an attempt that carried the file further than ever
    // before starts the count (and the waits) over, so a long file survives many short outages.
    const qint64 kept = QFileInfo(m_Part.fileName()).size();
    if (kept > m_Furthest) {
        m_Furthest = kept;
        m_Attempts = 0;
    }
    if (m_Attempts++ >= kMaxAttempts - 1) {
        emit message(QString("Unable to download %1").arg(m_Path));
        m_File.remove();
        // Data that may be continued in a later run of the session stays under the partial name.
        if (kept == 0)
            m_Part.remove();
        taskFailed();
        return false;
    }
    const int wait =
        m_RetryWaits.isEmpty() ? 0 : m_RetryWaits.at(qMin(m_Attempts - 1, m_RetryWaits.size() - 1));
    qDebug() << "Next attempt for" << m_Path << "in" << wait << "ms, from byte" << kept;
    m_RetryPending = true;
    waitBeforeRetry(wait);
    return true;
}

void DownloadTaskSpecification::waitBeforeRetry(int waitMs)
{
    m_RetryTimer.start(qMax(0, waitMs));
}

void DownloadTaskSpecification::startNextAttempt()
{
    if (!m_RetryPending || m_TaskState != TASK_RUNNING)
        return;
    startDownload();
}

void DownloadTaskSpecification::abortTransfer(bool keepPartial)
{
    m_RetryTimer.stop();
    m_RetryPending = false;
    if (m_Reply) {
        QNetworkReply *reply = m_Reply;
        m_Reply = nullptr;
        reply->disconnect(this);
        // Frees the connection at once; a reply that already ended with an error needs nothing.
        if (reply->isRunning() && reply->error() == QNetworkReply::NoError)
            reply->abort();
        reply->deleteLater();
    }
    m_StallPolls = 0;
    if (m_Part.isOpen())
        m_Part.close();
    if (!keepPartial)
        m_Part.remove();
    m_LastPollBytes = 0;
    m_BytesTotal = m_ExpectedSize;
    m_BytesReceived = 0;
    m_ResumeFrom = 0;
    setProgress(0);
}

void DownloadTaskSpecification::getDownloadProgress(quint64 *done, quint64 *total, quint64 *speed,
                                                    bool *downloading)
{
    *done = quint64(m_BytesReceived);
    *total = m_BytesTotal < 0 ? 0 : quint64(m_BytesTotal);
    *speed = quint64(qMax<qint64>(0, m_BytesReceived - m_LastPollBytes));
    m_LastPollBytes = m_BytesReceived;
    if (m_TaskState == TASK_RUNNING && m_Reply) {
        if (m_StallPolls++ >= kStallPolls - 1)
            retryOrFail(QString("file %1 timed out").arg(m_Path));
        else
            *downloading = true;
    }
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_TaskState == TASK_RUNNING) {
        abortTransfer();
        taskCanceled();
    }
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
    if (m_Reply)
        emit message(QString("Abort downloading %1").arg(m_Path));
    // Also ends a wait for the next attempt.
    abortTransfer();
    taskFailed();
}

void DownloadTaskSpecification::reset()
{
    abortTransfer();
    m_Attempts = 0;
    m_Furthest = 0;
    m_Validator.clear();
    TaskSpecification::reset();
}

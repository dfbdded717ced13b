// Fetches one file of the update from the file server into a local file, with progress,
// download statistics, a stall time-out, waits between attempts and at most five failed attempts
// in a row. The data lands in a partial file beside the target and takes the target's name only
// once it is complete, so an incomplete file is never taken for whole; a later attempt (or a later
// run of the session) asks the server for the rest of a partial file.
#pragma once

#include "tasks/taskspecification.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTimer>

class QNetworkAccessManager;
class QNetworkReply;

class DownloadTaskSpecification : public TaskSpecification {
    Q_OBJECT

public:
    // Downloads of unknown size (expectedSize -1) stop here: the product ini and its signature
    // are far smaller, and a server must not be able to fill the disk.
    static constexpr qint64 kUnknownSizeLimit = 256 * 1024 * 1024;
    static constexpr int kMaxAttempts = 5;
    static constexpr int kStallPolls = 16;

    // Waits before the second, third, fourth and fifth attempt: a short outage (a server restart, a
    // change of network) is ridden out instead of failing the update.
    static QList<int> defaultRetryWaits() { return {1000, 2000, 4000, 8000}; }
    // Where the data of fileName is collected until the file is complete.
    static QString partialFileName(const QString &fileName) { return fileName + ".part"; }

    DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &remotePath, int version,
                              const QString &fileName, qint64 expectedSize, QObject *parent, qreal weight,
                              const QList<int> &retryWaitsMs = defaultRetryWaits());
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64 *done, quint64 *total, quint64 *speed, bool *downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // The URL of an attempt: download base URL, version, "/", remote path.
    QUrl downloadUrl() const;
    // Limit for downloads without an expected size (kUnknownSizeLimit unless changed).
    void setUnknownSizeLimit(qint64 limit) { m_UnknownSizeLimit = limit; }

protected:
    // The transfer has completed and the file is closed under its final name.
    virtual void downloadFinished();
    // Starts the next attempt after waitMs; tests override it to run on their own clock and then
    // call startNextAttempt().
    virtual void waitBeforeRetry(int waitMs);
    // The wait is over: the next attempt (nothing when the task stopped meanwhile).
    void startNextAttempt();

    QNetworkAccessManager *m_Manager;
    QNetworkReply *m_Reply;
    int m_StallPolls;
    QString m_Path;
    int m_Version;
    QFile m_File; // the target; the data is written to m_Part until it is complete
    int m_Attempts;
    qint64 m_LastPollBytes;
    qint64 m_BytesTotal;
    qint64 m_ExpectedSize;
    // Bytes of the file so far: what an earlier attempt kept plus what this one received.
    qint64 m_BytesReceived;

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    void startDownload();
    bool readAvailable();
    // keepPartial = false when the partial data cannot be trusted as the start of the file.
    bool retryOrFail(const QString &reason, bool keepPartial = true);
    void abortTransfer(bool keepPartial = true);
    // Checks the reply's status and headers; ends the attempt when they are not acceptable.
    void acceptReply(int status);
    // Drops what an earlier attempt kept: the reply carries the file from its first byte.
    bool restartFile();
    bool finishFile();

    qint64 m_UnknownSizeLimit = kUnknownSizeLimit;
    QList<int> m_RetryWaits;
    QTimer m_RetryTimer;
    bool m_RetryPending = false;
    QFile m_Part;
    // Where this attempt's data starts in the file (the size of the partial file it continues).
    qint64 m_ResumeFrom = 0;
    // The longest partial file this run has kept: an attempt that gets beyond it made progress.
    qint64 m_Furthest = 0;
    // Validator of the file as the server last sent it (ETag or Last-Modified), for If-Range.
    QByteArray m_Validator;
};

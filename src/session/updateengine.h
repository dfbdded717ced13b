// One update session between the window and the task tree: continues or cleans away an earlier
// session, runs the main task, reports its outcome, removes temporary files, fetches the banner.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class Configuration;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class TaskSpecification;

class UpdateEngine : public QObject {
    Q_OBJECT

public:
    enum State {
        PRE_INIT = 0,  // constructed, or reset after a cancellation
        POST_INIT = 1, // initialize() succeeded
        RUNNING = 2,   // the main task runs
        FINISHED = 3,  // the main task finished successfully
        CANCELED = 4,  // the main task ended without success
    };

    // The banner picture is never read past this size, whatever the server announces.
    static const qint64 kMaxBannerSize = 270000;
    static const int kPollIntervalMs = 1000;

    UpdateEngine(Configuration *config, QObject *parent);
    ~UpdateEngine() override;

    bool initialize();
    bool startUpdate();
    bool isSessionActive() const { return m_State == POST_INIT || m_State == RUNNING; }
    void resetAfterCancel();
    void getBanner();
    int state() const { return m_State; }

    // Files left behind by an earlier self-update; every failure is ignored.
    static void removeOldFiles(const QString &dir);
    static void removeQt4Files(const QString &dir);
    // Empties a directory tree without following or removing symbolic links.
    static void removeDirContents(const QString &dir);

    // A directory this user's session may live in: a real directory (not a link) of this user,
    // named "talvenor_temp_" and a number, directly in tempDir. A session is continued only in one
    // that also is not writable by group or others (`privateOnly`).
    static bool isOwnSessionDir(const QString &dir, const QString &tempDir, bool privateOnly);

    // The banner cache of the first step, read here and written by the window, in the system
    // temporary directory.
    static QString bannerPicturePath();
    static QString bannerUrlPath();

    // The banner server asked by getBanner(); tests point it at a local responder.
    QString m_BannerHost;
    quint16 m_BannerPort;
    int m_BannerTimeoutMs;
    // How often the running task's download statistics are polled.
    int m_PollIntervalMs = kPollIntervalMs;

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed,
                          bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(QString bannerUrl, QString clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();
    void onBannerReadyRead();

protected:
    // The root of the task tree of one run; owned by the engine.
    virtual TaskSpecification *createMainTask();

private:
    void cleanup();
    void releaseTask();
    void dropBannerReply();
    // Empties and removes a recorded session directory, but only one of ours.
    bool removeSessionDir(const QString &dir);
    QString tempPath() const;

    int m_State;
    Configuration *p_Config;
    TaskSpecification *p_MainTask;
    QTimer *p_Timer;
    QNetworkAccessManager *p_NetworkManager;
    QString m_BannerClickUrl;
    QNetworkReply *p_BannerReply;
    QByteArray m_BannerData;
    QString m_ProxyError;
};

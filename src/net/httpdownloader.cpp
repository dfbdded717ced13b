#include "net/httpdownloader.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

HTTPDownloader::HTTPDownloader(const QNetworkRequest &request, int stallTimeoutMs, int totalTimeoutMs)
    : QThread(nullptr), m_Request(request), m_StallTimeoutMs(stallTimeoutMs), m_TotalTimeoutMs(totalTimeoutMs)
{
    // Deleting the thread object from inside run() could destroy it before the thread has fully
    // ended; deleting it once `finished` has been emitted is safe.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void HTTPDownloader::run()
{
    // Created here without parent, so it belongs to this thread.
    QNetworkAccessManager *manager = new QNetworkAccessManager();
    connect(manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(on_downloadFinished(QNetworkReply *)));
    QNetworkRequest request(m_Request);
    // Otherwise the network layer asks for gzip and inflates the reply before the size limit holds.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = manager->get(request);
    // Both live on this thread until the loop has ended; the manager deletes the reply first.
    QTimer stall;
    QTimer total;
    if (reply) {
        // These run on this thread (context: the reply); an abort ends the reply with an error, so
        // the owner sees an empty body.
        const auto giveUp = [reply](const char *why) {
            if (reply->isRunning()) {
                qDebug() << "HTTPDownloader:" << why << "- aborting" << reply->url().toString();
                reply->abort();
            }
        };
        for (QTimer *t : {&stall, &total}) {
            t->setSingleShot(true);
            t->setTimerType(Qt::PreciseTimer);
        }
        connect(&stall, &QTimer::timeout, reply, [giveUp] { giveUp("no data in time"); });
        connect(&total, &QTimer::timeout, reply, [giveUp] { giveUp("answer took too long"); });
        connect(reply, &QNetworkReply::downloadProgress, reply, [giveUp, &stall](qint64 received, qint64) {
            stall.start();
            if (received > kMaxBodySize)
                giveUp("reply too large");
        });
        connect(reply, &QNetworkReply::metaDataChanged, reply, [giveUp, reply] {
            const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
            if (!encoding.isEmpty() && encoding != "identity")
                giveUp("encoded reply");
        });
        stall.start(m_StallTimeoutMs);
        total.start(m_TotalTimeoutMs);
    }
    exec();
    delete manager;
}

void HTTPDownloader::on_downloadFinished(QNetworkReply *reply)
{
    QByteArray data;
    // The size is checked again here: the whole body may have arrived before the abort.
    if (reply->error() == QNetworkReply::NoError && reply->bytesAvailable() <= kMaxBodySize)
        data = reply->readAll();
    qDebug() << "HTTPDownloader finished" << reply->url().toString() << reply->error() << data.size();
    emit download_available(data);
    reply->deleteLater();
    quit();
}

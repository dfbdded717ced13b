// Asks the banner server, over UDP, which picture to show and which page it opens when clicked.
// Best effort: every failure ends quietly in the debug log.
#pragma once

#include <QAbstractSocket>
#include <QBasicTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QString>
#include <QUrl>

class QUdpSocket;

class Banner : public QObject {
    Q_OBJECT

public:
    static const quint16 kServerPort = 2009;
    static const int kReplyTimeoutMs = 5000;

    // The server's host, port and reply time-out are parameters so that tests can use a local
    // responder and short waits.
    explicit Banner(QObject *parent, const QString &host = defaultHost(), quint16 port = kServerPort,
                    int timeoutMs = kReplyTimeoutMs);

    static QString defaultHost();

    // An http or https address with a host: the only kind of address taken from a reply.
    static bool isWebUrl(const QUrl &url);

    void run();

signals:
    void bannerFound(QString bannerUrl, QString clickUrl);

private slots:
    void onResolved(QHostInfo hostInfo);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void sendRequest();

    QUdpSocket *m_socket;
    QBasicTimer m_timer;
    QHostAddress m_address;
    int m_tries = 0;
    const QString m_host;
    const quint16 m_port;
    const int m_timeoutMs;
};

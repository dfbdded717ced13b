/*
 * One updater runs per executable path and home directory, found through a local socket reachable
 * only by this user. The constructor probes the name and listens only when nobody answers.
 * notifyRunningInstance is the client side, used by a later start. Text arriving on the newest
 * connection is passed on through otherInstanceActivate.
 */
#include "startup/singleinstancechecker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

SingleInstanceChecker::SingleInstanceChecker(QObject *parent, const QString &name)
    : QObject(parent), p_Server(new QLocalServer(this))
{
    connect(p_Server, SIGNAL(newConnection()), this, SLOT(onNewConnection()));
    // Only this user may reach the socket.
    p_Server->setSocketOptions(QLocalServer::UserAccessOption);
    // A live instance answers on the name: leave it to that one. Otherwise whatever is left under
    // the name belongs to a crashed instance and would keep every later updater from finding us.
    QLocalSocket probe;
    probe.connectToServer(name);
    // Probing comes first because removeServer on a name with a live owner would take that name
    // away from the running instance.
    if (probe.waitForConnected(kWaitMs)) {
        qDebug() << "SingleInstanceChecker: another instance listens on" << name;
        probe.abort();
        return;
    }
    QLocalServer::removeServer(name);
    listen(name);
}

SingleInstanceChecker::~SingleInstanceChecker()
{
    p_Server->close();
    if (p_Socket)
        p_Socket->close();
}

bool SingleInstanceChecker::listen(const QString &name)
{
    const bool ok = p_Server->listen(name);
    qDebug() << "SingleInstanceChecker listen" << name << ok << (ok ? QString() : p_Server->errorString());
    return ok;
}

bool SingleInstanceChecker::isListening() const
{
    return p_Server->isListening();
}

QString SingleInstanceChecker::serverName()
{
    return serverNameFor(QCoreApplication::applicationFilePath(), QDir::homePath());
}

QString SingleInstanceChecker::serverNameFor(const QString &applicationFilePath, const QString &homePath)
{
    // Example: path "/opt/App/update" and home "/home/u" give "/opt/app/update/home/u", then
    // "optappupdatehomeu". Its 16-bit checksum in hex, at most four digits, becomes the suffix.
    // Only the path is lower-cased.
    QString key = applicationFilePath.toLower() + homePath;
    key.remove(QLatin1Char('/'));
    key.remove(QLatin1Char(':'));
    const QByteArray bytes = key.toUtf8();
    const quint16 crc = qChecksum(bytes.constData(), static_cast<uint>(bytes.size()));
    return QStringLiteral("TL3ClientUpdate") + QString::number(crc, 16);
}

bool SingleInstanceChecker::notifyRunningInstance(const QString &message, const QString &name, int waitMs)
{
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(waitMs))
        return false;
    // An empty message writes nothing and so counts as not delivered.
    if (socket.write(message.toLatin1()) <= 0)
        return false;
    return socket.waitForBytesWritten(waitMs);
}

void SingleInstanceChecker::onNewConnection()
{
    // Only one client is served at a time: a new connection drops an earlier one that has not sent
    // its text yet.
    if (p_Socket) {
        delete p_Socket;
        p_Socket = nullptr;
    }
    p_Socket = p_Server->nextPendingConnection();
    if (p_Socket)
        connect(p_Socket, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
}

void SingleInstanceChecker::onReadyRead()
{
    if (!p_Socket)
        return;
    const QByteArray bytes = p_Socket->readAll();
    // The text ends at the first NUL byte, and anything after it is dropped.
    const int nul = bytes.indexOf('\0');
    const QString text = QString::fromLatin1(nul >= 0 ? bytes.left(nul) : bytes);
    emit otherInstanceActivate(text);
    // deleteLater: we are inside one of the socket's own signals.
    p_Socket->deleteLater();
    p_Socket = nullptr;
}

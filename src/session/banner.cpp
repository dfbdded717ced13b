/*
 * Fetches the banner's picture address and click address from a UDP server. run() resolves the
 * host, onResolved() picks the first IPv4 address, and sendRequest() sends a fixed two-byte
 * datagram and starts the reply timer. timerEvent() resends once on the first time-out and gives
 * up on the second. onReadyRead() accepts one reply from the asked address while the timer runs
 * and emits bannerFound.
 */
#include "session/banner.h"

#include "buildconfig.h"

#include <QDebug>
#include <QNetworkDatagram>
#include <QStringList>
#include <QTimerEvent>
#include <QUdpSocket>

Banner::Banner(QObject *parent, const QString &host, quint16 port, int timeoutMs)
    : QObject(parent), m_socket(new QUdpSocket(this)), m_host(host), m_port(port), m_timeoutMs(timeoutMs)
{
    qDebug() << "Creating Banner";
    // Port 0 lets the system choose the local port; only IPv4 is bound, matching the address kind
    // chosen in onResolved.
    m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    connect(m_socket, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
    connect(m_socket, SIGNAL(error(QAbstractSocket::SocketError)), this,
            SLOT(onError(QAbstractSocket::SocketError)));
}

QString Banner::defaultHost()
{
    return QString::fromUtf8(buildconfig::kBannerHost);
}

bool Banner::isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

void Banner::run()
{
    qDebug() << "Looking up banner server";
    QHostInfo::lookupHost(m_host, this, SLOT(onResolved(QHostInfo)));
}

void Banner::onResolved(QHostInfo hostInfo)
{
    qDebug() << "Banner server lookup resolved, error =" << hostInfo.error();
    if (hostInfo.error() != QHostInfo::NoError)
        return;
    const QList<QHostAddress> addresses = hostInfo.addresses();
    if (addresses.isEmpty())
        return;
    m_address.clear();
    // Only the first IPv4 address is used; a host with only IPv6 addresses gets no request.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (!m_address.isNull())
        sendRequest();
}

void Banner::sendRequest()
{
    qDebug() << "Sending banner request to" << m_address;
    static const char request[2] = {0x01, 0x01};
    if (m_socket->writeDatagram(request, sizeof request, m_address, m_port) == sizeof request) {
        // The time-out timer runs only after a complete write; a short or failed write stops it,
        // and nothing more happens.
        m_timer.start(m_timeoutMs, this);
    } else {
        qDebug() << "Failed to write to banner server";
        m_timer.stop();
    }
}

void Banner::timerEvent(QTimerEvent *event)
{
    qDebug() << "get banner from server timed out";
    if (event->timerId() != m_timer.timerId())
        return;
    // m_tries goes from 0 to 1 on the first time-out, which resends; on the second the timer
    // stops, so at most two requests go out.
    if (m_tries++ == 0)
        sendRequest();
    else
        m_timer.stop();
}

void Banner::onReadyRead()
{
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram(1024);
        if (!datagram.isValid()) {
            m_timer.stop();
            qDebug() << "Received no data from banner server";
            return;
        }
        // Anyone can send us a datagram: only the server we asked may answer, and only while we
        // wait for it. Anything else is dropped and the wait goes on.
        if (m_address.isNull() || !m_timer.isActive() ||
            !datagram.senderAddress().isEqual(m_address, QHostAddress::ConvertV4MappedToIPv4) ||
            datagram.senderPort() != m_port) {
            qDebug() << "Ignoring datagram from" << datagram.senderAddress() << datagram.senderPort();
            continue;
        }
        // Stopping the timer first makes any later datagram fail the isActive check above, so only
        // one reply is used.
        m_timer.stop();
        const QString text = QString::fromLatin1(datagram.data());
        qDebug() << "Reply from banner server:" << text;
        // E.g. "pic,click" gives two parts and is emitted, while "a,b,c" or a text without a comma
        // is only logged.
        const QStringList parts = text.split(QLatin1Char(','));
        if (parts.size() == 2)
            emit bannerFound(parts.at(0), parts.at(1));
        else
            qDebug() << "invalid response:" << text;
        return;
    }
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    qDebug() << "banner had socketerror: " << socketError;
    m_timer.stop();
}

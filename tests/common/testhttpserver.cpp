/*
 * A local HTTP/1.1 server for tests. Each request is read up to its blank line, logged, and
 * answered from a per-path list of canned responses, or else from a file under a root directory.
 * An answer can be held until releaseAll, cut short, stalled, trickled out on a timer or served as
 * a range, and it ends by closing its connection unless stalled. Per-socket state lives in m_Conns
 * from connection to disconnect. The testnet helpers wait on conditions, build large gzip bodies
 * cheaply and read peak resident memory.
 */
#include "testhttpserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <zlib.h>

TestHttpServer::Response TestHttpServer::Response::ok(const QByteArray &body)
{
    Response r;
    r.body = body;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::withStatus(int status)
{
    Response r;
    r.status = status;
    r.body = "status page";
    return r;
}

TestHttpServer::Response TestHttpServer::Response::stalling(const QByteArray &body, qint64 after)
{
    Response r = ok(body);
    // The body is cut after `after` bytes when it is sent. A stalled connection then stays open,
    // while a closing one is closed.
    r.stallAfter = after;
    return r;
}

TestHttpServer::Response TestHttpServer::Response::closing(const QByteArray &body, qint64 after)
{
    Response r = ok(body);
    r.closeAfter = after;
    return r;
}

bool testnet::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // The condition is checked before the first wait. Events are processed every 10 ms, and false
    // is returned once the timeout has passed.
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

QByteArray testnet::gzipOfZeros(qint64 size)
{
    // Only whole MiB count: a size of 2.5 MiB gives 2 MiB of zeros, and the trailer's length says
    // the same.
    const int kMiB = 1 << 20;
    const QByteArray zeros(kMiB, '\0');
    z_stream z = {};
    // Negative window bits make zlib write a raw deflate stream, which the gzip header and trailer
    // below wrap.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // A full flush resets the compressor, so every further MiB of zeros compresses to the same bytes.
    const auto piece = [&](int flush, int inLength) {
        QByteArray out;
        char buffer[1 << 16];
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        z.avail_in = uInt(inLength);
        int rc = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef *>(buffer);
            z.avail_out = sizeof(buffer);
            rc = deflate(&z, flush);
            out.append(buffer, int(sizeof(buffer) - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return out;
    };
    const qint64 mebibytes = size / kMiB;
    QByteArray deflated = piece(Z_FULL_FLUSH, kMiB);
    const QByteArray repeated = mebibytes > 1 ? piece(Z_FULL_FLUSH, kMiB) : QByteArray();
    // With more than two MiB, a third piece is compressed to check that the output really repeats.
    // When it matches, the second piece's bytes are copied for every MiB after the first instead
    // of being compressed.
    const bool same = mebibytes <= 2 || piece(Z_FULL_FLUSH, kMiB) == repeated;
    if (same) {
        deflated.reserve(int(deflated.size() + repeated.size() * (mebibytes - 1) + 64));
        for (qint64 i = 1; i < mebibytes; ++i)
            deflated += repeated;
    } else {
        deflated += repeated;
        for (qint64 i = 3; i < mebibytes; ++i)
            deflated += piece(Z_FULL_FLUSH, kMiB);
    }
    deflated += piece(Z_FINISH, 0);
    deflateEnd(&z);
    const uLong one = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(kMiB));
    uLong crc = mebibytes > 0 ? one : crc32(0, nullptr, 0);
    // The CRC of n MiB of zeros is combined from the one-MiB CRC n - 1 times, without hashing the
    // whole body.
    for (qint64 i = 1; i < mebibytes; ++i)
        crc = crc32_combine(crc, one, kMiB);
    const quint32 length = quint32(mebibytes * kMiB);
    QByteArray gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    gz += deflated;
    // The trailer holds the CRC-32 and then the length, each with the least significant byte
    // first.
    for (quint32 v : {quint32(crc), length})
        for (int b = 0; b < 4; ++b)
            gz += char((v >> (8 * b)) & 0xff);
    return gz;
}

qint64 testnet::peakRssKiB()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

QByteArray TestHttpServer::Request::header(const QByteArray &name) const
{
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0 && lines.at(i).left(colon).trimmed().toLower() == name.toLower())
            return lines.at(i).mid(colon + 1).trimmed();
    }
    return QByteArray();
}

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent), p_Server(new QTcpServer(this))
{
    connect(p_Server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
    // Port 0 lets the system pick a free port on the loopback address; port() and baseUrl() report
    // it.
    p_Server->listen(QHostAddress::LocalHost, 0);
}

TestHttpServer::~TestHttpServer()
{
    const QList<QTcpSocket *> sockets = m_Conns.keys();
    for (QTcpSocket *s : sockets) {
        // Each socket is detached first so that aborting it does not call back into dropSocket or
        // the other handlers while the server is being destroyed.
        s->disconnect(this);
        s->abort();
    }
}

quint16 TestHttpServer::port() const
{
    return p_Server->serverPort();
}

QString TestHttpServer::baseUrl() const
{
    return QString("http://127.0.0.1:%1/").arg(port());
}

void TestHttpServer::setResponse(const QString &path, const Response &response)
{
    m_Responses[path] = QList<Response>{response};
    // Resetting the counter restarts the list, so the first request after this call gets the first
    // response.
    m_Sequence[path] = 0;
}

void TestHttpServer::setResponses(const QString &path, const QList<Response> &responses)
{
    m_Responses[path] = responses;
    m_Sequence[path] = 0;
}

void TestHttpServer::setFile(const QString &path, const QByteArray &body)
{
    setResponse(path, Response::ok(body));
}

void TestHttpServer::setRoot(const QString &dir)
{
    m_Root = dir;
}

TestHttpServer::Response TestHttpServer::fromRoot(const QString &path) const
{
    Response r;
    r.status = 404;
    r.body = "not found";
    // The query is dropped and the path percent-decoded: "/dir/a%20b.bin?x=1" becomes "/dir/a
    // b.bin", which is read as m_Root followed by that path.
    const QString relative = QUrl::fromPercentEncoding(path.section('?', 0, 0).toUtf8());
    // Without a root, or with a ".." component, the answer stays 404.
    if (m_Root.isEmpty() || relative.split('/').contains(".."))
        return r;
    QFile f(m_Root + relative);
    if (QFileInfo(f).isFile() && f.open(QIODevice::ReadOnly))
        r = Response::ok(f.readAll());
    return r;
}

int TestHttpServer::requestCount(const QString &path) const
{
    return m_Counts.value(path);
}

int TestHttpServer::totalRequests() const
{
    return m_Log.size();
}

QStringList TestHttpServer::requestLog() const
{
    return m_Log;
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    return m_Requests;
}

qint64 TestHttpServer::bodyBytesSent() const
{
    return m_BodyBytesSent;
}

int TestHttpServer::heldCount() const
{
    return m_Held.size();
}

void TestHttpServer::releaseAll()
{
    // Clearing hold in the stored lists makes later requests for those paths get answered at once
    // too.
    for (auto it = m_Responses.begin(); it != m_Responses.end(); ++it)
        for (Response &r : it.value())
            r.hold = false;
    const QList<QTcpSocket *> held = m_Held.values();
    m_Held.clear();
    for (QTcpSocket *s : held) {
        m_Conns[s].response.hold = false;
        answer(s);
    }
}

void TestHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = p_Server->nextPendingConnection()) {
        m_Conns.insert(socket, Conn());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropSocket(socket); });
        // Without dripping, the next piece of the body goes out each time the socket reports
        // written bytes; a dripping answer is paced by its timer instead.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            auto it = m_Conns.find(socket);
            if (it != m_Conns.end() && it->answered && it->response.dripBytes <= 0)
                sendSome(socket);
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket *socket)
{
    auto it = m_Conns.find(socket);
    // Bytes that arrive after the answer has been chosen are ignored, and a request body is never
    // read.
    if (it == m_Conns.end() || it->answered)
        return;
    it->request += socket->readAll();
    if (!it->request.contains("\r\n\r\n"))
        return;
    const QList<QByteArray> requestLine = it->request.left(it->request.indexOf("\r\n")).split(' ');
    // The path is the request target as sent, query string included, so canned responses are
    // looked up by that exact text.
    const QString path = requestLine.size() > 1 ? QString::fromUtf8(requestLine.at(1)) : QString();
    m_Counts[path] += 1;
    // The n-th request for a path gets entry n of its list, and the last entry repeats: with two
    // entries, the third request gets the second.
    const int n = m_Sequence.value(path);
    m_Sequence[path] = n + 1;
    m_Log.append(path);
    m_Requests.append(Request{path, it->request.left(it->request.indexOf("\r\n\r\n"))});
    Response r;
    if (m_Responses.contains(path)) {
        const QList<Response> &list = m_Responses[path];
        r = list.at(qMin(n, list.size() - 1));
    } else {
        r = fromRoot(path);
    }
    it->response = r;
    it->answered = true;
    // The signal is emitted before any byte of the answer is written, held requests included.
    emit requestReceived(path);
    if (r.hold)
        m_Held.insert(socket);
    else
        answer(socket);
}

void TestHttpServer::answer(QTcpSocket *socket)
{
    auto it = m_Conns.find(socket);
    if (it == m_Conns.end())
        return;
    const Response &r = it->response;
    int status = r.status;
    QByteArray body = r.body;
    QList<QByteArray> headers = r.extraHeaders;
    const QByteArray range = Request{QString(), it->request}.header("Range");
    if (r.honourRange && range.startsWith("bytes=") && range.endsWith('-')) {
        bool ok = false;
        const qint64 from = range.mid(6, range.size() - 7).toLongLong(&ok);
        if (ok && from < body.size()) {
            status = 206;
            headers << "Content-Range: bytes " + QByteArray::number(from) + "-" +
                           QByteArray::number(body.size() - 1) + "/" + QByteArray::number(body.size());
            body = body.mid(int(from));
        } else if (ok) {
            status = 416;
            headers << "Content-Range: bytes */" + QByteArray::number(body.size());
            body.clear();
        }
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nConnection: close\r\n";
    // A contentLength of -2 leaves the header out and -1 sends the body's size. Any other value is
    // sent as given, unless a range changed the status.
    if (r.contentLength != -2)
        head +=
            "Content-Length: " +
            QByteArray::number(r.contentLength == -1 || status != r.status ? body.size() : r.contentLength) +
            "\r\n";
    for (const QByteArray &h : headers)
        head += h + "\r\n";
    head += "\r\n";
    socket->write(head);
    // Truncation comes after the head is written, so Content-Length still announces the full body
    // while fewer bytes follow.
    if (r.stallAfter >= 0)
        body.truncate(int(r.stallAfter));
    if (r.closeAfter >= 0)
        body.truncate(int(r.closeAfter));
    it->pending = body;
    if (r.dripBytes > 0) {
        it->timer = new QTimer(socket);
        connect(it->timer, &QTimer::timeout, this, [this, socket] { sendSome(socket); });
        it->timer->start(r.dripIntervalMs);
    } else {
        sendSome(socket);
    }
}

void TestHttpServer::sendSome(QTcpSocket *socket)
{
    auto it = m_Conns.find(socket);
    if (it == m_Conns.end())
        return;
    if (it->sent < it->pending.size()) {
        // Large bodies go out in pieces as the socket drains, so the test process stays small.
        const int piece = it->response.dripBytes > 0 ? it->response.dripBytes : 256 * 1024;
        // Without dripping, a piece is written only while fewer than 256 KiB wait in the socket's
        // buffer, so about one piece sits in memory and bytesWritten calls back for the rest.
        if (it->response.dripBytes > 0 || socket->bytesToWrite() < piece) {
            const int n = qMin(piece, it->pending.size() - it->sent);
            socket->write(it->pending.constData() + it->sent, n);
            it->sent += n;
            m_BodyBytesSent += n;
        }
        if (it->sent < it->pending.size())
            return;
    }
    if (it->timer)
        it->timer->stop();
    if (it->response.stallAfter >= 0)
        return;                   // keep the connection open and silent
    socket->disconnectFromHost(); // flushes what is left, then closes
}

void TestHttpServer::dropSocket(QTcpSocket *socket)
{
    m_Held.remove(socket);
    m_Conns.remove(socket);
    // deleteLater is used because this runs from the socket's own disconnected signal.
    socket->deleteLater();
}

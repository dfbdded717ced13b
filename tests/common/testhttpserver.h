// In-process HTTP/1.1 server on 127.0.0.1 for network tests. Each path answers with a scripted
// response (any status, extra headers such as a content encoding, stall, close early with or
// without a length, wrong length, slow drip, Range honoured or ignored) and every request is
// recorded with its headers.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        // Content-Length header: -1 = the body size, -2 = no header (the end of the body is
        // the end of the connection), anything else is announced as is.
        qint64 contentLength = -1;
        // Send this many body bytes, then nothing more while keeping the connection open (-1: off).
        qint64 stallAfter = -1;
        // Send this many body bytes, then close the connection (-1: off).
        qint64 closeAfter = -1;
        // Send the body in pieces of dripBytes every dripIntervalMs (0: all at once).
        int dripBytes = 0;
        int dripIntervalMs = 10;
        // Do not answer until release() is called.
        bool hold = false;
        // Further header lines, e.g. "Content-Encoding: gzip" (the body is sent as given).
        QList<QByteArray> extraHeaders;
        // Answer "Range: bytes=N-" with 206 and the rest of the body (416 when N is past the end);
        // off: the range is ignored and the whole body comes with the status as set.
        bool honourRange = false;

        static Response ok(const QByteArray &body);
        static Response withStatus(int status);
        // The first `after` bytes of the body, then silence on an open connection.
        static Response stalling(const QByteArray &body, qint64 after);
        // The first `after` bytes of the body, then the connection is closed.
        static Response closing(const QByteArray &body, qint64 after);
    };

    struct Request {
        QString path;
        QByteArray head; // request line and header lines
        // The value of the header (name compared ignoring case); empty when it is absent.
        QByteArray header(const QByteArray &name) const;
    };

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    quint16 port() const;
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;

    // Every request for the path gets this response.
    void setResponse(const QString &path, const Response &response);
    // The n-th request for the path from now on gets the n-th response; the last one repeats.
    void setResponses(const QString &path, const QList<Response> &responses);
    // Shorthand: status 200 with the body.
    void setFile(const QString &path, const QByteArray &body);
    // Paths without a scripted response are answered from the files below dir (404 when there is
    // none), so that a published tree can be served with faults injected for a few paths.
    void setRoot(const QString &dir);

    int requestCount(const QString &path) const;
    int totalRequests() const;
    // Paths in the order the requests arrived.
    QStringList requestLog() const;
    // The requests in the order they arrived.
    QList<Request> requests() const;
    // Body bytes written to all connections so far.
    qint64 bodyBytesSent() const;
    // Requests answered with hold = true that are still waiting.
    int heldCount() const;
    // Answers every held request (and the ones that arrive later: hold is cleared).
    void releaseAll();

signals:
    void requestReceived(const QString &path);

private slots:
    void onNewConnection();

private:
    struct Conn {
        QByteArray request;
        QByteArray pending; // body bytes to send, from offset `sent` on
        int sent = 0;
        Response response;
        bool answered = false;
        QTimer *timer = nullptr;
    };

    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket);
    void sendSome(QTcpSocket *socket);
    void dropSocket(QTcpSocket *socket);

    QTcpServer *p_Server;
    Response fromRoot(const QString &path) const;

    QString m_Root;
    QHash<QString, QList<Response>> m_Responses;
    QHash<QString, int> m_Counts;
    QHash<QString, int> m_Sequence; // requests since the path's responses were set
    QStringList m_Log;
    QList<Request> m_Requests;
    qint64 m_BodyBytesSent = 0;
    QHash<QTcpSocket *, Conn> m_Conns;
    QSet<QTcpSocket *> m_Held;
};

namespace testnet {
// Runs the event loop (in 10 ms slices) until the condition holds; false when the time ran out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000);
// A gzip stream (RFC 1952) that inflates to `size` zero bytes (size a multiple of 1 MiB), built
// without holding the inflated data: about 1 KiB per MiB.
QByteArray gzipOfZeros(qint64 size);
// Peak resident memory of this process so far, in KiB (-1 when unknown).
qint64 peakRssKiB();
} // namespace testnet

// The banner client against a UDP responder on 127.0.0.1: replies of every shape, the one retry,
// a late reply, and datagrams from anyone but the server.
#include "qtprint.h"
#include "session/banner.h"
#include "testhttpserver.h"

#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <functional>

namespace {

// A short time-out handed to the banner in the retry tests. Their silent waits are multiples of
// it, 3× or 5×, so a third request would have time to show up if one were sent.
const int kTimeoutMs = 100;

// Answers the n-th request (0-based) with the scripted reply, or not at all.
class Responder {
public:
    // Binds to port 0 on loopback, so the system picks a free port, which port() reports. Every
    // request's bytes are stored before m_Answer runs, so m_Requests counts requests even when no
    // answer is scripted.
    Responder()
    {
        m_Socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&m_Socket, &QUdpSocket::readyRead, [this]() {
            // One readyRead may stand for several datagrams, so all pending ones are read here.
            while (m_Socket.hasPendingDatagrams()) {
                const QNetworkDatagram request = m_Socket.receiveDatagram();
                m_Requests << request.data();
                // The index is 0-based: the first request gets 0 and the retry gets 1.
                if (m_Answer)
                    m_Answer(m_Requests.size() - 1, request);
            }
        });
    }
    quint16 port() const { return m_Socket.localPort(); }
    void reply(const QNetworkDatagram &request, const QByteArray &text)
    {
        // Answers to the request's sender address and port, which is the banner's own socket.
        m_Socket.writeDatagram(text, request.senderAddress(), request.senderPort());
    }

    QUdpSocket m_Socket;
    QList<QByteArray> m_Requests;
    std::function<void(int, const QNetworkDatagram &)> m_Answer;
};

} // namespace

// A reply is found only with exactly one comma. For example, a reply with two commas and one with
// none both give no signal, while "," gives two empty strings.
TEST(BannerTest, RepliesOfEveryShape)
{
    struct Case {
        QByteArray reply;
        bool found;
        QString bannerUrl;
        QString clickUrl;
    };
    const Case cases[] = {
        {"http://b.example/pic.png,https://example.org/page", true, "http://b.example/pic.png",
         "https://example.org/page"},
        {",", true, "", ""},
        {"http://b.example/a.png,https://x,y", false, "", ""},
        {"http://b.example/pic.png", false, "", ""},
        {QByteArray("caf\xe9,x", 6), true, QString::fromUtf8("caf\xc3\xa9"), "x"}, // Latin-1
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        Responder responder;
        // Every request, whatever its index, gets the same scripted reply.
        responder.m_Answer = [&](int, const QNetworkDatagram &request) { responder.reply(request, c.reply); };
        // The product's time-out: no retry can come while the reply is handled, however slow.
        Banner banner(nullptr, "127.0.0.1", responder.port());
        QSignalSpy found(&banner, &Banner::bannerFound);
        banner.run();
        ASSERT_TRUE(testnet::waitUntil([&]() { return !responder.m_Requests.isEmpty(); }, 5000));
        if (c.found) {
            ASSERT_TRUE(testnet::waitUntil([&]() { return !found.isEmpty(); }, 5000));
        } else {
            // When no signal is expected there is nothing to wait for. The condition never holds,
            // so this just lets 300 ms pass before the checks.
            testnet::waitUntil([]() { return false; }, 300);
        }
        // Exactly one request with these two bytes: a handled reply, good or bad, stops the retry.
        EXPECT_EQ(responder.m_Requests, QList<QByteArray>{QByteArray("\x01\x01")});
        // ASSERT rather than EXPECT, so the indexing below only runs when a signal came.
        ASSERT_EQ(found.size(), c.found ? 1 : 0);
        if (c.found) {
            EXPECT_EQ(found[0].at(0).toString(), c.bannerUrl);
            EXPECT_EQ(found[0].at(1).toString(), c.clickUrl);
        }
    }
}

TEST(BannerTest, NoReplyMeansTwoRequestsThenSilence)
{
    Responder responder;
    Banner banner(nullptr, "127.0.0.1", responder.port(), kTimeoutMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    // Without any reply, the first request and one retry arrive. Then five time-outs of silence
    // show that no third request follows.
    ASSERT_TRUE(testnet::waitUntil([&]() { return responder.m_Requests.size() == 2; }, 5000));
    testnet::waitUntil([]() { return false; }, 5 * kTimeoutMs);
    EXPECT_EQ(responder.m_Requests.size(), 2);
    EXPECT_TRUE(found.isEmpty());
}

TEST(BannerTest, LateReplyAfterTheFirstTimeOutIsAccepted)
{
    Responder responder;
    // Silence on the first request, an answer to the retry.
    responder.m_Answer = [&](int n, const QNetworkDatagram &request) {
        // Only the retry (index 1) is answered. The first time-out has passed by then, yet the
        // reply is still taken.
        if (n == 1)
            responder.reply(request, "http://b.example/late.png,https://example.org/");
    };
    Banner banner(nullptr, "127.0.0.1", responder.port(), kTimeoutMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    ASSERT_TRUE(found.wait(5000));
    EXPECT_EQ(found[0].at(0).toString(), "http://b.example/late.png");
    // After the late reply, no further request may come.
    testnet::waitUntil([]() { return false; }, 3 * kTimeoutMs);
    EXPECT_EQ(responder.m_Requests.size(), 2);
}

TEST(BannerTest, DatagramsFromAnotherPortAreIgnored)
{
    Responder responder;
    QUdpSocket impostor;
    ASSERT_TRUE(impostor.bind(QHostAddress(QHostAddress::LocalHost), 0));
    responder.m_Answer = [&](int, const QNetworkDatagram &request) {
        // The forged reply comes from another socket on another port, aimed at the banner's
        // address and port.
        impostor.writeDatagram("http://evil.example/x.png,https://evil.example/", request.senderAddress(),
                               request.senderPort());
    };
    Banner banner(nullptr, "127.0.0.1", responder.port(), kTimeoutMs);
    QSignalSpy found(&banner, &Banner::bannerFound);
    banner.run();
    // The forged answer neither counts as a reply nor stops the retry.
    ASSERT_TRUE(testnet::waitUntil([&]() { return responder.m_Requests.size() == 2; }, 5000));
    testnet::waitUntil([]() { return false; }, 3 * kTimeoutMs);
    EXPECT_TRUE(found.isEmpty());

    // The real server's answer after a forged one is still taken.
    Responder server;
    server.m_Answer = [&](int, const QNetworkDatagram &request) {
        impostor.writeDatagram("http://evil.example/x.png,https://evil.example/", request.senderAddress(),
                               request.senderPort());
        // The forged datagram is sent first and the real reply right after it from the server's
        // own port. Only the real one must produce the signal.
        server.reply(request, "http://b.example/ok.png,https://example.org/");
    };
    Banner second(nullptr, "127.0.0.1", server.port(), kTimeoutMs);
    QSignalSpy secondFound(&second, &Banner::bannerFound);
    second.run();
    ASSERT_TRUE(secondFound.wait(5000));
    EXPECT_EQ(secondFound[0].at(0).toString(), "http://b.example/ok.png");
}

TEST(BannerTest, OnlyWebAddressesCount)
{
    // Only http and https addresses with a host pass, whatever the scheme's case. The loop covers
    // other schemes, a missing host and the empty string.
    EXPECT_TRUE(Banner::isWebUrl(QUrl("http://example.org/x")));
    EXPECT_TRUE(Banner::isWebUrl(QUrl("HTTPS://example.org/")));
    for (const char *url :
         {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "http:///nohost", ""})
        EXPECT_FALSE(Banner::isWebUrl(QUrl(url))) << url;
}

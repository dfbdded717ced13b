// The single-instance guard: its name, the hand-over of a text, and recovery of a name left
// behind by a crashed instance.
#include "startup/singleinstancechecker.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString uniqueName(const char *tag)
{
    return QStringLiteral("TL3ClientUpdateTest_%1_%2").arg(tag).arg(::getpid());
}

} // namespace

TEST(SingleInstanceTest, NameFollowsPathIgnoringCaseAndHome)
{
    const QString name = SingleInstanceChecker::serverNameFor("/opt/Talvenor/update", "/home/ann");
    EXPECT_TRUE(name.startsWith("TL3ClientUpdate"));
    // CRC-16/X-25 of "opttalvenorupdatehomeann", lower-case hexadecimal without leading zeros.
    const QByteArray key = "opttalvenorupdatehomeann";
    EXPECT_EQ(name, "TL3ClientUpdate" + QString::number(qChecksum(key.constData(), key.size()), 16));
    EXPECT_EQ(qChecksum("123456789", 9), 0x906e); // the X-25 check value
    EXPECT_EQ(name, SingleInstanceChecker::serverNameFor("/OPT/talvenor/UPDATE", "/home/ann"));
    EXPECT_NE(name, SingleInstanceChecker::serverNameFor("/opt/Talvenor/update", "/home/bob"));
    EXPECT_NE(name, SingleInstanceChecker::serverNameFor("/tmp/talvenor_temp_0/update", "/home/ann"));
}

TEST(SingleInstanceTest, TextReachesTheRunningInstance)
{
    const QString name = uniqueName("deliver");
    EXPECT_FALSE(SingleInstanceChecker::notifyRunningInstance("#", name, 200)); // nobody there yet
    SingleInstanceChecker running(nullptr, name);
    ASSERT_TRUE(running.isListening());
    QSignalSpy activated(&running, &SingleInstanceChecker::otherInstanceActivate);
    for (const QString &text : {QString("#"), QString("hello")}) {
        ASSERT_TRUE(SingleInstanceChecker::notifyRunningInstance(text, name));
        ASSERT_TRUE(activated.wait(5000));
        EXPECT_EQ(activated.takeFirst().at(0).toString(), text);
    }
    // A second checker of the same name does not take it over from a live instance.
    SingleInstanceChecker later(nullptr, name);
    EXPECT_FALSE(later.isListening());
    ASSERT_TRUE(SingleInstanceChecker::notifyRunningInstance("#", name));
    EXPECT_TRUE(activated.wait(5000));
}

TEST(SingleInstanceTest, NameLeftByACrashedInstanceIsTakenBack)
{
    const QString name = uniqueName("stale");
    const QString path = QDir::tempPath() + "/" + name;
    QFile::remove(path);
    // A bound socket file nobody listens on: what a killed instance leaves behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    ASSERT_LT(static_cast<size_t>(native.size()), sizeof addr.sun_path);
    memcpy(addr.sun_path, native.constData(), native.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    {
        QLocalServer plain;
        ASSERT_FALSE(plain.listen(name)); // the name is really taken
    }
    SingleInstanceChecker checker(nullptr, name);
    ASSERT_TRUE(checker.isListening());
    QSignalSpy activated(&checker, &SingleInstanceChecker::otherInstanceActivate);
    ASSERT_TRUE(SingleInstanceChecker::notifyRunningInstance("#", name));
    EXPECT_TRUE(activated.wait(5000));
    // Only this user may connect.
    const QFileInfo socketFile(path);
    EXPECT_EQ(socketFile.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther),
              0);
}

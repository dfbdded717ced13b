// The configuration's own version query, through UpdateChecker and HTTP, against the test server;
// and a reply that does not decode leaves the standard error stream alone.
#include "UpdateMessage.pb.h"
#include "qtprint.h"
#include "startup/configuration.h"
#include "testhttpserver.h"
#include "testutil.h"
#include "uitesthelpers.h"
#include "versioninfo.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

QByteArray versionsReply(bool complete)
{
    talvenor::update::Versions versions;
    versions.set_licenseagreementid(1);
    auto *stable = versions.add_channels();
    stable->set_name("stable");
    stable->set_version_number(5000);
    stable->set_version_string("3.0.50");
    auto *alpha = versions.add_channels();
    alpha->set_name("alpha");
    alpha->set_version_number(5200);
    if (complete)
        alpha->set_version_string("3.2.0-a1");
    return QByteArray::fromStdString(versions.SerializePartialAsString());
}

// The environment variable that points the configuration's query at a server, for one test.
class ScopedVersionServer {
public:
    explicit ScopedVersionServer(const QString &url) { qputenv("TL3_VERSION_SERVER_URL", url.toUtf8()); }
    ~ScopedVersionServer() { qunsetenv("TL3_VERSION_SERVER_URL"); }
};

QStringList s_Logged;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    s_Logged << text;
}

} // namespace

TEST(VersionQueryTest, ConfigurationAsksTheServerAndTakesItsChannel)
{
    ScopedTempPlaces places;
    qputenv("TL3_CONFIG_DIR", places.m_Root.path().toLocal8Bit() + "/config");
    TestHttpServer server;
    server.setFile("/tl3-client-2", versionsReply(true));
    ScopedVersionServer env(server.baseUrl() + "tl3-client-2");
    // The alpha channel without a revision: its number comes from the server.
    ASSERT_TRUE(
        testutil::writeFile(places.m_App + "/update.ini", "[Channel]\nalpha=http://127.0.0.1:1/alpha\n"));

    Configuration config;
    QSignalSpy ready(&config, &Configuration::ready);
    QSignalSpy fatal(&config, &Configuration::fatalError);
    ASSERT_TRUE(config.parseCommandLineOptions({"update"}));
    EXPECT_FALSE(config.m_Ready);
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_TRUE(fatal.isEmpty());
    EXPECT_EQ(server.requestCount("/tl3-client-2"), 1);
    EXPECT_TRUE(config.m_Ready);
    EXPECT_EQ(config.m_Channel, 2);
    EXPECT_EQ(config.m_Version, 5200);
    EXPECT_EQ(config.m_VersionString, "3.2.0-a1");
    EXPECT_EQ(config.m_ClientType, "update_linux_amd64");
    qunsetenv("TL3_CONFIG_DIR");
}

TEST(VersionQueryTest, UndecodableReplyPrintsNothing)
{
    // Catch everything written to the standard error stream while decoding; our own log lines go
    // to the log.
    s_Logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    fflush(stderr);
    const int saved = ::dup(2);
    FILE *capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    ::dup2(::fileno(capture), 2);
    VersionInfo info;
    const QByteArray missingField = versionsReply(false);
    const int missing = parseVersions(missingField.constData(), missingField.size(), &info);
    const int garbage = parseVersions("\xff\xff\xff", 3, &info);
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    qInstallMessageHandler(previous);
    EXPECT_EQ(missing, 2);
    EXPECT_EQ(garbage, 2);
    EXPECT_TRUE(info.channelNames.empty());
    EXPECT_EQ(std::ftell(capture), 0);
    ASSERT_EQ(s_Logged.size(), 2);
    EXPECT_TRUE(s_Logged[0].contains("missing required fields") && s_Logged[0].contains("version_string"))
        << s_Logged[0].toStdString();
    std::fclose(capture);
}

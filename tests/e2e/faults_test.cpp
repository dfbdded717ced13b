// The same published tree served by the in-process test server with faults injected for one
// file, and runs interrupted with SIGKILL: the installation ends either untouched or complete.
#include "e2efixture.h"

#include "testhttpserver.h"
#include "testutil.h"

using namespace e2e;
using Response = TestHttpServer::Response;

class Faulty : public EndToEnd {
protected:
    // Serves the published tree; returns the download base URL.
    QString serveWithTestServer()
    {
        m_Server.setRoot(serverRoot());
        return m_Server.baseUrl() + "updater-images/client/";
    }
    QByteArray published(const QString &file) { return testutil::readFile(serverRoot() + "/" + file); }
    TestHttpServer m_Server;
};

struct FaultCase {
    const char *name;
    bool recovers;
    // The responses for the file, in the order of its requests (the last one repeats).
    QList<Response> (*responses)(const QByteArray &body);
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class Faults : public Faulty, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, RunRecoversOrFailsCleanly)
{
    const FaultCase &c = GetParam();
    publish(true);
    const QString file = clientFile("libtl3core.so.5000._patch_");
    ASSERT_FALSE(file.isEmpty());
    m_Server.setResponses("/" + file, c.responses(published(file)));
    Installation inst(releases().installed5000, serveWithTestServer());
    const RunResult run = inst.run();
    EXPECT_GE(m_Server.requestCount("/" + file), 1);
    if (c.recovers) {
        expectUpdated(run, inst);
    } else {
        expectFailedCleanly(run, inst);
        EXPECT_EQ(m_Server.requestCount("/" + file), 5) << "a file is tried five times";
        EXPECT_TRUE(run.shown("Unable to download", "libtl3core.so.5000._patch_"))
            << run.describe().toStdString();
        EXPECT_TRUE(run.shown("returned 404")) << run.describe().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Faults,
    ::testing::Values(
        FaultCase{"NotFound", false,
                  [](const QByteArray &) { return QList<Response>{Response::withStatus(404)}; }},
        FaultCase{"ServerErrorOnce", true,
                  [](const QByteArray &b) {
                      return QList<Response>{Response::withStatus(500), Response::ok(b)};
                  }},
        FaultCase{"BodyCutShortOnce", true,
                  [](const QByteArray &b) {
                      return QList<Response>{Response::closing(b, b.size() / 2), Response::ok(b)};
                  }},
        // The updater gives up on a silent transfer after about 16 seconds and tries again.
        FaultCase{"StallOnce", true,
                  [](const QByteArray &b) {
                      return QList<Response>{Response::stalling(b, b.size() / 2), Response::ok(b)};
                  }}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

TEST_F(Faulty, KilledDuringDownloadsThenCompleted)
{
    publish(true);
    const QString file = clientFile("libtl3core.so.5000._patch_");
    ASSERT_FALSE(file.isEmpty());
    // The client update holds on this file; the process is killed while it waits.
    Response held = Response::ok(published(file));
    held.hold = true;
    m_Server.setResponse("/" + file, held);
    Installation inst(releases().installed5000, serveWithTestServer());
    bool killed = false;
    const RunResult first = inst.run([&] {
        if (!killed && m_Server.heldCount() > 0) {
            inst.killRun();
            killed = true;
        }
    });
    ASSERT_TRUE(killed) << first.describe().toStdString();
    EXPECT_TRUE(first.clientLog.isEmpty());
    m_Server.releaseAll();
    // The killed session's directory stays behind in the system temporary directory: only that
    // directory's own copy of the session record knew it.
    const QStringList left = inst.sessionDirs();
    expectUpdated(inst.run(), inst, left);
}

TEST_F(Faulty, KilledDuringReplacementThenCompleted)
{
    publish(true);
    Installation inst(releases().installed5000, serveWithTestServer());
    // Two files are replaced at a time: when the third starts, at least one is already in place.
    inst.setEnv("TL3_PROBE_KILL_ON", "add/replace");
    inst.setEnv("TL3_PROBE_KILL_COUNT", "3");
    inst.setEnv("TL3_PROBE_KILL_STEP", "2");
    const RunResult first = inst.run();
    ASSERT_TRUE(first.probe.contains("killed")) << first.describe().toStdString();
    EXPECT_TRUE(first.clientLog.isEmpty());
    inst.clearEnv();
    const QStringList left = inst.sessionDirs();
    expectUpdated(inst.run(), inst, left);
}

/*
 * Builds, publishes, serves and runs what the end-to-end tests drive. releases() builds the sample
 * client and updater trees for 5000 and 5100 once per process, and puts the updater's files into
 * each client tree. publish5100 runs the release tool once per kind into a cache, then copies the
 * result into each caller's server root. Nginx serves such a root on a free local port.
 * Installation sets up a sandbox, and run() starts the installed updater with redirected
 * directories, the probe library preloaded and a per-installation token in the environment, then
 * gathers what the probe, the client and the updater wrote. snapshot and differences compare trees
 * entry by entry.
 */
#include "e2eharness.h"

#include "testhttpserver.h"
#include "testutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>

namespace e2e {

QString releaseTool()
{
    // The path is fixed at compile time by a definition of the build.
    return QStringLiteral(TL3_RELEASE_TOOL);
}

QString updateProgram()
{
#ifdef TL3_UPDATE_PROGRAM
    // Without the definition this is empty, which SetUp and releases() both treat as having no
    // update program.
    return QStringLiteral(TL3_UPDATE_PROGRAM);
#else
    return QString();
#endif
}

QString sourceDir()
{
    return QStringLiteral(TL3_SOURCE_DIR);
}

static QByteArray sha512(const QString &path)
{
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha512);
    // A file that cannot be opened hashes as empty input instead of being skipped.
    if (f.open(QIODevice::ReadOnly))
        h.addData(&f);
    return h.result().toHex();
}

Tree snapshot(const QString &root)
{
    Tree tree;
    // The walk includes hidden and system entries and recurses into subdirectories.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        // lstat does not follow links, so a symlink is recorded as a link with its target. An
        // entry that vanishes during the walk is skipped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        TreeEntry e;
        // The mask keeps the permission bits together with the setuid, setgid and sticky bits.
        e.mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            e.size = st.st_size;
            e.content = sha512(path);
        } else if (S_ISDIR(st.st_mode)) {
            e.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            e.type = 'l';
            e.content = QFile::encodeName(QFile::symLinkTarget(path));
        } else {
            e.type = '?';
        }
        // Keys are relative to root: root "/tmp/x" and path "/tmp/x/bin/update" give "bin/update".
        // This assumes root has no trailing slash.
        tree.insert(path.mid(root.size() + 1), e);
    }
    return tree;
}

static QString describeEntry(const TreeEntry &e)
{
    // Mode 0755 prints as four octal digits, "0755". Only the first 16 characters of the hash or
    // link target are shown.
    return QString("%1 %2 %3 bytes %4")
        .arg(QChar(e.type))
        .arg(e.mode, 4, 8, QChar('0'))
        .arg(e.size)
        .arg(QString::fromLatin1(e.content.left(16)));
}

QStringList differences(const Tree &expected, const Tree &actual)
{
    QStringList out;
    // Missing and differing entries of expected are reported first, then the extras found only in
    // actual.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            out << "missing " + it.key();
        else if (!(actual.value(it.key()) == it.value()))
            out << "differs " + it.key() + ": expected " + describeEntry(it.value()) + ", found " +
                       describeEntry(actual.value(it.key()));
    }
    for (auto it = actual.begin(); it != actual.end(); ++it)
        if (!expected.contains(it.key()))
            out << "extra " + it.key();
    return out;
}

bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    // Copying "from/." puts the contents, hidden files included, into to. -a keeps modes, links
    // and times. Success is judged by cp's exit code alone.
    return testutil::runProgram("cp", {"-a", from + "/.", to}) == 0;
}

// ---- the releases ----

static bool buildSample(const QString &version, const QString &out, QString *error)
{
    QByteArray text, err;
    // The build script gets the version and the output directory; its stderr goes into the error
    // message.
    const int rc =
        testutil::runProgram(sourceDir() + "/demo/sampleclient/build.sh", {version, out}, &text, &err);
    if (rc != 0)
        *error = "building the sample client " + version + " failed: " + QString::fromLocal8Bit(err);
    return rc == 0;
}

// The updater's tree: the program (without its debugging sections, as a vendor ships it) and a
// note that changes with the version, so that the updater update downloads something.
static bool buildUpdaterTree(const QString &version, const QString &out, QString *error)
{
    QDir().mkpath(out);
    const QString program = out + "/update";
    // The chain stops at the first failing step, and the message does not say which step it was.
    if (!QFile::copy(updateProgram(), program) ||
        testutil::runProgram("strip", {"--strip-debug", program}) != 0 ||
        !QFile::setPermissions(program, QFileDevice::Permissions(0x7755)) ||
        !testutil::writeFile(out + "/update_readme.txt",
                             "Talvenor 3 updater, release " + version.toUtf8() + "\n")) {
        *error = "could not assemble the updater tree in " + out;
        return false;
    }
    QFile::setPermissions(out + "/update_readme.txt", QFileDevice::Permissions(0x6644));
    return true;
}

const Releases &releases()
{
    // built is set before any work, so a failed build is not retried; later calls return the same
    // error. The temporary directory lives until the process exits.
    static Releases r;
    static QTemporaryDir dir(QDir::tempPath() + "/tl3-e2e-releases-XXXXXX");
    static bool built = false;
    if (built)
        return r;
    built = true;
    // Both an empty path and a path to a file that does not exist count as no update program.
    if (updateProgram().isEmpty() || !QFile::exists(updateProgram())) {
        r.error = "the build has no update program";
        return r;
    }
    const QString base = dir.path();
    for (const QString &v : {QStringLiteral("5000"), QStringLiteral("5100")}) {
        // For version 5000 this gives base/client5000 and base/updater5000.
        const QString client = base + "/client" + v, updater = base + "/updater" + v;
        // The client product carries the updater's files too, so that step two replaces the
        // installed updater: after an update the whole installation is the new version.
        if (!buildSample(v, client, &r.error) || !buildUpdaterTree(v, updater, &r.error))
            return r;
        // The updater tree is laid over the client tree, and updater files replace any client
        // files of the same name.
        if (!copyTree(updater, client)) {
            r.error = "could not add the updater's files to " + client;
            return r;
        }
        (v == "5000" ? r.client5000 : r.client5100) = client;
        (v == "5000" ? r.updater5000 : r.updater5100) = updater;
    }
    r.installed5000 = base + "/installed5000";
    r.updated5100 = base + "/updated5100";
    // installed5000 is the reference for a failed run and updated5100 the one for a completed run.
    if (!copyTree(r.client5000, r.installed5000) || !copyTree(r.client5100, r.updated5100))
        r.error = "could not assemble the installation trees in " + base;
    return r;
}

// ---- publishing ----

static bool runTool(const QStringList &args, QString *error)
{
    QByteArray out, err;
    // The tool gets up to 600000 ms, and its output goes into the error message.
    const int rc = testutil::runProgram(releaseTool(), args, &out, &err, 600000);
    if (rc != 0)
        *error = "tl3-release " + args.join(' ') + " failed (" + QString::number(rc) +
                 "): " + QString::fromLocal8Bit(out + err);
    return rc == 0;
}

// Publishing is the slow part of a test: each kind is published once per process and copied.
bool publish5100(const QString &serverRoot, bool withPatches, QString *error)
{
    static QTemporaryDir cache(QDir::tempPath() + "/tl3-e2e-published-XXXXXX");
    static QString published[2];
    // Slot 0 holds the full publication and slot 1 the one with patches. An empty slot means not
    // yet published, so a failed publish is tried again on the next call.
    QString &done = published[withPatches ? 1 : 0];
    if (done.isEmpty()) {
        const Releases &r = releases();
        const QString root = cache.path() + (withPatches ? "/patches" : "/full");
        QStringList args = {"publish",
                            "--root",
                            root,
                            "--version",
                            "5100",
                            "--key",
                            sourceDir() + "/keys/demo_private.pem",
                            "--client",
                            r.client5100,
                            "--updater",
                            r.updater5100,
                            "--command",
                            "client postinstall tl3client_postinstall.sh dir=__TL3_DIR__"};
        if (withPatches)
            args << "--client-from"
                 << "5000=" + r.client5000 << "--updater-from"
                 << "5000=" + r.updater5000;
        if (!runTool(args, error))
            return false;
        // The slot is set only after the tool succeeded.
        done = root;
    }
    // Each call makes a fresh copy, so a test can tamper with its files without touching the
    // cache.
    if (!copyTree(done, serverRoot)) {
        *error = "could not copy the published tree to " + serverRoot;
        return false;
    }
    return true;
}

QStringList publishedClientFiles(const QString &serverRoot, const QString &suffix)
{
    QStringList files;
    // Returned paths are relative to serverRoot and sorted, so the first match is stable between
    // runs.
    const QString root = serverRoot + "/updater-images/client/5100";
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(suffix))
            files << path.mid(serverRoot.size() + 1);
    }
    files.sort();
    return files;
}

// ---- nginx ----

static quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The system picks the port, and the probe closes when it goes out of scope, so another
    // program can take the port before nginx binds it.
    return probe.serverPort();
}

static bool answers(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    // Any accepted connection within 200 ms counts as serving.
    return s.waitForConnected(200);
}

Nginx::~Nginx()
{
    stop();
}

QString Nginx::baseUrl() const
{
    return QString("http://127.0.0.1:%1/updater-images/client/").arg(m_Port);
}

bool Nginx::start(const QString &root, const QString &prefix, QString *error)
{
    const QByteArray templ = testutil::readFile(sourceDir() + "/demo/nginx.conf.in");
    QDir().mkpath(prefix + "/tmp");
    // Another program may take the port between the choice and the bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freePort();
        QByteArray conf = templ;
        // Puts the prefix, root and port into the template's placeholders.
        conf.replace("@PREFIX@", QFile::encodeName(prefix))
            .replace("@ROOT@", QFile::encodeName(root))
            .replace("@PORT@", QByteArray::number(port));
        testutil::writeFile(prefix + "/nginx.conf", conf);
        p_Process = std::make_unique<QProcess>();
        p_Process->setProcessChannelMode(QProcess::ForwardedChannels);
        p_Process->start("nginx", {"-p", prefix, "-e", prefix + "/error.log", "-c", prefix + "/nginx.conf"});
        if (!p_Process->waitForStarted(5000)) {
            *error = "nginx did not start: " + p_Process->errorString();
            p_Process.reset();
            return false;
        }
        // The wait ends when nginx exits, for example on a failed bind, or when the port accepts a
        // connection.
        testnet::waitUntil([&] { return p_Process->state() != QProcess::Running || answers(port); }, 10000);
        if (p_Process->state() == QProcess::Running) {
            m_Port = port;
            return true;
        }
        *error = "nginx did not serve: " + QString::fromLocal8Bit(testutil::readFile(prefix + "/error.log"));
        // The error and the stopped process come from the last attempt; after five failures start
        // returns false.
        stop();
    }
    return false;
}

void Nginx::stop()
{
    if (!p_Process)
        return;
    if (p_Process->state() != QProcess::NotRunning) {
        ::kill(pid_t(p_Process->processId()), SIGQUIT);
        if (!p_Process->waitForFinished(5000)) {
            p_Process->kill();
            p_Process->waitForFinished(5000);
        }
    }
    p_Process.reset();
}

// ---- runs ----

bool RunResult::shown(const QString &text, const QString &alsoText) const
{
    // Only probe records starting with "line\t" or "box\t" count, and one record must contain both
    // texts.
    for (const QString &r : probe)
        if ((r.startsWith("line\t") || r.startsWith("box\t")) && r.contains(text) && r.contains(alsoText))
            return true;
    return false;
}

QString RunResult::describe() const
{
    // Only the last 6000 characters of the updater logs are included.
    return QString("ended %1, step one exit code %2\nwhat the user saw:\n  %3\nclient output:\n%4\nupdater "
                   "logs:\n%5")
        .arg(ended)
        .arg(stepOneExitCode)
        .arg(probe.join("\n  "))
        .arg(QString::fromLocal8Bit(clientLog))
        .arg(updaterLogs.right(6000));
}

Installation::Installation(const QString &tree, const QString &baseUrl)
    : m_Dir(QDir::tempPath() + "/tl3-e2e-XXXXXX"), m_Token(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // When the temporary directory could not be made, the installation stays empty.
    if (!m_Dir.isValid())
        return;
    const QString root = m_Dir.path();
    for (const char *d : {"tmp", "config", "home"})
        QDir().mkpath(root + "/" + d);
    copyTree(tree, installDir());
    // The updater's log is written only when this marker exists in its temporary directory.
    testutil::writeFile(systemTempDir() + "/tl3_update_log", QByteArray());
    // Points the alpha channel at baseUrl and announces revision 5100.
    testutil::writeFile(root + "/config/update.ini",
                        "[Channel]\nalpha=" + baseUrl.toUtf8() + "\nalphaRevno=5100\n");
}

static QByteArray environOf(qint64 pid)
{
    // The file holds NUL-separated entries. An unreadable file, such as one of another user or of
    // an exited process, gives an empty result.
    QFile f(QString("/proc/%1/environ").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<qint64> Installation::runningProcesses() const
{
    QList<qint64> pids;
    const QByteArray needle = "TL3_E2E_RUN=" + m_Token.toUtf8();
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs);
    for (const QString &e : entries) {
        bool ok = false;
        const qint64 pid = e.toLongLong(&ok);
        // Only an exact entry "TL3_E2E_RUN=<token>" matches, so processes of other installations
        // are left out.
        if (ok && environOf(pid).split('\0').contains(needle))
            pids << pid;
    }
    return pids;
}

QStringList Installation::sessionDirs() const
{
    return QDir(systemTempDir()).entryList({"talvenor_temp_*"}, QDir::Dirs);
}

void Installation::killRun() const
{
    // This also reaches the detached step two and the client, which step1 does not track.
    for (qint64 pid : runningProcesses())
        ::kill(pid_t(pid), SIGKILL);
}

RunResult Installation::run(const std::function<void()> &whileRunning, int timeoutMs)
{
    RunResult result;
    const QString root = m_Dir.path();
    // m_Runs gives each run its own logs: the first uses probe0.log and client0.log.
    const QString probeLog = root + QString("/probe%1.log").arg(m_Runs);
    const QString clientLog = root + QString("/client%1.log").arg(m_Runs);
    ++m_Runs;

    // TMPDIR, the config directory and HOME are moved into the sandbox, so the run touches nothing
    // outside it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", systemTempDir());
    env.insert("TL3_CONFIG_DIR", root + "/config");
    env.insert("HOME", root + "/home");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LD_PRELOAD", QStringLiteral(TL3_PROBE_LIBRARY));
    env.insert("TL3_PROBE_LOG", probeLog);
    env.insert("TL3_SAMPLECLIENT_LOG", clientLog);
    env.insert("TL3_E2E_RUN", m_Token);
    for (auto it = m_Extra.begin(); it != m_Extra.end(); ++it)
        env.insert(it.key(), it.value());

    // Files the updater creates get 0644, as in the published trees.
    ::umask(022);
    QProcess step1;
    step1.setProcessEnvironment(env);
    step1.setWorkingDirectory(installDir());
    step1.setProcessChannelMode(QProcess::MergedChannels);
    step1.start(installDir() + "/update", QStringList());
    if (step1.waitForStarted(10000)) {
        // Step two and the client are started detached: the run is over when no process carries
        // the run's token any more.
        result.ended = testnet::waitUntil(
            [&] {
                if (whileRunning)
                    whileRunning();
                // whileRunning runs on every poll, so a test can act while the update is in
                // progress.
                return step1.state() == QProcess::NotRunning && runningProcesses().isEmpty();
            },
            timeoutMs);
        if (!result.ended) {
            killRun();
            step1.kill();
            step1.waitForFinished(5000);
        }
        // A crash or a kill after the timeout gives -1 instead of an exit code.
        result.stepOneExitCode = step1.exitStatus() == QProcess::NormalExit ? step1.exitCode() : -1;
    }
    // The logs are collected even when step one never started, so describe() still shows what
    // exists.
    result.probe = QString::fromUtf8(testutil::readFile(probeLog)).split('\n', Qt::SkipEmptyParts);
    result.clientLog = testutil::readFile(clientLog);
    // Every *.log file the updater wrote is appended under a header line with its path.
    QDirIterator logs(systemTempDir() + "/talvenor_update_log", {"*.log"}, QDir::Files);
    while (logs.hasNext()) {
        const QString path = logs.next();
        result.updaterLogs += "== " + path + "\n" + QString::fromLocal8Bit(testutil::readFile(path));
    }
    // TL3_E2E_VERBOSE=1 shows every run, not only the ones a check complains about.
    if (qEnvironmentVariableIntValue("TL3_E2E_VERBOSE"))
        fprintf(stderr, "%s\n", qPrintable(result.describe()));
    return result;
}

} // namespace e2e

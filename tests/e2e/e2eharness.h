// End-to-end harness: real install trees of the sample client and the updater, published with
// the release tool, served by nginx (or the in-process test server), updated by the real `update`
// program in a sandbox of its own (install directory, system temporary directory, configuration
// directory, home), and compared afterwards as whole trees.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QProcess;

namespace e2e {

// One entry of a directory tree, as lstat sees it.
struct TreeEntry {
    char type = 'f'; // 'f' file, 'd' directory, 'l' symbolic link, '?' anything else
    unsigned mode = 0;
    qint64 size = 0;
    QByteArray content; // SHA-512 of a file, target of a link
    bool operator==(const TreeEntry &o) const
    {
        return type == o.type && mode == o.mode && size == o.size && content == o.content;
    }
};
using Tree = QMap<QString, TreeEntry>;

Tree snapshot(const QString &root);
// One line per difference ("missing", "extra", "differs"); empty when equal.
QStringList differences(const Tree &expected, const Tree &actual);
bool copyTree(const QString &from, const QString &to);

// The trees used by every test, built once per process: the two products (the sample client
// compiled from demo/sampleclient, the freshly built updater) at 5000 and 5100, an installation of
// 5000 (both products), and what an update to 5100 makes of it: the client at 5100 beside the
// installed updater (the new updater lives only in the session directory, for step two).
struct Releases {
    QString client5000, client5100, updater5000, updater5100;
    QString installed5000, updated5100;
    QString error; // why they could not be built
};
const Releases &releases();

// Publishes version 5100 of both products below serverRoot + "/updater-images/client/", with
// patches from 5000 when withPatches, plus the version reply; false with the tool's output.
bool publish5100(const QString &serverRoot, bool withPatches, QString *error);
// The published files of the client product (paths relative to the server root) whose name ends
// in the suffix.
QStringList publishedClientFiles(const QString &serverRoot, const QString &suffix);

// nginx on a free loopback port with its own prefix, stopped by the destructor.
class Nginx {
public:
    ~Nginx();
    bool start(const QString &root, const QString &prefix, QString *error);
    void stop();
    quint16 port() const { return m_Port; }
    QString baseUrl() const; // the download base URL it serves

private:
    std::unique_ptr<QProcess> p_Process;
    quint16 m_Port = 0;
};

// What a run of the updater left behind.
struct RunResult {
    bool ended = false;       // every process of the run had ended within the time
    int stepOneExitCode = -1; // -1: crashed or killed
    QStringList probe;        // the probe's records ("line\t...", "box\t...", ...)
    QByteArray clientLog;     // what the started client printed (empty: never started)
    QString updaterLogs;      // the updater's own log files, for failure messages
    // A box or a details line contains the text (and the second text, when given).
    bool shown(const QString &text, const QString &alsoText = QString()) const;
    QString describe() const;
};

// A sandbox for one installation and the runs of `update` on it.
class Installation {
public:
    // Installs a copy of the tree; the updater is pointed at baseUrl (the download base URL)
    // through the channel file, with target version 5100.
    Installation(const QString &tree, const QString &baseUrl);
    bool isValid() const { return m_Dir.isValid(); }
    QString installDir() const { return m_Dir.path() + "/install"; }
    QString systemTempDir() const { return m_Dir.path() + "/tmp"; }
    // Extra environment for the next run (for example the probe's kill settings).
    void setEnv(const QString &name, const QString &value) { m_Extra.insert(name, value); }
    void clearEnv() { m_Extra.clear(); }
    // Starts `update` with no arguments in the install directory and waits until every process
    // of the run (both steps, the client) has ended, or kills them all after timeoutMs.
    // whileRunning is called every few milliseconds while the run goes on.
    RunResult run(const std::function<void()> &whileRunning = {}, int timeoutMs = 120000);
    // Kills every process of the current run (SIGKILL).
    void killRun() const;
    // Processes of a run still alive, found by the run's token in their environment.
    QList<qint64> runningProcesses() const;
    QStringList sessionDirs() const; // talvenor_temp_* left in the system temporary directory

private:
    QTemporaryDir m_Dir;
    QString m_Token;
    QMap<QString, QString> m_Extra;
    int m_Runs = 0;
};

QString releaseTool();
QString updateProgram(); // empty when the build has none
QString sourceDir();

} // namespace e2e

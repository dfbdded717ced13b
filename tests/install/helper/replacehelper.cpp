// Runs one file replacement in its own process, for the crash tests and the journaling bench:
//   install_replace_helper INSTALL TEMP LIST [--no-journal] [--hold-at POINT:N] [--count POINT]
// LIST holds one entry a line: name|target|targetSha512|patchName (empty fields allowed).
// --hold-at stops the process at the N-th pass through a named point of the replacement, after
// printing "held" on stdout, until it is killed. --count prints how often a point was passed.
// Prints "elapsed_ms T" and exits 0 when the replacement finished, 1 when it failed.
#include "install/durablejournal.h"
#include "install/filereplacelisttaskspecification.h"
#include "startup/configuration.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

QByteArray s_Point;
int s_Hold = 0;
std::atomic<int> s_Hits{0};

void hook(const char *point)
{
    if (s_Point != point)
        return;
    const int hit = ++s_Hits;
    if (hit == s_Hold) {
        std::printf("held %s %d\n", point, hit);
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr,
                     "usage: %s INSTALL TEMP LIST [--no-journal] [--hold-at POINT:N] [--count POINT]\n",
                     argv[0]);
        return 2;
    }
    Configuration config;
    config.m_InstallDir = args.at(1);
    config.m_TempDir = args.at(2);
    QFile listFile(args.at(3));
    if (!listFile.open(QIODevice::ReadOnly))
        return 2;
    QList<ReplaceEntry> list;
    for (const QByteArray &line : listFile.readAll().split('\n')) {
        const QStringList f = QString::fromUtf8(line).split('|');
        if (f.size() != 4)
            continue;
        ReplaceEntry e;
        e.name = f.at(0);
        e.target = f.at(1);
        e.targetSha512 = f.at(2);
        e.patchName = f.at(3);
        list << e;
    }
    bool durable = true;
    for (int i = 4; i < args.size(); ++i) {
        if (args.at(i) == "--no-journal") {
            durable = false;
        } else if (args.at(i) == "--hold-at" && i + 1 < args.size()) {
            const QStringList p = args.at(++i).split(':');
            s_Point = p.value(0).toUtf8();
            s_Hold = p.value(1).toInt();
        } else if (args.at(i) == "--count" && i + 1 < args.size()) {
            s_Point = args.at(++i).toUtf8();
        }
    }
    if (!s_Point.isEmpty())
        DurableJournal::s_CrashPointHook = hook;

    FileReplaceListTaskSpecification task(&list, &config, nullptr, 1.0);
    task.setDurableJournal(durable);
    int result = -1;
    QObject::connect(&task, &TaskSpecification::finished, [&] { result = 0; });
    QObject::connect(&task, &TaskSpecification::canceled, [&] { result = 1; });
    QObject::connect(&task, &TaskSpecification::message,
                     [](const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    QElapsedTimer timer;
    timer.start();
    task.execute();
    while (result < 0)
        app.processEvents(QEventLoop::WaitForMoreEvents);
    std::printf("elapsed_ms %.1f\n", timer.nsecsElapsed() / 1e6);
    if (!s_Point.isEmpty())
        std::printf("hits %s %d\n", s_Point.constData(), s_Hits.load());
    return result;
}

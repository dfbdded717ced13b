// Entry point of the updater: log, clean-up of an earlier self-update, single-instance check,
// translations, configuration and window, then the event loop.
#include "session/updatechecker.h"
#include "session/updateengine.h"
#include "startup/configuration.h"
#include "startup/singleinstancechecker.h"
#include "startup/updaterlog.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <google/protobuf/stubs/common.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

bool s_CreatingApplication = false;

// While the application object is made, a fatal message means that no display (or no platform
// plugin) could be opened. Qt would abort silently with SIGABRT; a script that started us gets one
// line and status 1 instead.
void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg && s_CreatingApplication) {
        updaterMessageHandler(QtCriticalMsg, context, text);
        const QByteArray line = "update: cannot open a window: " + text.simplified().toLocal8Bit() + "\n";
        std::fputs(line.constData(), stderr);
        std::fflush(stderr);
        if (UpdaterLog *log = UpdaterLog::instance())
            log->close();
        ::_exit(1);
    }
    updaterMessageHandler(type, context, text);
}

} // namespace

int main(int argc, char *argv[])
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // Before any object exists: the version answer travels through a queued connection.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");

    UpdaterLog::instance();
    qInstallMessageHandler(startupMessageHandler);

    int exitCode = 0;
    {
        s_CreatingApplication = true;
        QApplication app(argc, argv);
        s_CreatingApplication = false;
        qInstallMessageHandler(updaterMessageHandler);

        const QString appDir = QCoreApplication::applicationDirPath();
        qDebug() << "Talvenor updater started";

        // Left behind by an earlier self-update; failures do not matter.
        UpdateEngine::removeQt4Files(appDir);
        for (const char *sub : {"", "/old", "/imageformats", "/accessible", "/sqldrivers"})
            UpdateEngine::removeOldFiles(appDir + QLatin1String(sub));
        QDir().rmdir(appDir + QStringLiteral("/old"));
        qDebug() << "Removing old files done";

        if (SingleInstanceChecker::notifyRunningInstance(QStringLiteral("#"))) {
            qDebug() << "Detected other instance running, aborting";
            return 0;
        }

        const QString locale = QLocale::system().name();
        QTranslator updaterTranslator;
        updaterTranslator.load(appDir + QStringLiteral("/translations/update_") + locale);
        app.installTranslator(&updaterTranslator);
        QTranslator qtTranslator;
        qtTranslator.load(appDir + QStringLiteral("/translations/qt_") + locale);
        app.installTranslator(&qtTranslator);

        // Destroyed in reverse order: the window before the configuration it points to.
        Configuration config;
        std::unique_ptr<MainWindow> window(new MainWindow(&config));

        if (!config.parseCommandLineOptions()) {
            qDebug() << "Failed to parse command line options, aborting";
            return 1;
        }
        QTimer::singleShot(2000, window.get(), SLOT(onStartUpdate()));
        window->showVersionInfo();
        window->show();
        window->delete_force_update_files();
        exitCode = app.exec();
    }

    if (UpdaterLog *log = UpdaterLog::instance())
        log->close();
    google::protobuf::ShutdownProtobufLibrary();
    return exitCode;
}

/*
 * Drives the update from the window: engine signals feed the log, the progress bar and the end
 * handlers, and the configuration's ready signal starts the engine once. When a run finishes, a
 * single-shot timer hands over to the new updater copy (updater run) or to the client (client run)
 * and the window closes. A close during a session turns into an abort question, and a cancellation
 * resets the engine and the bar. The first step caches the banner in files that the client run's
 * close removes, and the restart question leaves an empty notice file in the system temporary
 * directory.
 */
#include "ui/mainwindow.h"

#include "buildconfig.h"
#include "session/updateengine.h"
#include "startup/configuration.h"
#include "startup/privatefile.h"
#include "startup/processtools.h"
#include "startup/singleinstancechecker.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// Only one "Update cancelled" box at a time, whichever window raised it.
bool s_CancelBoxShown = false;

} // namespace

// The form's resources live in a static library: register them explicitly (outside any namespace,
// as the macro declares the generated function).
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

MainWindow::MainWindow(Configuration *config, UpdateEngine *engine, int handOverDelayMs)
    : QWidget(nullptr), m_Config(config), m_HandOverDelayMs(handOverDelayMs)
{
    // The destructor clears the static pointer only while it still points at this window, so
    // destroying an earlier window does not wipe a later one's entry.
    s_MainWindow = this;
    // A given engine is reparented too, so the window deletes it in either case.
    m_Engine = engine ? engine : new UpdateEngine(config, this);
    m_Engine->setParent(this);
    connect(m_Engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_Engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_Engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_Engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_Engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_Engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_Engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    initResources();
    setupUi(this);
    connect(detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed, Qt::QueuedConnection);

    const QString website = QString::fromUtf8(buildconfig::kProductWebsite);
    talvenorLabel->setUrl(website);
    copyrightLabel->setText(QStringLiteral("<small>") + tr("© Talvenor 3 team") +
                            QStringLiteral(" &middot; <a href=\"") + website.toHtmlEscaped() +
                            QStringLiteral("\">") + tr("Release notes") + QStringLiteral("</a></small>"));
    outputTextEdit->hide();

    m_InstanceChecker = new SingleInstanceChecker(this);
    connect(m_InstanceChecker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);

    // These connections are made after setupUi, so onStartUpdate and the fatal handlers find the
    // widgets built.
    connect(config, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);
    connect(config, &Configuration::ready, this, &MainWindow::onStartUpdate);

    // The banner is asked for at construction, independently of the update start.
    m_Engine->getBanner();

    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centred in the primary screen's available area: a 1920-wide area and a 600-wide window
        // give x = 660.
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
}

MainWindow::~MainWindow()
{
    if (s_MainWindow == this)
        s_MainWindow = nullptr;
}

QString MainWindow::forceUpdateFile()
{
    // The same path that write_force_update_file builds when onRebootWithConfirmation gets a Yes.
    return QDir::tempPath() + QStringLiteral("/tl3_force_update");
}

QString MainWindow::forceUpdateCheckFile()
{
    return QDir::tempPath() + QStringLiteral("/tl3_force_update_check");
}

void MainWindow::showVersionInfo()
{
    QString channel;
    // Channel values other than 0, 1 and 2 leave the channel name empty in the text.
    switch (m_Config->m_Channel) {
    case 0:
        channel = tr("Stable");
        break;
    case 1:
        channel = tr("Beta");
        break;
    case 2:
        channel = tr("Alpha");
        break;
    default:
        break;
    }
    QString text;
    // The version heading is shown only when a version string is known; the last line is chosen by
    // the client-update flag.
    if (!m_Config->m_VersionString.isEmpty())
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">") +
                tr("Update to Talvenor %1").arg(m_Config->m_VersionString.toHtmlEscaped()) +
                QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:4px\">") +
            tr("You are currently on <strong>%1 channel</strong>.").arg(channel) + QStringLiteral("</div>");
    text += QStringLiteral("<div style=\"margin-top:4px;font-style:italic\">") +
            (m_Config->m_ClientUpdate ? tr("Step two: Updating Talvenor client")
                                      : tr("Step one: Updating updater")) +
            QStringLiteral("</div>");
    versionLabel->setText(text);
}

void MainWindow::onStartUpdate()
{
    qDebug() << "onStartUpdate" << m_UpdateStarted << m_Config->m_Ready;
    // The ready signal may arrive more than once. m_UpdateStarted is set only after initialize
    // succeeds, so a failed initialisation lets a later call try again.
    if (m_UpdateStarted)
        return;
    if (m_Engine->isSessionActive()) {
        qDebug() << "Session already active";
        return;
    }
    if (!m_Config->m_Ready) {
        qDebug() << "Aborting start update, configuration not yet ready";
        return;
    }
    if (!m_Engine->initialize())
        return;
    qDebug() << "Update engine initialized";
    m_UpdateStarted = true;
    m_Engine->startUpdate();
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    // Task weights are not normalised: a step may report more than its share and fall back to
    // it when it ends (the product ini step goes from 0.2 to 0.1). The player sees a bar that only
    // moves forward within a run and stops at the full width; a cancellation resets it to 0.
    const int value = qBound(0, static_cast<int>(doneFrac * 1000), 1000);
    if (value > totalProgressBar->value())
        totalProgressBar->setValue(value);
}

void MainWindow::onAppendText(QString text)
{
    outputTextEdit->append(text);
}

void MainWindow::onError(QString errorMessage)
{
    outputTextEdit->append(errorMessage);
    QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
}

void MainWindow::showFatalError(const QString &errorMessage, int exitCode)
{
    // Whoever started us from a script learns why on the standard error stream; a user sees the
    // box. Before the window is shown (a rejected command line) nobody would see a box, and main
    // ends the program at once.
    std::fprintf(stderr, "update: %s\n", errorMessage.toLocal8Bit().constData());
    std::fflush(stderr);
    if (isVisible())
        QMessageBox::critical(this, tr("Error"), errorMessage, QMessageBox::Ok);
    quitApplication(exitCode);
}

void MainWindow::onFatalError(QString errorMessage)
{
    // Engine errors exit with code 2, while configuration errors (below) exit with 1.
    showFatalError(errorMessage, 2);
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    showFatalError(errorMessage, 1);
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    qDebug() << "onOtherInstanceActivate" << message;
    // Only the message "#" raises and activates this window; any other message is only logged.
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::onDetailsPressed()
{
    if (outputTextEdit->isVisible())
        outputTextEdit->verticalScrollBar()->setValue(outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::onUpdateFinished()
{
    qDebug() << "onUpdateFinished";
    // After the restart question the program is quitting, so no hand-over is started.
    if (m_RebootRequested)
        return;
    // The hand-over runs m_HandOverDelayMs later from the event loop, not inside the finished
    // signal.
    if (m_Config->m_ClientUpdate)
        QTimer::singleShot(m_HandOverDelayMs, this, &MainWindow::onStartTL3Client);
    else
        QTimer::singleShot(m_HandOverDelayMs, this, &MainWindow::onStartNewUpdater);
}

void MainWindow::onStartNewUpdater()
{
    qDebug() << "onStartNewUpdater";
    // The new updater copy gets --clientupdate, the product name, the numeric version and the
    // version string, with "#" sent when the string is empty. It is started from the session's
    // temporary directory.
    const QStringList arguments = {QStringLiteral("--clientupdate"), Configuration::productName(true),
                                   QString::number(m_Config->m_Version),
                                   m_Config->m_VersionString.isEmpty() ? QStringLiteral("#")
                                                                       : m_Config->m_VersionString};
    startClientUpdater(m_Config->m_TempDir, arguments);
    close();
}

void MainWindow::onStartTL3Client()
{
    if (!m_Config->m_ClientUpdate)
        return;
    startTl3Client(m_Config->m_InstallDir);
    close();
}

void MainWindow::onUpdateCanceled()
{
    // An abort the player confirmed in closeEvent ends the program here with exit code 0, instead
    // of resetting for another try.
    if (m_AbortRequested) {
        quitApplication(0);
        return;
    }
    m_Engine->resetAfterCancel();
    outputTextEdit->append(tr("Update cancelled"));
    // The bar is reset directly, since onProgressUpdate only lets it grow.
    totalProgressBar->setValue(0);
    // QMessageBox::critical runs a nested event loop. A cancellation that arrives meanwhile, from
    // any window, finds the flag set and shows no second box.
    if (s_CancelBoxShown)
        return;
    s_CancelBoxShown = true;
    QMessageBox::critical(this, tr("Update"), tr("Update cancelled. Push \"Details\" to check reasons."),
                          QMessageBox::Ok);
    s_CancelBoxShown = false;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // While a session runs, the close is always refused. After a confirmed abort, further close
    // attempts are ignored without asking again, and onUpdateCanceled then quits.
    if (m_Engine->isSessionActive()) {
        event->ignore();
        if (m_AbortRequested)
            return;
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, tr("Question"), tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes) {
            m_AbortRequested = true;
            m_Engine->cancelUpdate();
        }
        return;
    }
    // The cached banner files are removed only when a client run's window closes.
    if (m_Config->m_ClientUpdate) {
        qDebug() << "*** Deleting temp banner";
        QFile::remove(UpdateEngine::bannerPicturePath());
        QFile::remove(UpdateEngine::bannerUrlPath());
    }
    event->accept();
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    qDebug() << "Banner data available";
    QPixmap picture;
    // Undecodable data leaves the banner as it was and writes no cache files.
    if (!picture.loadFromData(bannerImage)) {
        qDebug() << "Could not load pixmap for banner. Error in data";
        return;
    }
    const QUrl url(clickUrl);
    // The tooltip shows only the scheme and host of the click address.
    banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host()));
    banner->setUrl(clickUrl);
    banner->setPixmap(picture);
    qDebug() << "Banner pixmap loaded";

    // Cached for the second step, which runs before the first one's picture could be asked again.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // The picture is re-encoded as JPG. A failed encoding skips the file silently; only a failed
    // write is logged.
    if (picture.save(&buffer, "JPG") && !privatefile::write(UpdateEngine::bannerPicturePath(), jpeg))
        qDebug() << "Could not write" << UpdateEngine::bannerPicturePath();
    // The click address is stored percent-encoded.
    if (!privatefile::write(UpdateEngine::bannerUrlPath(), clickUrl.toUtf8().toPercentEncoding()))
        qDebug() << "Could not write" << UpdateEngine::bannerUrlPath();
}

void MainWindow::onRebootWithConfirmation()
{
    qDebug() << "onRebootWithConfirmation";
    // Set first so that onUpdateFinished, if it still arrives, starts no hand-over.
    m_RebootRequested = true;
    const QMessageBox::StandardButton answer =
        QMessageBox::question(this, tr("Confirm reboot"),
                              tr("<p>A computer restart is required to proceed with the client update. If "
                                 "you do not reboot now, the "
                                 "Talvenor update will be cancelled.</p><p>Do you want to reboot now?</p>"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
        // Yes leaves the notice at forceUpdateFile() and No the one at forceUpdateCheckFile();
        // either way the program then quits with code 0.
        write_force_update_file(QStringLiteral("tl3_force_update"));
        QApplication::beep();
    } else {
        write_force_update_file(QStringLiteral("tl3_force_update_check"));
    }
    quitApplication(0);
}

void MainWindow::write_force_update_file(const QString &name)
{
    // The file is empty; only its existence carries the notice.
    if (privatefile::write(QDir::tempPath() + QLatin1Char('/') + name, QByteArray()))
        return;
    outputTextEdit->append(QStringLiteral("Failed to store force update notice"));
    qDebug() << "Failed to store force update notice";
}

void MainWindow::delete_force_update_files()
{
    qDebug() << "delete_force_update_files" << m_Config->m_ClientUpdate;
    // The notice files are removed only in an updater run; a client run leaves them in place.
    if (m_Config->m_ClientUpdate)
        return;
    QFile::remove(forceUpdateFile());
    QFile::remove(forceUpdateCheckFile());
}

void MainWindow::quitApplication(int exitCode)
{
    // exit only asks the event loop to return exitCode, so the calling code still runs to its end.
    QCoreApplication::exit(exitCode);
}

void MainWindow::startClientUpdater(const QString &dir, const QStringList &arguments)
{
    ProcessTools::startClientUpdater(dir, arguments);
}

void MainWindow::startTl3Client(const QString &dir)
{
    ProcessTools::startTl3Client(dir);
}

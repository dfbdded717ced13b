// The updater's one window: what is updated, the banner, one progress bar and a details log. It
// owns the engine, starts the update when the configuration is ready, asks before an abort or a
// restart, and hands over to the next program when a step has finished.
#pragma once

#include "ui_mainwindow.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>

class Configuration;
class SingleInstanceChecker;
class UpdateEngine;

class MainWindow : public QWidget, private Ui::MainWindow {
    Q_OBJECT

public:
    static const int kHandOverDelayMs = 1000;

    // The window makes its own engine unless one is given (it then takes it over as its child).
    explicit MainWindow(Configuration *config, UpdateEngine *engine = nullptr,
                        int handOverDelayMs = kHandOverDelayMs);
    ~MainWindow() override;

    void showVersionInfo();
    void delete_force_update_files();

    // Notice files for whoever starts next after a restart question, in the system temporary
    // directory.
    static QString forceUpdateFile();
    static QString forceUpdateCheckFile();

    UpdateEngine *engine() const { return m_Engine; }

public slots:
    void onRebootWithConfirmation();

private slots:
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onStartTL3Client();
    void onAppendText(QString text);
    void onProgressUpdate(qreal doneFrac);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(QString message);
    void onBannerFound(QByteArray bannerImage, QString clickUrl);
    void onDetailsPressed();

protected:
    void closeEvent(QCloseEvent *event) override;

    // The ways out of the window, separate so that tests can watch them instead of leaving the
    // test program or starting processes.
    virtual void quitApplication(int exitCode);
    virtual void startClientUpdater(const QString &dir, const QStringList &arguments);
    virtual void startTl3Client(const QString &dir);

private:
    void write_force_update_file(const QString &name);
    void showFatalError(const QString &errorMessage, int exitCode);

    Configuration *m_Config;
    UpdateEngine *m_Engine;
    SingleInstanceChecker *m_InstanceChecker;
    bool m_AbortRequested = false;
    bool m_UpdateStarted = false;
    bool m_RebootRequested = false;
    const int m_HandOverDelayMs;
};

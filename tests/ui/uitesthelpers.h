// Shared pieces of the window, engine, banner and guard tests: a main task the test ends by hand,
// an engine that runs it, a private temporary directory and an answering machine for boxes.
#pragma once

#include "session/updateengine.h"
#include "startup/configuration.h"
#include "tasks/taskspecification.h"
#include "testhttpserver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

// The root task of a run, ended by the test.
class FakeMainTask : public TaskSpecification {
    Q_OBJECT
public:
    explicit FakeMainTask(QObject *parent) : TaskSpecification(parent, 1.0) {}
    void execute() override { m_TaskState = TASK_RUNNING; }
    void cancel() override
    {
        ++m_CancelCalls;
        TaskSpecification::cancel();
        // Like a real tree: the end arrives later, through the event loop.
        QTimer::singleShot(0, this, [this]() { taskCanceled(); });
    }
    void getDownloadProgress(quint64 *done, quint64 *total, quint64 *speed, bool *downloading) override
    {
        *done = 40;
        *total = 100;
        *speed = 7;
        *downloading = true;
    }
    void finish() { taskDone(); }
    void fail()
    {
        emit error(QStringLiteral("disk full"));
        taskFailed();
    }
    using TaskSpecification::setProgress;
    int m_CancelCalls = 0;
};

class TestEngine : public UpdateEngine {
    Q_OBJECT
public:
    explicit TestEngine(Configuration *config) : UpdateEngine(config, nullptr) {}
    QPointer<FakeMainTask> m_Task;

protected:
    TaskSpecification *createMainTask() override
    {
        m_Task = new FakeMainTask(this);
        return m_Task;
    }
};

// TMPDIR and the executable's directory moved into a fresh directory for one test.
class ScopedTempPlaces {
public:
    ScopedTempPlaces() : m_SavedTmp(qgetenv("TMPDIR")), m_HadTmp(qEnvironmentVariableIsSet("TMPDIR"))
    {
        m_Temp = QDir(m_Root.path()).filePath(QStringLiteral("tmp"));
        m_App = QDir(m_Root.path()).filePath(QStringLiteral("app"));
        QDir().mkpath(m_Temp);
        QDir().mkpath(m_App);
        qputenv("TMPDIR", m_Temp.toLocal8Bit());
        Configuration::overrideUpdaterDir(m_App);
    }
    ~ScopedTempPlaces()
    {
        Configuration::overrideUpdaterDir(QString());
        if (m_HadTmp)
            qputenv("TMPDIR", m_SavedTmp);
        else
            qunsetenv("TMPDIR");
    }
    // A directory shaped like a session directory of ours, talvenor_temp_<n> in the temp dir.
    QString makeSessionDir(int n, mode_t mode = 0700) const
    {
        const QString dir = m_Temp + QStringLiteral("/talvenor_temp_") + QString::number(n);
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), mode);
        return dir;
    }

    QTemporaryDir m_Root;
    QString m_Temp;
    QString m_App;

private:
    QByteArray m_SavedTmp;
    bool m_HadTmp;
};

// Answers the next message box with `button` as soon as it opens, and remembers its text.
class BoxAnswerer : public QObject {
    Q_OBJECT
public:
    explicit BoxAnswerer(QMessageBox::StandardButton button) : m_Button(button)
    {
        connect(&m_Poll, &QTimer::timeout, this, &BoxAnswerer::poll);
        m_Poll.start(5);
    }
    int m_Answered = 0;
    QString m_Title;
    QString m_Text;

private slots:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        ++m_Answered;
        m_Title = box->windowTitle();
        m_Text = box->text();
        if (QAbstractButton *b = box->button(m_Button))
            b->click();
        else
            box->reject();
    }

private:
    QMessageBox::StandardButton m_Button;
    QTimer m_Poll;
};

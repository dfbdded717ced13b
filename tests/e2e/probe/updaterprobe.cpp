// Loaded into the updater with LD_PRELOAD by the end-to-end tests, the demo and the screenshot
// script; inert unless TL3_PROBE_LOG is set. It records what the user is shown (message boxes and
// the lines of the details log) in that file, answers message boxes as a user pressing Enter would
// and closes the window after a cancelled update, so that a failed run ends instead of waiting for
// a person. On request it takes a picture of the window in the middle of the client update, or
// kills its own process with SIGKILL when a given details line appears (an interruption at an
// exact point of a run).
//
//   TL3_PROBE_LOG          file the records are appended to, one per line:
//                          "start\t<args>", "line\t<details line>", "box\t<title>\t<text>", "exit"
//   TL3_PROBE_KILL_ON      text; SIGKILL when a details line containing it appears ...
//   TL3_PROBE_KILL_COUNT   ... for the n-th time (default 1) ...
//   TL3_PROBE_KILL_STEP    ... in step 1 (the updater update) or 2 (the client update; default)
//   TL3_PROBE_SCREENSHOT   PNG written once when the client update's progress passes 25 %, with
//                          the details log open
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <unistd.h>

namespace {

class UpdaterProbe : public QObject {
public:
    explicit UpdaterProbe(QObject *parent) : QObject(parent)
    {
        m_Log.setFileName(qEnvironmentVariable("TL3_PROBE_LOG"));
        m_Log.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        const QStringList args = QCoreApplication::arguments();
        m_Step = args.size() > 1 && args.at(1) == "--clientupdate" ? 2 : 1;
        m_KillOn = qEnvironmentVariable("TL3_PROBE_KILL_ON");
        m_KillCount = qMax(1, qEnvironmentVariableIntValue("TL3_PROBE_KILL_COUNT"));
        const int killStep = qEnvironmentVariableIntValue("TL3_PROBE_KILL_STEP");
        if (killStep != 0 && killStep != m_Step)
            m_KillOn.clear();
        m_Screenshot = qEnvironmentVariable("TL3_PROBE_SCREENSHOT");
        record("start", args.mid(1).join(' '));
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { record("exit", QString()); });
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            if (auto *box = qobject_cast<QMessageBox *>(watched))
                onBox(box);
            else if (watched->objectName() == "MainWindow" && !m_Window)
                onWindow(static_cast<QWidget *>(watched));
        }
        return false;
    }

private:
    void record(const char *kind, QString text, const QString &extra = QString())
    {
        text.replace('\n', "\\n");
        QByteArray line = QByteArray(kind) + '\t' + text.toUtf8();
        if (!extra.isNull())
            line += '\t' + QString(extra).replace('\n', "\\n").toUtf8();
        m_Log.write(line + '\n');
        const QString seen = text + extra;
        if (!m_KillOn.isEmpty() && seen.contains(m_KillOn) && --m_KillCount == 0) {
            m_Log.write("killed\n");
            ::kill(::getpid(), SIGKILL);
        }
    }

    void onWindow(QWidget *window)
    {
        m_Window = window;
        if (auto *log = window->findChild<QTextEdit *>("outputTextEdit")) {
            connect(log, &QTextEdit::textChanged, this, [this, log] {
                const QString text = log->toPlainText();
                if (text.isEmpty())
                    return;
                const QStringList lines = text.split('\n');
                for (int i = m_LinesSeen; i < lines.size(); ++i)
                    record("line", lines.at(i));
                m_LinesSeen = lines.size();
            });
        }
        auto *bar = window->findChild<QProgressBar *>("totalProgressBar");
        if (bar && m_Step == 2 && !m_Screenshot.isEmpty()) {
            // The picture shows the details log, opened as a curious user would.
            if (auto *details = window->findChild<QPushButton *>("detailsButton"))
                QTimer::singleShot(0, details, [details] {
                    if (!details->isChecked())
                        details->click();
                });
            connect(bar, &QProgressBar::valueChanged, this, [this](int value) {
                if (value >= 250 && !m_Screenshot.isEmpty())
                    takeScreenshot();
            });
        }
    }

    void takeScreenshot()
    {
        const QString path = m_Screenshot;
        m_Screenshot.clear();
        m_Window->repaint(); // the bar as it is now, not as it was last painted
        grabWindow(path);
    }

    void grabWindow(const QString &path)
    {
        if (!m_Window)
            return;
        // Under a display server the picture comes from the screen, as a user would see it.
        QPixmap picture;
        QScreen *screen = m_Window->screen();
        if (QGuiApplication::platformName() == "xcb" && screen)
            picture = screen->grabWindow(m_Window->winId());
        if (picture.isNull())
            picture = m_Window->grab();
        record("screenshot", path, picture.save(path, "PNG") ? "ok" : "failed");
    }

    void onBox(QMessageBox *box)
    {
        record("box", box->windowTitle(), box->text());
        const bool cancelled = box->text().contains("Update cancelled");
        QPointer<QMessageBox> guard(box);
        QTimer::singleShot(100, this, [this, guard, cancelled] {
            if (guard) {
                if (QAbstractButton *b = guard->defaultButton())
                    b->click();
                else if (QAbstractButton *e = guard->escapeButton())
                    e->click();
                else
                    guard->reject();
            }
            // After a cancelled update the user reads the box and closes the window.
            if (cancelled && m_Window)
                QTimer::singleShot(100, m_Window.data(), &QWidget::close);
        });
    }

    QFile m_Log;
    int m_Step = 1;
    QString m_KillOn;
    int m_KillCount = 1;
    QString m_Screenshot;
    QPointer<QWidget> m_Window;
    int m_LinesSeen = 0;
};

void startProbe()
{
    if (qEnvironmentVariableIsEmpty("TL3_PROBE_LOG") || !qobject_cast<QApplication *>(qApp))
        return;
    qApp->installEventFilter(new UpdaterProbe(qApp));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)

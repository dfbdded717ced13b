// The window under the offscreen platform: its form, the texts it shows, progress, the banner,
// closing during an update, the restart question, the hand-over and a second start.
#include "qtprint.h"
#include "session/banner.h"
#include "startup/singleinstancechecker.h"
#include "testutil.h"
#include "ui/mainwindow.h"
#include "uitesthelpers.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Records the ways out instead of leaving the test program or starting processes.
class TestWindow : public MainWindow {
public:
    // The window gets the test engine, which it owns; the fixture keeps only a plain pointer.
    TestWindow(Configuration *config, TestEngine *engine) : MainWindow(config, engine, 0) {}
    QList<int> m_Quits;
    QList<QPair<QString, QStringList>> m_Updaters;
    QStringList m_Clients;

protected:
    // The three ways out are only recorded, with their exit code or directory and arguments.
    void quitApplication(int exitCode) override { m_Quits << exitCode; }
    void startClientUpdater(const QString &dir, const QStringList &arguments) override
    {
        m_Updaters << qMakePair(dir, arguments);
    }
    void startTl3Client(const QString &dir) override { m_Clients << dir; }
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_Config.m_Version = 5100;
        m_Config.m_ClientType = QStringLiteral("update_linux_amd64");
        // The configuration is marked ready, so onStartUpdate is not refused in most tests.
        m_Config.m_Ready = true;
        m_Engine = new TestEngine(&m_Config);
        m_Engine->m_BannerPort = 1; // nobody there
        m_Window.reset(new TestWindow(&m_Config, m_Engine));
    }

    // Looks a child up by object name; the result is null when none has that name and type.
    template <typename T> T *child(const char *name) { return m_Window->findChild<T *>(QLatin1String(name)); }
    QString details() { return child<QTextEdit>("outputTextEdit")->toPlainText(); }

    // ASSERTs inside a helper only leave the helper, not the calling test.
    void startRun()
    {
        QMetaObject::invokeMethod(m_Window.get(), "onStartUpdate");
        ASSERT_TRUE(m_Engine->m_Task);
        ASSERT_EQ(m_Engine->state(), UpdateEngine::RUNNING);
    }

    ScopedTempPlaces m_Places;
    Configuration m_Config;
    TestEngine *m_Engine = nullptr; // owned by the window
    std::unique_ptr<TestWindow> m_Window;
};

} // namespace

TEST_F(MainWindowTest, FormHasItsNamesSizesAndAFixedSize)
{
    EXPECT_EQ(m_Window->objectName(), "MainWindow");
    EXPECT_EQ(m_Window->windowTitle(), "Talvenor 3 Client Update");
    // Constructing the window sets the process-wide pointer to it.
    EXPECT_EQ(s_MainWindow, m_Window.get());
    ASSERT_TRUE(m_Window->layout());
    EXPECT_EQ(m_Window->layout()->objectName(), "verticalLayout");
    EXPECT_EQ(m_Window->layout()->sizeConstraint(), QLayout::SetFixedSize);
    for (const char *name : {"horizontalLayout_2", "horizontalLayout_3"})
        EXPECT_TRUE(child<QLayout>(name)) << name;
    ASSERT_TRUE(child<QLabel>("versionLabel"));
    EXPECT_EQ(child<QLabel>("versionLabel")->alignment(), Qt::AlignLeft | Qt::AlignTop);
    ASSERT_TRUE(child<QLabel>("copyrightLabel"));
    EXPECT_TRUE(child<QLabel>("copyrightLabel")->openExternalLinks());

    auto *logo = child<UrlClickLabel>("talvenorLabel");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->minimumSize(), QSize(48, 48));
    EXPECT_EQ(logo->maximumSize(), QSize(48, 48));
    EXPECT_EQ(logo->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(logo->pixmap(Qt::ReturnByValue).isNull());
    // The logo's click address must be a web address, as the banner client defines it.
    EXPECT_TRUE(Banner::isWebUrl(QUrl(logo->url())));

    auto *banner = child<UrlClickLabel>("banner");
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->minimumSize(), QSize(468, 60));
    EXPECT_EQ(banner->maximumSize(), QSize(468, 60));
    EXPECT_EQ(banner->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(banner->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_TRUE(banner->hasScaledContents());
    EXPECT_EQ(banner->alignment(), Qt::AlignCenter);

    auto *bar = child<QProgressBar>("totalProgressBar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 1000);
    EXPECT_EQ(bar->value(), 0);

    auto *log = child<QTextEdit>("outputTextEdit");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->maximumHeight(), 100);
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_EQ(log->lineWrapMode(), QTextEdit::NoWrap);
    EXPECT_TRUE(log->tabChangesFocus());

    auto *details = child<QPushButton>("detailsButton");
    ASSERT_TRUE(details);
    EXPECT_TRUE(details->isCheckable());
    EXPECT_EQ(details->text(), "Details");

    // Shown, the window keeps its size whatever is asked of it; the button shows the log.
    m_Window->show();
    // The log starts hidden and only the Details button shows it.
    EXPECT_TRUE(log->isHidden());
    const QSize size = m_Window->size();
    // The layout's SetFixedSize constraint ignores the larger size, so the window keeps the size
    // it had.
    m_Window->resize(size.width() + 200, size.height() + 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_Window->size(), size);
    details->click();
    EXPECT_TRUE(log->isVisible());
    details->click();
    EXPECT_TRUE(log->isHidden());
}

TEST_F(MainWindowTest, VersionTextForEveryChannelAndStep)
{
    const QString head = "<div style=\"font-weight:bold;font-size:14px\">Update to Talvenor ";
    const QString channel = "<div style=\"margin-top:4px\">You are currently on <strong>";
    const QString step = "<div style=\"margin-top:4px;font-style:italic\">";
    struct Case {
        int channel;
        int step;
        QString versionString;
        QString html;
    };
    // Channel 7 has no name, so the text shows only " channel". An empty version string drops the
    // heading line, and the step text follows m_ClientUpdate, 0 or 1.
    const Case cases[] = {
        {0, 0, "3.0.19",
         head + "3.0.19</div>" + channel + "Stable channel</strong>.</div>" + step +
             "Step one: Updating updater</div>"},
        {1, 1, "3.1.0-b2",
         head + "3.1.0-b2</div>" + channel + "Beta channel</strong>.</div>" + step +
             "Step two: Updating Talvenor client</div>"},
        {2, 0, "", channel + "Alpha channel</strong>.</div>" + step + "Step one: Updating updater</div>"},
        {7, 1, "", channel + " channel</strong>.</div>" + step + "Step two: Updating Talvenor client</div>"},
    };
    auto *label = child<QLabel>("versionLabel");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        m_Config.m_Channel = c.channel;
        m_Config.m_ClientUpdate = c.step;
        m_Config.m_VersionString = c.versionString;
        m_Window->showVersionInfo();
        EXPECT_EQ(label->text(), c.html);
    }
}

TEST_F(MainWindowTest, ProgressIsShownInThousandths)
{
    // 0.4567 becomes 456, not 457: the fraction is scaled by 1000 and truncated.
    QMetaObject::invokeMethod(m_Window.get(), "onProgressUpdate", Q_ARG(qreal, 0.4567));
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), 456);
    QMetaObject::invokeMethod(m_Window.get(), "onProgressUpdate", Q_ARG(qreal, 1.0));
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), 1000);
}

TEST_F(MainWindowTest, ProgressOnlyMovesForwardAndStopsAtTheFullWidth)
{
    QProgressBar *bar = child<QProgressBar>("totalProgressBar");
    // A step that reports more than its share, then falls back to it when it ends.
    const qreal reported[] = {0.2, 0.1, 0.35, 1.2, 1.0};
    const int shown[] = {200, 200, 350, 1000, 1000};
    for (int i = 0; i < 5; ++i) {
        QMetaObject::invokeMethod(m_Window.get(), "onProgressUpdate", Q_ARG(qreal, reported[i]));
        EXPECT_EQ(bar->value(), shown[i]) << "after " << reported[i];
    }
}

TEST_F(MainWindowTest, BannerIsShownAndCachedOnlyWhenItIsAPicture)
{
    auto *banner = child<UrlClickLabel>("banner");
    // Bytes that do not load as an image show nothing: no picture, tool tip or address, and
    // neither cache file is written.
    QMetaObject::invokeMethod(m_Window.get(), "onBannerFound",
                              Q_ARG(QByteArray, QByteArray("<html>not a picture")),
                              Q_ARG(QString, "https://example.org/"));
    EXPECT_TRUE(banner->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(banner->toolTip().isEmpty());
    EXPECT_TRUE(banner->url().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerPicturePath()));
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerUrlPath()));

    QImage image(468, 60, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));
    // A link planted at the cache's name is not followed.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.path() + "/victim";
    ASSERT_TRUE(testutil::writeFile(victim, "precious"));
    // A link at the address cache's name points to a file that must stay unchanged.
    ASSERT_EQ(
        ::symlink(victim.toLocal8Bit().constData(), UpdateEngine::bannerUrlPath().toLocal8Bit().constData()),
        0);

    QMetaObject::invokeMethod(m_Window.get(), "onBannerFound", Q_ARG(QByteArray, png),
                              Q_ARG(QString, "https://example.org/a b?x=1"));
    EXPECT_FALSE(banner->pixmap(Qt::ReturnByValue).isNull());
    // The tool tip shows only scheme and host, while the label keeps the full address with its
    // path and query.
    EXPECT_EQ(banner->toolTip(), "Click to open \"https://example.org\"");
    EXPECT_EQ(banner->url(), "https://example.org/a b?x=1");
    EXPECT_FALSE(QImage::fromData(testutil::readFile(UpdateEngine::bannerPicturePath())).isNull());
    EXPECT_EQ(testutil::readFile(victim), "precious");

    // Without the link the text is written, percent-encoded, and the engine reads both back.
    QFile::remove(UpdateEngine::bannerUrlPath());
    QMetaObject::invokeMethod(m_Window.get(), "onBannerFound", Q_ARG(QByteArray, png),
                              Q_ARG(QString, "https://example.org/a b?x=1"));
    // The address is stored fully percent-encoded, including ':', '/', ' ', '?' and '='. The
    // engine's getBanner() then reads both files back and emits at once.
    EXPECT_EQ(testutil::readFile(UpdateEngine::bannerUrlPath()), "https%3A%2F%2Fexample.org%2Fa%20b%3Fx%3D1");
    QSignalSpy found(m_Engine, &UpdateEngine::bannerFound);
    m_Engine->getBanner();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].at(1).toString(), "https://example.org/a b?x=1");
}

TEST_F(MainWindowTest, StartIsRefusedUntilReadyAndHappensOnce)
{
    // Not ready: the start is ignored and the engine stays at PRE_INIT.
    m_Config.m_Ready = false;
    QMetaObject::invokeMethod(m_Window.get(), "onStartUpdate");
    EXPECT_EQ(m_Engine->state(), UpdateEngine::PRE_INIT);
    m_Config.m_Ready = true;
    startRun();
    FakeMainTask *task = m_Engine->m_Task;
    QMetaObject::invokeMethod(m_Window.get(), "onStartUpdate"); // the later of timer and ready()
    // A second start during a run does not replace the running task.
    EXPECT_EQ(m_Engine->m_Task, task);
    task->finish();
}

TEST_F(MainWindowTest, CloseDuringAnUpdate)
{
    m_Window->show();
    startRun();
    {
        BoxAnswerer no(QMessageBox::No);
        // Answering No keeps the window open and the run going, with no cancel sent to the task.
        EXPECT_FALSE(m_Window->close());
        EXPECT_EQ(no.m_Answered, 1);
        EXPECT_EQ(no.m_Title, "Question");
        EXPECT_EQ(no.m_Text, "<p>Update in progress.</p><p>Are you sure you want to abort?</p>");
    }
    EXPECT_TRUE(m_Window->isVisible());
    EXPECT_EQ(m_Engine->state(), UpdateEngine::RUNNING);
    EXPECT_EQ(m_Engine->m_Task->m_CancelCalls, 0);

    BoxAnswerer yes(QMessageBox::Yes);
    // Yes starts the abort, but close() still returns false. The window then quits by itself with
    // code 0.
    EXPECT_FALSE(m_Window->close());
    EXPECT_EQ(yes.m_Answered, 1);
    // While aborting, another close asks nothing more.
    EXPECT_FALSE(m_Window->close()); // already aborting: no second question
    EXPECT_EQ(yes.m_Answered, 1);
    ASSERT_TRUE(testnet::waitUntil([&]() { return !m_Window->m_Quits.isEmpty(); }, 5000));
    EXPECT_EQ(m_Window->m_Quits, QList<int>{0});
    testnet::waitUntil([]() { return false; }, 100);
    // Waiting 100 ms shows that no "Update cancelled" box and no log line follow a cancel the user
    // asked for.
    EXPECT_EQ(yes.m_Answered, 1); // no "Update cancelled" box
    EXPECT_FALSE(details().contains("Update cancelled"));
}

TEST_F(MainWindowTest, FailedUpdateIsReportedOnceAndCannotRestart)
{
    startRun();
    BoxAnswerer ok(QMessageBox::Ok);
    m_Engine->m_Task->setProgress(0.5);
    m_Engine->m_Task->fail();
    // The failure leads to two boxes. The last one answered is the "Update cancelled" notice, and
    // the failure's text lands in the log.
    ASSERT_TRUE(testnet::waitUntil([&]() { return ok.m_Answered == 2; }, 5000));
    EXPECT_EQ(ok.m_Title, "Update");
    EXPECT_EQ(ok.m_Text, "Update cancelled. Push \"Details\" to check reasons.");
    EXPECT_TRUE(details().contains("disk full"));
    EXPECT_TRUE(details().contains("Update cancelled"));
    // The bar goes back from 500 to 0, the engine returns to PRE_INIT, and the window stays open.
    // A new start is then refused.
    EXPECT_EQ(child<QProgressBar>("totalProgressBar")->value(), 0);
    EXPECT_EQ(m_Engine->state(), UpdateEngine::PRE_INIT);
    EXPECT_TRUE(m_Window->m_Quits.isEmpty());
    QMetaObject::invokeMethod(m_Window.get(), "onStartUpdate");
    EXPECT_EQ(m_Engine->state(), UpdateEngine::PRE_INIT);
}

TEST_F(MainWindowTest, FinishedStepHandsOverToTheNextProgram)
{
    struct Case {
        int step;
        QString versionString;
    };
    // The three cases are step one without a version string, step one with one, and step two.
    for (const Case &c : {Case{0, ""}, Case{0, "3.0.19"}, Case{1, "3.0.19"}}) {
        SCOPED_TRACE(c.step);
        m_Config.m_ClientUpdate = c.step;
        m_Config.m_VersionString = c.versionString;
        // A separate engine and window per case, since each run can only end once; the window owns
        // the engine.
        auto *engine = new TestEngine(&m_Config);
        engine->m_BannerPort = 1;
        TestWindow window(&m_Config, engine);
        window.show();
        QMetaObject::invokeMethod(&window, "onStartUpdate");
        ASSERT_TRUE(engine->m_Task);
        engine->m_Task->finish();
        ASSERT_TRUE(testnet::waitUntil([&]() { return !window.isVisible(); }, 5000));
        if (c.step == 0) {
            ASSERT_EQ(window.m_Updaters.size(), 1);
            EXPECT_EQ(window.m_Updaters[0].first, m_Config.m_TempDir);
            // Step one starts the updater in the session directory. Its arguments are the client
            // type, the version and the version string, or "#" when that string is empty.
            EXPECT_EQ(window.m_Updaters[0].second,
                      (QStringList{"--clientupdate", "client_linux_amd64", "5100",
                                   c.versionString.isEmpty() ? "#" : c.versionString}));
            EXPECT_TRUE(window.m_Clients.isEmpty());
        } else {
            // Step two starts the client from the install directory instead.
            EXPECT_EQ(window.m_Clients, QStringList{m_Config.m_InstallDir});
            EXPECT_TRUE(window.m_Updaters.isEmpty());
        }
    }
}

TEST_F(MainWindowTest, RestartQuestionQuitsWithoutTheNextProgramAndLeavesTheNotice)
{
    struct Case {
        QMessageBox::StandardButton answer;
        QString notice;
    };
    for (const Case &c :
         {Case{QMessageBox::Yes, "tl3_force_update"}, Case{QMessageBox::No, "tl3_force_update_check"}}) {
        SCOPED_TRACE(c.notice.toStdString());
        auto *engine = new TestEngine(&m_Config);
        engine->m_BannerPort = 1;
        TestWindow window(&m_Config, engine);
        window.show();
        QMetaObject::invokeMethod(&window, "onStartUpdate");
        ASSERT_TRUE(engine->m_Task);
        {
            BoxAnswerer answer(c.answer);
            // Install commands reach the window through the process-wide pointer, by slot name.
            ASSERT_EQ(s_MainWindow, &window);
            QMetaObject::invokeMethod(s_MainWindow, "onRebootWithConfirmation");
            EXPECT_EQ(answer.m_Title, "Confirm reboot");
        }
        EXPECT_EQ(window.m_Quits, QList<int>{0});
        EXPECT_TRUE(QFileInfo::exists(m_Places.m_Temp + "/" + c.notice));
        engine->m_Task->finish();
        // Lets any queued hand-over happen: after a quit, finishing the task starts no further
        // program.
        testnet::waitUntil([]() { return false; }, 50);
        EXPECT_TRUE(window.m_Updaters.isEmpty());
        EXPECT_TRUE(window.m_Clients.isEmpty());
        // The next updater run (step one) clears the notices; step two leaves them.
        m_Config.m_ClientUpdate = 1;
        // Notices are removed only when m_ClientUpdate is 0; with 1 they stay.
        window.delete_force_update_files();
        EXPECT_TRUE(QFileInfo::exists(m_Places.m_Temp + "/" + c.notice));
        m_Config.m_ClientUpdate = 0;
        window.delete_force_update_files();
        EXPECT_FALSE(QFileInfo::exists(m_Places.m_Temp + "/" + c.notice));
    }
}

TEST_F(MainWindowTest, SecondStartBringsThisWindowToTheFront)
{
    m_Window->show();
    QWidget other;
    other.show();
    other.activateWindow();
    QCoreApplication::processEvents();
    // Another start's message "#" brings this window to the front, even while another window is
    // active.
    ASSERT_TRUE(SingleInstanceChecker::notifyRunningInstance("#"));
    EXPECT_TRUE(testnet::waitUntil([&]() { return QApplication::activeWindow() == m_Window.get(); }, 5000));

    other.activateWindow();
    QCoreApplication::processEvents();
    // Any other message leaves the active window as it was.
    ASSERT_TRUE(SingleInstanceChecker::notifyRunningInstance("something else"));
    testnet::waitUntil([]() { return false; }, 100);
    EXPECT_NE(QApplication::activeWindow(), m_Window.get());
}

TEST_F(MainWindowTest, ClosingStepTwoDropsTheBannerCache)
{
    ASSERT_TRUE(testutil::writeFile(UpdateEngine::bannerPicturePath(), "x"));
    ASSERT_TRUE(testutil::writeFile(UpdateEngine::bannerUrlPath(), "x"));
    m_Window->show();
    // In step one, closing keeps the banner cache for step two; step two's close removes both
    // files.
    m_Window->close(); // step one keeps it for step two
    EXPECT_TRUE(QFileInfo::exists(UpdateEngine::bannerPicturePath()));
    m_Config.m_ClientUpdate = 1;
    m_Window->show();
    EXPECT_TRUE(m_Window->close());
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerPicturePath()));
    EXPECT_FALSE(QFileInfo::exists(UpdateEngine::bannerUrlPath()));
}

TEST_F(MainWindowTest, NoticeFileIsNeverWrittenThroughALink)
{
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.path() + "/victim";
    ASSERT_TRUE(testutil::writeFile(victim, "precious"));
    // A link planted at the notice file's name must not be written through. The failure is logged,
    // and the window still quits with 0.
    ASSERT_EQ(
        ::symlink(victim.toLocal8Bit().constData(), MainWindow::forceUpdateFile().toLocal8Bit().constData()),
        0);
    {
        BoxAnswerer yes(QMessageBox::Yes);
        m_Window->onRebootWithConfirmation();
        EXPECT_EQ(yes.m_Answered, 1);
    }
    EXPECT_EQ(testutil::readFile(victim), "precious");
    EXPECT_TRUE(details().contains("Failed to store force update notice"));
    EXPECT_EQ(m_Window->m_Quits, QList<int>{0});
}

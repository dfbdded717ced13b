// Pre- and post-install commands: small shell scripts in the session directory, judged by their
// exit codes, with their arguments passed as "--name".
#include "installtestutil.h"

#include "install/prepostinstallfunc.h"
#include "install/prepostinstalllisttaskspecification.h"
#include "install/prepostinstalltaskspecification.h"
#include "startup/configuration.h"
#include "testutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Stands in for the window: counts the restart requests that reach it.
class RebootReceiver : public QObject {
    Q_OBJECT
public:
    int requests = 0;
public slots:
    void onRebootWithConfirmation() { ++requests; }
};

class PrePostInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Session.isValid());
        m_Config.m_TempDir = m_Session.path();
    }
    void TearDown() override { s_MainWindow = nullptr; }

    // A script without an execute bit, as a download lands.
    void script(const QString &name, const QByteArray &body)
    {
        ASSERT_TRUE(testutil::writeFile(m_Session.path() + "/" + name, "#!/bin/sh\n" + body));
        QFile::setPermissions(m_Session.path() + "/" + name,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    int run(TaskRecorder *&rec)
    {
        m_Task.reset(new PrePostInstallListTaskSpecification(&m_Commands, &m_Config, nullptr, 0.1));
        m_Recorder.reset(new TaskRecorder(m_Task.get()));
        rec = m_Recorder.get();
        return m_Recorder->run();
    }

    QTemporaryDir m_Session;
    Configuration m_Config;
    QList<InstallCommand> m_Commands;
    std::unique_ptr<PrePostInstallListTaskSpecification> m_Task;
    std::unique_ptr<TaskRecorder> m_Recorder;
};

} // namespace

TEST_F(PrePostInstallTest, ExitCodesDecideTheOutcome)
{
    struct Case {
        const char *body;
        int state;
        QStringList texts; // after "Starting install condition" and "Starting cmd"
    };
    const QList<Case> cases = {
        {"exit 0\n", TASK_FINISHED, {"cmd completed sucessfully"}},
        {"exit 1\n", TASK_FAILED, {"Failed to complete cmd, exit code: 1"}},
        {"exit 2\n", TASK_FAILED, {}},
        {"exit 255\n", TASK_FAILED, {}},
        {"kill -KILL $$\n", TASK_FAILED, {}},
        // An exit status has 8 bits: 1010 arrives as 242, an ordinary failure.
        {"exit 1010\n", TASK_FAILED, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        script("cmd", c.body);
        m_Commands = {InstallCommand{"cmd", {}}};
        TaskRecorder *rec = nullptr;
        EXPECT_EQ(run(rec), c.state);
        EXPECT_EQ(rec->messages, QStringList({"Starting install condition", "Starting cmd"}) + c.texts);
        EXPECT_EQ(rec->ends, 1);
    }
}

// Opens the worker factory of the task.
class OpenTask : public PrePostInstallTaskSpecification {
public:
    using PrePostInstallTaskSpecification::createFunc;
    using PrePostInstallTaskSpecification::PrePostInstallTaskSpecification;
};

TEST_F(PrePostInstallTest, RebootCodeSucceedsAndAsksTheWindowWhenThereIsOne)
{
    RebootReceiver window;
    const InstallCommand command{"cmd", {}};
    OpenTask task(&command, &m_Config, nullptr, 0.1);
    for (QObject *w : {static_cast<QObject *>(&window), static_cast<QObject *>(nullptr)}) {
        s_MainWindow = w;
        std::unique_ptr<ASyncFunc> f(task.createFunc());
        auto *func = static_cast<PrePostInstallFunc *>(f.get());
        QStringList texts;
        QObject::connect(func, &ASyncFunc::message, [&texts](const QString &t) { texts << t; });
        EXPECT_TRUE(func->judgeExitCode(1010));
        EXPECT_EQ(texts, QStringList{"cmd completed sucessfully, reboot required"});
        QCoreApplication::processEvents(); // the request is queued to the window
        EXPECT_EQ(window.requests, 1);
    }
}

TEST_F(PrePostInstallTest, ArgumentsArriveWithDashesInFront)
{
    const QString out = m_Session.path() + "/args.txt";
    script("cmd", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
    m_Commands = {InstallCommand{"cmd", {"silent", "dir=/opt/x", "two words"}}};
    TaskRecorder *rec = nullptr;
    ASSERT_EQ(run(rec), TASK_FINISHED) << rec->messages.join("\n").toStdString();
    EXPECT_EQ(testutil::readFile(out), "--silent\n--dir=/opt/x\n--two words\n");
}

TEST_F(PrePostInstallTest, MissingProgramFailsAndStopsTheRestOfTheList)
{
    script("second", "touch \"$(dirname \"$0\")/ran\"\n");
    m_Commands = {InstallCommand{"missing", {}}, InstallCommand{"second", {}}};
    TaskRecorder *rec = nullptr;
    EXPECT_EQ(run(rec), TASK_FAILED);
    ASSERT_EQ(rec->messages.size(), 3);
    EXPECT_TRUE(rec->messages[2].startsWith("Failed to start missing: ") ||
                rec->messages[2] == "Failed to run missing")
        << rec->messages[2].toStdString();
    EXPECT_FALSE(QFile::exists(m_Session.path() + "/ran"));
    EXPECT_EQ(m_Task->m_SubTasks.at(1)->m_TaskState, TASK_IDLE);
}

TEST_F(PrePostInstallTest, EmptyListFinishesWithoutAWord)
{
    TaskRecorder *rec = nullptr;
    EXPECT_EQ(run(rec), TASK_FINISHED);
    EXPECT_TRUE(rec->messages.isEmpty());
}

#include "prepostinstall_test.moc"

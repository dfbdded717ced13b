/*
 * Tests CheckSignatureTaskSpecification in its two modes. A non-empty expected value is compared
 * with the file's SHA-512, checked against sha512sum. An empty one means an RSA check of a ".sig"
 * beside the file, made by openssl with the demo key. It also tests the thin crypt wrappers for
 * errors, key import and verification. runCheck drives one task to its end and gathers how often
 * checkDone fired, its result, the final state and the non-progress events. LogCapture collects Qt
 * log lines from every thread, so the RSA path's logging can be checked.
 */
#include "net/checksigfunc.h"
#include "net/checksignaturetaskspecification.h"
#include "net/crypt.h"
#include "opensslwitness.h"
#include "tasktesthelpers.h"
#include "testutil.h"

#include "buildconfig.h"

#include <QMutex>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

using testutil::readFile;
using testutil::runProgram;
using testutil::writeFile;

namespace {

using witness::kDemoPrivateKey;
using witness::kDemoPublicKey;
using witness::opensslSign;

// Collects the log lines of every thread while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // The lines are static and cleared here because the Qt handler is a plain function with no
        // object. Each new capture starts empty.
        s_Lines.clear();
        m_Previous = qInstallMessageHandler(&LogCapture::handler);
    }
    // The destructor puts back the handler that was installed before, so captures must end in
    // reverse order of creation.
    ~LogCapture() { qInstallMessageHandler(m_Previous); }
    QStringList lines() const
    {
        QMutexLocker lock(&s_Mutex);
        return s_Lines;
    }
    bool contains(const QString &text) const { return !lines().filter(text).isEmpty(); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        // Pool threads log concurrently with the test thread reading, so appends and reads share a
        // mutex.
        QMutexLocker lock(&s_Mutex);
        s_Lines << msg;
    }
    QtMessageHandler m_Previous;
    static QMutex s_Mutex;
    static QStringList s_Lines;
};
QMutex LogCapture::s_Mutex;
QStringList LogCapture::s_Lines;

struct CheckOutcome {
    int checkDoneCount = 0;
    bool pass = false;
    int state = TASK_IDLE;
    QStringList events; // messages and the end, in order
};

class CancelableCheck : public CheckSignatureTaskSpecification {
public:
    using CheckSignatureTaskSpecification::CheckSignatureTaskSpecification;
    using TaskSpecification::taskCanceled;
};

// Runs one check task on its own. checkDone must fire while the task is still running, and must
// name this task. Progress events are dropped, so `events` holds only messages and the end.
CheckOutcome runCheck(const QString &file, const QString &sha512, bool failOnMismatch = true)
{
    CheckOutcome out;
    CheckSignatureTaskSpecification task(file, sha512, failOnMismatch, nullptr, 0.2);
    SignalLog log(&task);
    QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                     [&](bool pass, CheckSignatureTaskSpecification *t) {
                         ++out.checkDoneCount;
                         out.pass = pass;
                         // Emitted while the task is still running.
                         EXPECT_EQ(t, &task);
                         EXPECT_EQ(t->m_TaskState, TASK_RUNNING);
                     });
    task.execute();
    EXPECT_TRUE(waitUntil([&] { return log.ends() > 0; }));
    drainEvents();
    out.state = task.m_TaskState;
    for (const QString &e : log.m_Events)
        if (!e.startsWith("progress:"))
            out.events << e;
    return out;
}

QString sha512sum(const QString &path)
{
    QByteArray out;
    EXPECT_EQ(runProgram("sha512sum", {path}, &out), 0);
    // sha512sum prints the 128 hex digits followed by the file name, so only the digits are kept.
    return QString::fromLatin1(out.left(128));
}

bool builtInKeyIsDemoKey()
{
    // The RSA cases only hold when the built-in public key equals the demo key that openssl signs
    // with.
    return CheckSigFunc::builtInPublicKey() == readFile(kDemoPublicKey);
}

class CheckSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_File = m_Dir.filePath("product.ini");
        QByteArray content;
        for (int i = 0; i < 5000; ++i)
            content += QByteArray::number(i * 7919) + " line of the manifest\n";
        ASSERT_TRUE(writeFile(m_File, content));
    }

    QTemporaryDir m_Dir;
    QString m_File;
};

TEST_F(CheckSignatureTest, Sha512AgainstSha512sum)
{
    const QString hex = sha512sum(m_File);
    ASSERT_EQ(hex.size(), 128);
    QString oneDigitOff = hex;
    // Changes one hex digit to another, so the length stays valid but the digest differs.
    oneDigitOff[5] = oneDigitOff[5] == '0' ? '1' : '0';
    struct Case {
        const char *name;
        QString expected;
        bool pass;
    };
    const Case cases[] = {
        {"lower case", hex, true},
        {"upper case", hex.toUpper(), true},
        {"one digit off", oneDigitOff, false},
        {"not trimmed", hex + "\n", false},
        {"truncated", hex.left(127), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CheckOutcome o = runCheck(m_File, c.expected);
        EXPECT_EQ(o.checkDoneCount, 1);
        EXPECT_EQ(o.pass, c.pass);
        EXPECT_EQ(o.state, c.pass ? TASK_FINISHED : TASK_FAILED);
    }

    // Also for an empty file and one larger than the reading chunk.
    const QString empty = m_Dir.filePath("empty");
    const QString big = m_Dir.filePath("big");
    ASSERT_TRUE(writeFile(empty, QByteArray()));
    // The empty file and the large one check the digest of zero bytes and of data read in several
    // pieces.
    ASSERT_TRUE(writeFile(big, QByteArray(3 * 256 * 1024 + 17, 'x')));
    for (const QString &f : {empty, big})
        EXPECT_TRUE(runCheck(f, sha512sum(f)).pass) << f.toStdString();
}

TEST_F(CheckSignatureTest, FailedCheckReportsAndEndsByFailOnMismatch)
{
    // A well-formed 128-digit digest that doesn't match the file.
    const QString wrong(128, 'a');
    const QString failedText = "message:Signature check failed for " + m_File;
    struct Case {
        bool failOnMismatch;
        int state;
        const char *end;
    };
    // A mismatch is always reported as pass false. failOnMismatch only decides whether the task
    // ends failed (logged as "canceled") or finished.
    for (const Case &c : {Case{true, TASK_FAILED, "canceled"}, Case{false, TASK_FINISHED, "finished"}}) {
        SCOPED_TRACE(c.failOnMismatch);
        const CheckOutcome o = runCheck(m_File, wrong, c.failOnMismatch);
        EXPECT_EQ(o.checkDoneCount, 1);
        EXPECT_FALSE(o.pass);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.events, QStringList({failedText, c.end}));
    }
}

TEST_F(CheckSignatureTest, UnreadableFiles)
{
    LogCapture capture;
    const QString missing = m_Dir.filePath("missing");
    struct Case {
        const char *name;
        QString file;
        QString sha512;
        QString readMessage;
    };
    const Case cases[] = {
        {"missing file, digest", missing, QString(128, 'a'),
         "Could not open file " + missing + " for reading"},
        {"missing file, RSA", missing, QString(), "Could not open file " + missing + " for reading"},
        // An empty expected value always means the RSA check, which needs the ".sig" beside the file.
        {"no signature", m_File, QString(), "Could not open file " + m_File + ".sig for reading"},
        {"a directory", m_Dir.path(), QString(128, 'a'),
         "Could not open file " + m_Dir.path() + " for reading"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // failOnMismatch is off, so a read failure still ends "finished". The open error comes
        // first, then the usual check-failed message.
        const CheckOutcome o = runCheck(c.file, c.sha512, false);
        EXPECT_EQ(o.events, QStringList({"message:" + c.readMessage,
                                         "message:Signature check failed for " + c.file, "finished"}));
        EXPECT_FALSE(o.pass);
    }
    // The RSA path logs its read failure; the digest path logs nothing that is checked here.
    EXPECT_TRUE(capture.contains("RSA check failed, could not read"));
}

TEST_F(CheckSignatureTest, RsaSignatureMadeByOpenssl)
{
    if (!builtInKeyIsDemoKey())
        GTEST_SKIP() << "built with a vendor key";
    // The signature is written to the ".sig" path that the task reads next to the file.
    ASSERT_TRUE(opensslSign(m_File, kDemoPrivateKey, m_File + ".sig"));
    LogCapture capture;
    CheckOutcome o = runCheck(m_File, QString());
    EXPECT_TRUE(o.pass);
    EXPECT_EQ(o.state, TASK_FINISHED);
    EXPECT_TRUE(capture.contains("RSA check true"));
}

// One flipped byte anywhere, or a signature of the wrong length, fails without ending the program.
TEST_F(CheckSignatureTest, RsaTamperingFails)
{
    if (!builtInKeyIsDemoKey())
        GTEST_SKIP() << "built with a vendor key";
    const QString sigPath = m_File + ".sig";
    ASSERT_TRUE(opensslSign(m_File, kDemoPrivateKey, sigPath));
    const QByteArray data = readFile(m_File);
    const QByteArray sig = readFile(sigPath);
    // The later cases cut and grow the signature around this length.
    ASSERT_EQ(sig.size(), 128);
    auto flipped = [](QByteArray b, int at) {
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    struct Case {
        const char *name;
        QByteArray data;
        QByteArray sig;
        const char *log;
    };
    const Case cases[] = {
        // Depending on where the padding breaks, the library says "invalid" or reports an error.
        {"file byte flipped", flipped(data, data.size() / 2), sig, "RSA check false"},
        {"signature byte flipped", data, flipped(sig, 100), "RSA check"},
        {"signature first byte flipped", data, flipped(sig, 0), "RSA check"},
        {"127-byte signature", data, sig.left(127), "RSA check failed, caught exception"},
        {"129-byte signature", data, sig + 'x', "RSA check failed, caught exception"},
        {"empty signature", data, QByteArray(), "RSA check failed, caught exception"},
        {"huge signature", data, sig.repeated(1000), "RSA check failed, caught exception"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file and signature are rewritten for each case, so no case depends on the previous
        // one.
        ASSERT_TRUE(writeFile(m_File, c.data));
        ASSERT_TRUE(writeFile(sigPath, c.sig));
        LogCapture capture;
        const CheckOutcome o = runCheck(m_File, QString());
        EXPECT_FALSE(o.pass);
        EXPECT_EQ(o.state, TASK_FAILED);
        EXPECT_TRUE(capture.contains(c.log)) << capture.lines().join("\n").toStdString();
    }
}

TEST_F(CheckSignatureTest, ResultAfterCancellationIsIgnored)
{
    CancelableCheck task(m_File, sha512sum(m_File), true, nullptr, 1.0);
    SignalLog log(&task);
    int checkDone = 0;
    QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone, [&] { ++checkDone; });
    task.execute();
    // The task is ended right after it starts, before the worker can report.
    task.taskCanceled();
    // Waits for the pool's workers, so the late result has surely been queued before events are
    // drained.
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
    // The result came after the cancellation, so checkDone never fires and the task ends only
    // once.
    EXPECT_EQ(checkDone, 0);
    EXPECT_EQ(task.m_TaskState, TASK_CANCELED);
    EXPECT_EQ(log.ends(), 1);
}

// Receivers connect checkDone by name; a direct receiver may end the check task itself.
TEST_F(CheckSignatureTest, CheckDoneByNameAndReceiverMayEndTheTask)
{
    CancelableCheck task(m_File, QString(128, 'b'), true, nullptr, 1.0);
    SignalLog log(&task);
    // SIGNAL() looks the signal up by its string signature. isValid shows that receivers
    // connecting by name, with this pointer type, will find it.
    QSignalSpy byName(&task, SIGNAL(checkDone(bool, CheckSignatureTaskSpecification *)));
    ASSERT_TRUE(byName.isValid());
    int calls = 0;
    QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                     [&](bool pass, CheckSignatureTaskSpecification *t) {
                         ++calls;
                         EXPECT_FALSE(pass);
                         // The direct receiver ends the task from inside checkDone. The task must
                         // not end again when the check completes.
                         static_cast<CancelableCheck *>(t)->taskCanceled();
                     });
    bool queuedArrived = false;
    // Connected after the direct receiver. Its queued call arrives once emission is over, so the
    // test has something to wait on.
    QObject::connect(
        &task, &CheckSignatureTaskSpecification::checkDone, &task,
        [&](bool pass, CheckSignatureTaskSpecification *t) { queuedArrived = !pass && t == &task; },
        Qt::QueuedConnection);
    task.execute();
    ASSERT_TRUE(waitUntil([&] { return queuedArrived; }));
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(byName.count(), 1);
    EXPECT_EQ(byName.at(0).at(1).value<CheckSignatureTaskSpecification *>(), &task);
    // Ended once, by the receiver.
    EXPECT_EQ(task.m_TaskState, TASK_CANCELED);
    EXPECT_EQ(log.ends(), 1);
}

TEST(CryptWrapperTest, LibraryErrorsBecomeExceptionsWithTheOperationName)
{
    initCrypto();
    // CRYPT_OK must not throw. Any other code becomes a crypt_exception of the form "<operation> :
    // <library error text>".
    EXPECT_NO_THROW(throwIfCryptError("anything", CRYPT_OK));
    try {
        throwIfCryptError("rsa_verify_hash", CRYPT_INVALID_PACKET);
        FAIL() << "no exception";
    } catch (const crypt_exception &e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("rsa_verify_hash : ") + error_to_string(CRYPT_INVALID_PACKET));
    }

    const QByteArray demo = readFile(kDemoPublicKey);
    ASSERT_EQ(demo.size(), 140);
    struct Case {
        const char *name;
        QByteArray der;
    };
    const Case bad[] = {
        {"empty", QByteArray()}, {"truncated", demo.left(139)}, {"garbage", QByteArray(140, '\x30')}};
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        RsaKey key;
        try {
            importRsaKey(key, reinterpret_cast<const unsigned char *>(c.der.constData()),
                         static_cast<unsigned long>(c.der.size()));
            FAIL() << "imported";
        } catch (const crypt_exception &e) {
            // rfind at 0 tests that the message starts with the operation name "rsa_import : ".
            EXPECT_EQ(std::string(e.what()).rfind("rsa_import : ", 0), 0u) << e.what();
        }
    }
    RsaKey key;
    // A null buffer with a non-zero length throws, and the key stays marked not loaded.
    EXPECT_THROW(importRsaKey(key, nullptr, 140), crypt_exception);
    EXPECT_FALSE(key.m_Loaded);
}

TEST(CryptWrapperTest, VerifiesInMemoryDataSignedByOpenssl)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("data");
    const QByteArray data("the data that was signed");
    ASSERT_TRUE(writeFile(file, data));
    ASSERT_TRUE(opensslSign(file, kDemoPrivateKey, file + ".sig"));
    const QByteArray sig = readFile(file + ".sig");
    const QByteArray der = readFile(kDemoPublicKey);

    initCrypto();
    RsaKey key;
    importRsaKey(key, reinterpret_cast<const unsigned char *>(der.constData()),
                 static_cast<unsigned long>(der.size()));
    const auto *s = reinterpret_cast<const unsigned char *>(sig.constData());
    EXPECT_TRUE(verifyRsaSignature(key, reinterpret_cast<const unsigned char *>(data.constData()),
                                   static_cast<unsigned long>(data.size()), s,
                                   static_cast<unsigned long>(sig.size())));
    // Appending one byte to the data makes the same signature fail without an exception.
    const QByteArray other = data + ".";
    EXPECT_FALSE(verifyRsaSignature(key, reinterpret_cast<const unsigned char *>(other.constData()),
                                    static_cast<unsigned long>(other.size()), s,
                                    static_cast<unsigned long>(sig.size())));
    // A signature length one byte short makes verifyRsaSignature throw instead of returning false.
    EXPECT_THROW(verifyRsaSignature(key, reinterpret_cast<const unsigned char *>(data.constData()),
                                    static_cast<unsigned long>(data.size()), s, 127),
                 crypt_exception);
}

} // namespace

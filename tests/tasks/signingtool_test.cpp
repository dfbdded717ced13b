// The publisher's key, sign and verify commands, checked against the openssl command line.
#include "net/checksigfunc.h"
#include "opensslwitness.h"
#include "testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using testutil::readFile;
using testutil::releaseTool;
using testutil::runProgram;
using testutil::writeFile;

namespace {

using witness::kDemoPrivateKey;
using witness::kDemoPublicKey;
using witness::openssl;

int tool(const QStringList &args, QByteArray *err = nullptr)
{
    return runProgram(releaseTool(), args, nullptr, err);
}

class SigningToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        m_File = m_Dir.filePath("product.ini");
        ASSERT_TRUE(writeFile(m_File, QByteArray("[files]\nbin/client=abc\n").repeated(3000)));
    }
    // A PEM public key for openssl from a PKCS #1 DER file.
    QString opensslPublicKey(const QString &der)
    {
        const QString pem = m_Dir.filePath(QFileInfo(der).fileName() + ".pub.pem");
        EXPECT_EQ(openssl({"rsa", "-pubin", "-inform", "DER", "-RSAPublicKey_in", "-in", der, "-out", pem}),
                  0);
        return pem;
    }

    QTemporaryDir m_Dir;
    QString m_File;
};

TEST_F(SigningToolTest, KeygenMakesTheTwoFormats)
{
    const QString keys = m_Dir.filePath("vendor/keys");
    ASSERT_EQ(tool({"keygen", keys}), 0);
    const QByteArray der = readFile(keys + "/public.der");
    const QByteArray pem = readFile(keys + "/private.pem");
    EXPECT_EQ(der.size(), 140);
    EXPECT_TRUE(pem.startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.endsWith("-----END RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(QFileInfo(keys + "/private.pem").permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    // openssl agrees: a consistent 1024-bit private key with exponent 65537 whose public half is public.der.
    QByteArray text;
    ASSERT_EQ(openssl({"rsa", "-in", keys + "/private.pem", "-check", "-noout", "-text"}, &text), 0);
    EXPECT_TRUE(text.contains("Private-Key: (1024 bit")) << text.constData();
    EXPECT_TRUE(text.contains("publicExponent: 65537")) << text.constData();
    const QString derFromPem = m_Dir.filePath("fromPem.der");
    ASSERT_EQ(openssl({"rsa", "-in", keys + "/private.pem", "-RSAPublicKey_out", "-outform", "DER", "-out",
                       derFromPem}),
              0);
    EXPECT_EQ(readFile(derFromPem), der);

    // Never over a key pair that is already there.
    QByteArray err;
    EXPECT_EQ(tool({"keygen", keys}, &err), 1);
    EXPECT_TRUE(err.contains("not overwriting")) << err.constData();
    EXPECT_EQ(readFile(keys + "/private.pem"), pem);
}

// Both directions against openssl, with the demo key and with a fresh one.
TEST_F(SigningToolTest, SignaturesInteroperateWithOpenssl)
{
    ASSERT_EQ(tool({"keygen", m_Dir.filePath("k")}), 0);
    struct Case {
        const char *name;
        QString privatePem;
        QString publicDer;
    };
    const Case cases[] = {
        {"demo key", kDemoPrivateKey, kDemoPublicKey},
        {"new key", m_Dir.filePath("k/private.pem"), m_Dir.filePath("k/public.der")},
    };
    const QString sig = m_File + ".sig";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString pub = opensslPublicKey(c.publicDer);

        ASSERT_EQ(tool({"sign", m_File, "--key", c.privatePem}), 0);
        EXPECT_EQ(QFileInfo(sig).size(), 128);
        EXPECT_TRUE(witness::opensslVerify(m_File, pub, sig));
        EXPECT_EQ(tool({"verify", m_File, "--key", c.publicDer}), 0);

        ASSERT_TRUE(witness::opensslSign(m_File, c.privatePem, sig));
        EXPECT_EQ(tool({"verify", m_File, "--key", c.publicDer}), 0);
    }
    // A signature made with one key does not verify with the other.
    EXPECT_EQ(tool({"verify", m_File, "--key", kDemoPublicKey}), 1);
}

TEST_F(SigningToolTest, SignsWithAnOpensslPkcs8Key)
{
    const QString pkcs8 = m_Dir.filePath("pkcs8.pem");
    const QString der = m_Dir.filePath("pkcs8.der");
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pkcs8}),
              0);
    ASSERT_TRUE(readFile(pkcs8).startsWith("-----BEGIN PRIVATE KEY-----"));
    ASSERT_EQ(openssl({"rsa", "-in", pkcs8, "-RSAPublicKey_out", "-outform", "DER", "-out", der}), 0);
    ASSERT_EQ(tool({"sign", m_File, "--key", pkcs8}), 0);
    EXPECT_EQ(tool({"verify", m_File, "--key", der}), 0);
}

TEST_F(SigningToolTest, VerifyFailsWithAReason)
{
    ASSERT_EQ(tool({"sign", m_File, "--key", kDemoPrivateKey}), 0);
    const QByteArray data = readFile(m_File);
    const QByteArray sig = readFile(m_File + ".sig");
    QByteArray flippedData = data;
    flippedData[10] = static_cast<char>(flippedData[10] ^ 0x80);
    QByteArray flippedSig = sig;
    flippedSig[64] = static_cast<char>(flippedSig[64] ^ 0x01);
    struct Case {
        const char *name;
        QByteArray data;
        QByteArray sig; // null: no signature file
        const char *reason;
    };
    const Case cases[] = {
        {"file byte flipped", flippedData, sig, "RSA check false"},
        {"signature byte flipped", data, flippedSig, "RSA check"},
        {"127-byte signature", data, sig.left(127), "caught exception"},
        {"129-byte signature", data, sig + '\0', "caught exception"},
        {"no signature file", data, QByteArray(), "cannot read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(m_File, c.data));
        QFile::remove(m_File + ".sig");
        if (!c.sig.isNull()) {
            ASSERT_TRUE(writeFile(m_File + ".sig", c.sig));
        }
        QByteArray err;
        EXPECT_EQ(tool({"verify", m_File, "--key", kDemoPublicKey}, &err), 1);
        EXPECT_TRUE(err.contains("signature not valid")) << err.constData();
        EXPECT_TRUE(err.contains(c.reason)) << err.constData();
    }
}

TEST_F(SigningToolTest, VerifyUsesTheBuiltInKeyByDefault)
{
    ASSERT_EQ(tool({"keygen", m_Dir.filePath("other")}), 0);
    ASSERT_EQ(tool({"sign", m_File, "--key", m_Dir.filePath("other/private.pem")}), 0);
    EXPECT_EQ(tool({"verify", m_File}), 1);
    if (CheckSigFunc::builtInPublicKey() != readFile(kDemoPublicKey))
        GTEST_SKIP() << "built with a vendor key";
    ASSERT_EQ(tool({"sign", m_File, "--key", kDemoPrivateKey}), 0);
    QByteArray out;
    ASSERT_EQ(runProgram(releaseTool(), {"verify", m_File}, &out), 0);
    EXPECT_TRUE(out.contains("signature valid"));
}

TEST_F(SigningToolTest, UsageAndInputErrors)
{
    const QString pub = m_Dir.filePath("pub.pem");
    ASSERT_EQ(openssl({"rsa", "-in", kDemoPrivateKey, "-pubout", "-out", pub}), 0);
    const QString garbage = m_Dir.filePath("garbage.pem");
    ASSERT_TRUE(writeFile(garbage, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
    struct Case {
        const char *name;
        QStringList args;
        int exitCode;
    };
    const Case cases[] = {
        {"keygen without dir", {"keygen"}, 2},
        {"sign without key", {"sign", m_File}, 2},
        {"sign, --key without value", {"sign", m_File, "--key"}, 2},
        {"sign, two files", {"sign", m_File, m_File, "--key", kDemoPrivateKey}, 2},
        {"verify, unknown option", {"verify", m_File, "--sha1"}, 2},
        {"verify without file", {"verify"}, 2},
        {"sign with a public key", {"sign", m_File, "--key", pub}, 1},
        {"sign with a broken key", {"sign", m_File, "--key", garbage}, 1},
        {"sign with a missing key", {"sign", m_File, "--key", m_Dir.filePath("none.pem")}, 1},
        {"sign a missing file", {"sign", m_Dir.filePath("none"), "--key", kDemoPrivateKey}, 1},
        {"verify with a missing key", {"verify", m_File, "--key", m_Dir.filePath("none.der")}, 1},
        {"verify with an empty key", {"verify", m_File, "--key", "/dev/null"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray err;
        EXPECT_EQ(tool(c.args, &err), c.exitCode);
        EXPECT_FALSE(err.isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(m_File + ".sig"));
}

} // namespace

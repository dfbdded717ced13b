// Key pairs, release signatures and the updater's own signature check, for the publisher:
//   tl3-release keygen DIR                      -> DIR/private.pem, DIR/public.der
//   tl3-release sign FILE --key PRIVATE.pem     -> FILE.sig (RSASSA-PSS, SHA-1, MGF1-SHA-1, salt 8)
//   tl3-release verify FILE [--key PUBLIC.der]  exit 0 valid, 1 not valid (reason on stderr)
#include "command.h"

#include "net/checksigfunc.h"
#include "net/crypt.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

namespace {

const int kKeyBits = 1024;
const long kPublicExponent = 65537;
const int kPssSaltLength = 8;
const qint64 kMaxKeyFileSize = 1024 * 1024;
const char *const kPemBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char *const kPemEnd = "-----END RSA PRIVATE KEY-----";
const char *const kPkcs8Begin = "-----BEGIN PRIVATE KEY-----";

// FILE [--key PATH]: exactly one positional argument.
bool parseFileAndKey(const std::vector<std::string> &args, QString *file, QString *key)
{
    QStringList positional;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key") {
            if (i + 1 >= args.size() || !key->isEmpty())
                return false;
            *key = QString::fromStdString(args[++i]);
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return false;
        } else {
            positional << QString::fromStdString(args[i]);
        }
    }
    if (positional.size() != 1)
        return false;
    *file = positional.first();
    return true;
}

bool readSmallFile(const QString &path, QByteArray *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxKeyFileSize)
        return false;
    *out = f.readAll();
    return true;
}

bool writeFile(const QString &path, const QByteArray &data, QFile::Permissions permissions)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Before any byte of a private key is written.
    if (!f.setPermissions(permissions))
        return false;
    return f.write(data) == data.size() && f.flush();
}

std::string text(const QString &s)
{
    return s.toLocal8Bit().toStdString();
}

// The DER inside a PEM private key (PKCS #1 "RSA PRIVATE KEY" or unencrypted PKCS #8 "PRIVATE KEY").
bool decodePem(const QByteArray &pem, QByteArray *der, bool *pkcs8)
{
    int begin = pem.indexOf(kPemBegin);
    *pkcs8 = false;
    if (begin < 0) {
        begin = pem.indexOf(kPkcs8Begin);
        *pkcs8 = true;
    }
    if (begin < 0)
        return false;
    begin = pem.indexOf('\n', begin);
    const int end = pem.indexOf("-----END", begin);
    if (begin < 0 || end < 0)
        return false;
    QByteArray body = pem.mid(begin + 1, end - begin - 1);
    if (body.contains(':')) // encrypted PEM headers
        return false;
    body = body.simplified().replace(' ', "");
    unsigned long len = static_cast<unsigned long>(body.size());
    der->resize(body.size());
    if (base64_decode(reinterpret_cast<const unsigned char *>(body.constData()),
                      static_cast<unsigned long>(body.size()), reinterpret_cast<unsigned char *>(der->data()),
                      &len) != CRYPT_OK)
        return false;
    der->resize(static_cast<int>(len));
    return true;
}

QByteArray encodePem(const QByteArray &der)
{
    unsigned long len = static_cast<unsigned long>(4 * ((der.size() + 2) / 3) + 1);
    QByteArray b64(static_cast<int>(len), '\0');
    throwIfCryptError("base64_encode", base64_encode(reinterpret_cast<const unsigned char *>(der.constData()),
                                                     static_cast<unsigned long>(der.size()),
                                                     reinterpret_cast<unsigned char *>(b64.data()), &len));
    b64.resize(static_cast<int>(len));
    QByteArray pem = QByteArray(kPemBegin) + "\n";
    for (int i = 0; i < b64.size(); i += 64)
        pem += b64.mid(i, 64) + "\n";
    return pem + kPemEnd + "\n";
}

QByteArray exportKey(RsaKey &key, int type)
{
    unsigned long len = 4096;
    QByteArray out(static_cast<int>(len), '\0');
    throwIfCryptError("rsa_export",
                      rsa_export(reinterpret_cast<unsigned char *>(out.data()), &len, type, &key.m_Key));
    out.resize(static_cast<int>(len));
    return out;
}

int runKeygen(const std::vector<std::string> &args)
{
    if (args.size() != 1)
        return tools::usageError("keygen");
    const QString dir = QString::fromStdString(args[0]);
    const QString privatePath = dir + "/private.pem";
    const QString publicPath = dir + "/public.der";
    if (QFileInfo::exists(privatePath) || QFileInfo::exists(publicPath))
        return tools::failure("keygen", text(dir) + " already holds a key pair; not overwriting it");
    if (!QDir().mkpath(dir))
        return tools::failure("keygen", "cannot create " + text(dir));
    try {
        initCrypto();
        prng_state prng;
        throwIfCryptError("sprng_start", sprng_start(&prng));
        RsaKey key;
        throwIfCryptError("rsa_make_key",
                          rsa_make_key(&prng, cryptPrngIndex(), kKeyBits / 8, kPublicExponent, &key.m_Key));
        key.m_Loaded = true;
        const QByteArray publicDer = exportKey(key, PK_PUBLIC);
        const QByteArray privatePem = encodePem(exportKey(key, PK_PRIVATE));
        if (!writeFile(privatePath, privatePem, QFile::ReadOwner | QFile::WriteOwner))
            return tools::failure("keygen", "cannot write " + text(privatePath));
        if (!writeFile(publicPath, publicDer,
                       QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
            return tools::failure("keygen", "cannot write " + text(publicPath));
        std::printf("wrote %s (keep it secret) and %s (%d bytes, build with -DTL3_PUBLIC_KEY_DER=%s)\n",
                    text(privatePath).c_str(), text(publicPath).c_str(), publicDer.size(),
                    text(publicPath).c_str());
        return 0;
    } catch (const crypt_exception &e) {
        return tools::failure("keygen", e.what());
    }
}

int runSign(const std::vector<std::string> &args)
{
    QString file, keyPath;
    if (!parseFileAndKey(args, &file, &keyPath) || keyPath.isEmpty())
        return tools::usageError("sign");
    QByteArray pem, der;
    bool pkcs8 = false;
    if (!readSmallFile(keyPath, &pem))
        return tools::failure("sign", "cannot read key " + text(keyPath));
    if (!decodePem(pem, &der, &pkcs8))
        return tools::failure("sign", text(keyPath) + " is not an unencrypted PEM RSA private key");
    try {
        initCrypto();
        RsaKey key;
        const auto *derData = reinterpret_cast<const unsigned char *>(der.constData());
        if (pkcs8) {
            throwIfCryptError(
                "rsa_import_pkcs8",
                rsa_import_pkcs8(derData, static_cast<unsigned long>(der.size()), nullptr, 0, &key.m_Key));
            key.m_Loaded = true;
        } else {
            importRsaKey(key, derData, static_cast<unsigned long>(der.size()));
        }
        if (key.m_Key.type != PK_PRIVATE)
            return tools::failure("sign", text(keyPath) + " holds no private key");

        QByteArray digest;
        const FileDigestResult read = digestFile(file, DIGEST_SHA1, &digest);
        if (read != DIGEST_OK)
            return tools::failure("sign", (read == DIGEST_OPEN_FAILED ? "cannot open " : "cannot read ") +
                                              text(file));

        prng_state prng;
        throwIfCryptError("sprng_start", sprng_start(&prng));
        unsigned long sigLen = 1024;
        QByteArray sig(static_cast<int>(sigLen), '\0');
        throwIfCryptError("rsa_sign_hash",
                          rsa_sign_hash_ex(reinterpret_cast<const unsigned char *>(digest.constData()),
                                           static_cast<unsigned long>(digest.size()),
                                           reinterpret_cast<unsigned char *>(sig.data()), &sigLen,
                                           LTC_PKCS_1_PSS, &prng, cryptPrngIndex(), cryptSha1Index(),
                                           kPssSaltLength, &key.m_Key));
        sig.resize(static_cast<int>(sigLen));
        const QString sigPath = file + ".sig";
        if (!writeFile(sigPath, sig,
                       QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
            return tools::failure("sign", "cannot write " + text(sigPath));
        std::printf("wrote %s (%d bytes)\n", text(sigPath).c_str(), sig.size());
        return 0;
    } catch (const crypt_exception &e) {
        return tools::failure("sign", e.what());
    }
}

// The check's own log lines carry the reason of a failure; keep them for the report.
QStringList *s_CheckLog = nullptr;

void collectLog(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    if (s_CheckLog)
        s_CheckLog->append(msg);
}

int runVerify(const std::vector<std::string> &args)
{
    QString file, keyPath;
    if (!parseFileAndKey(args, &file, &keyPath))
        return tools::usageError("verify");
    QByteArray publicKey = CheckSigFunc::builtInPublicKey();
    if (!keyPath.isEmpty() && !readSmallFile(keyPath, &publicKey))
        return tools::failure("verify", "cannot read key " + text(keyPath));

    CheckSigFunc check(file, QString(), publicKey);
    QStringList reasons;
    QObject::connect(&check, &ASyncFunc::message, [&](const QString &m) { reasons << m; });
    QStringList log;
    s_CheckLog = &log;
    const QtMessageHandler previous = qInstallMessageHandler(collectLog);
    const bool valid = check.checkRSA();
    qInstallMessageHandler(previous);
    s_CheckLog = nullptr;

    if (valid) {
        std::printf("%s: signature valid\n", text(file).c_str());
        return 0;
    }
    reasons << log;
    return tools::failure("verify", text(file) + ": signature not valid (" + text(reasons.join("; ")) + ")");
}

const tools::CommandRegistration s_Keygen{
    "keygen", "DIR", "Make a 1024-bit RSA key pair: DIR/private.pem and DIR/public.der", &runKeygen};
const tools::CommandRegistration s_Sign{
    "sign", "FILE --key PRIVATE.pem",
    "Sign FILE for the updater: writes FILE.sig (RSASSA-PSS, SHA-1, salt 8)", &runSign};
const tools::CommandRegistration s_Verify{
    "verify", "FILE [--key PUBLIC.der]",
    "Check FILE.sig as the updater does (built-in key by default); exit 0 valid, 1 not valid", &runVerify};

} // namespace

// Key pairs, release signatures and the updater's own signature check, for the publisher:
//   tl3-release keygen DIR                      -> DIR/private.pem, DIR/public.der
//   tl3-release sign FILE --key PRIVATE.pem     -> FILE.sig (RSASSA-PSS, SHA-1, MGF1-SHA-1, salt 8)
//   tl3-release verify FILE [--key PUBLIC.der]  exit 0 valid, 1 not valid (reason on stderr)
#include "command.h"
#include "fileutil.h"
#include "signing.h"

#include "net/checksigfunc.h"
#include "net/crypt.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {

const int kKeyBits = 1024;
const long kPublicExponent = 65537;
const size_t kMaxKeyFileSize = 1024 * 1024;
const char *const kPemBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char *const kPemEnd = "-----END RSA PRIVATE KEY-----";

// FILE [--key PATH]: exactly one positional argument.
bool parseFileAndKey(const std::vector<std::string> &args, std::string *file, std::string *key)
{
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key") {
            if (i + 1 >= args.size() || !key->empty())
                return false;
            *key = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return false;
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 1)
        return false;
    *file = positional.front();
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

// The key directory: made with mode 0700 when missing; an existing one must be a real directory
// (not a link to somewhere else) that only its owner can write to.
bool prepareKeyDirectory(const std::string &dir, std::string *why)
{
    const QString parent = QFileInfo(QString::fromLocal8Bit(dir.c_str())).path();
    if (!QDir().mkpath(parent)) {
        *why = "cannot create " + parent.toStdString();
        return false;
    }
    if (::mkdir(dir.c_str(), 0700) == 0)
        return true;
    const int error = errno;
    struct stat st;
    if (error != EEXIST || ::lstat(dir.c_str(), &st) != 0) {
        *why = "cannot create " + dir + ": " + tools::errorText(error);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = dir + " is a symbolic link; not writing a key through it";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = dir + " exists and is not a directory";
        return false;
    }
    // Anyone who may write to the directory could swap the key for one of their own.
    if (st.st_mode & 022) {
        *why = dir + " can be written by other users; use a new directory or chmod go-w it";
        return false;
    }
    return true;
}

int runKeygen(const std::vector<std::string> &args)
{
    const char *name = "keygen";
    if (args.size() != 1)
        return tools::usageError(name);
    const std::string &dir = args[0];
    const std::string privatePath = dir + "/private.pem";
    const std::string publicPath = dir + "/public.der";
    std::string why;
    if (!prepareKeyDirectory(dir, &why))
        return tools::failure(name, why);
    struct stat st;
    for (const std::string &path : {privatePath, publicPath})
        if (::lstat(path.c_str(), &st) == 0)
            return tools::failure(name, path + " already exists; not overwriting a key");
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
        if (!tools::writeNewFile(privatePath, privatePem.toStdString(), 0600, &why))
            return tools::failure(name, why);
        if (!tools::writeNewFile(publicPath, publicDer.toStdString(), 0644, &why)) {
            ::unlink(privatePath.c_str()); // half a pair is of no use
            return tools::failure(name, why);
        }
        std::printf("wrote %s (keep it secret) and %s (%d bytes, build with -DTL3_PUBLIC_KEY_DER=%s)\n",
                    privatePath.c_str(), publicPath.c_str(), publicDer.size(), publicPath.c_str());
        return 0;
    } catch (const crypt_exception &e) {
        return tools::failure(name, e.what());
    }
}

int runSign(const std::vector<std::string> &args)
{
    const char *name = "sign";
    std::string file, keyPath, why;
    if (!parseFileAndKey(args, &file, &keyPath) || keyPath.empty())
        return tools::usageError(name);
    RsaKey key;
    if (!tools::loadPrivateKey(keyPath, key, &why))
        return tools::failure(name, why);
    if (!tools::isRegularInput(file, &why))
        return tools::failure(name, why);
    QByteArray digest;
    const FileDigestResult read = digestFile(QString::fromLocal8Bit(file.c_str()), DIGEST_SHA1, &digest);
    if (read != DIGEST_OK)
        return tools::failure(name, (read == DIGEST_OPEN_FAILED ? "cannot open " : "cannot read ") + file);
    QByteArray sig;
    if (!tools::signDigest(key, digest, &sig, &why))
        return tools::failure(name, why);
    const std::string sigPath = file + ".sig";
    if (!tools::writeFileAtomically(sigPath, sig.toStdString(), 0644, &why))
        return tools::failure(name, why);
    std::printf("wrote %s (%d bytes)\n", sigPath.c_str(), sig.size());
    return 0;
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
    const char *name = "verify";
    std::string file, keyPath, why;
    if (!parseFileAndKey(args, &file, &keyPath))
        return tools::usageError(name);
    QByteArray publicKey = CheckSigFunc::builtInPublicKey();
    if (!keyPath.empty()) {
        std::string der;
        if (!tools::readRegularFile(keyPath, kMaxKeyFileSize, &der, &why))
            return tools::failure(name, "cannot read the key: " + why);
        publicKey = QByteArray::fromStdString(der);
    }
    // The check reads both files whole: a FIFO or device would never end.
    for (const std::string &input : {file, file + ".sig"})
        if (!tools::isRegularInput(input, &why))
            return tools::failure(name, file + ": signature not valid (" + why + ")");

    CheckSigFunc check(QString::fromLocal8Bit(file.c_str()), QString(), publicKey);
    QStringList reasons;
    QObject::connect(&check, &ASyncFunc::message, [&](const QString &m) { reasons << m; });
    QStringList log;
    s_CheckLog = &log;
    const QtMessageHandler previous = qInstallMessageHandler(collectLog);
    const bool valid = check.checkRSA();
    qInstallMessageHandler(previous);
    s_CheckLog = nullptr;

    if (valid) {
        std::printf("%s: signature valid\n", file.c_str());
        return 0;
    }
    reasons << log;
    return tools::failure(name, file + ": signature not valid (" + reasons.join("; ").toStdString() + ")");
}

const tools::CommandRegistration s_Keygen{
    "keygen", "DIR",
    "Make a 1024-bit RSA key pair in DIR (made 0700): private.pem, public.der; never overwrites a key",
    &runKeygen};
const tools::CommandRegistration s_Sign{
    "sign", "FILE --key PRIVATE.pem",
    "Sign FILE for the updater: writes FILE.sig (RSASSA-PSS, SHA-1, salt 8)", &runSign};
const tools::CommandRegistration s_Verify{
    "verify", "FILE [--key PUBLIC.der]",
    "Check FILE.sig as the updater does (built-in key by default); exit 0 valid, 1 not valid", &runVerify};

} // namespace

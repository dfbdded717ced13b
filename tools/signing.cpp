#include "signing.h"

#include "fileutil.h"

#include <QCryptographicHash>

namespace tools {

namespace {

const int kPssSaltLength = 8;
const size_t kMaxKeyFileSize = 1024 * 1024;
const char *const kPemBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char *const kPkcs8Begin = "-----BEGIN PRIVATE KEY-----";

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

int chachaPrngIndex()
{
    static const int s_Index = register_prng(&chacha20_prng_desc);
    return s_Index;
}

} // namespace

bool loadPrivateKey(const std::string &pemPath, RsaKey &key, std::string *why)
{
    std::string pem;
    if (!readRegularFile(pemPath, kMaxKeyFileSize, &pem, why)) {
        *why = "cannot read the key: " + *why;
        return false;
    }
    QByteArray der;
    bool pkcs8 = false;
    if (!decodePem(QByteArray::fromStdString(pem), &der, &pkcs8)) {
        *why = pemPath + " is not an unencrypted PEM RSA private key";
        return false;
    }
    try {
        initCrypto();
        const auto *derData = reinterpret_cast<const unsigned char *>(der.constData());
        if (pkcs8) {
            throwIfCryptError(
                "rsa_import_pkcs8",
                rsa_import_pkcs8(derData, static_cast<unsigned long>(der.size()), nullptr, 0, &key.m_Key));
            key.m_Loaded = true;
        } else {
            importRsaKey(key, derData, static_cast<unsigned long>(der.size()));
        }
    } catch (const crypt_exception &e) {
        *why = pemPath + ": " + e.what();
        return false;
    }
    if (key.m_Key.type != PK_PRIVATE) {
        *why = pemPath + " holds no private key";
        return false;
    }
    return true;
}

bool signDigest(RsaKey &key, const QByteArray &digest, QByteArray *signature, std::string *why)
{
    try {
        initCrypto();
        // The salt comes from a generator seeded with the private exponent and the digest: secret
        // to anyone without the key, and the same for the same file.
        unsigned char exponent[1024];
        const unsigned long exponentSize = ltc_mp.unsigned_size(key.m_Key.d);
        if (exponentSize > sizeof exponent)
            throw crypt_exception("the private key is too large");
        throwIfCryptError("unsigned_write", ltc_mp.unsigned_write(key.m_Key.d, exponent));
        QCryptographicHash seed(QCryptographicHash::Sha512);
        seed.addData(reinterpret_cast<const char *>(exponent), int(exponentSize));
        seed.addData(digest);
        const QByteArray seedBytes = seed.result();
        prng_state prng;
        const int prngIndex = chachaPrngIndex();
        if (prngIndex < 0)
            throw crypt_exception("cannot register the chacha20 generator");
        throwIfCryptError("chacha20_prng_start", chacha20_prng_start(&prng));
        throwIfCryptError(
            "chacha20_prng_add_entropy",
            chacha20_prng_add_entropy(reinterpret_cast<const unsigned char *>(seedBytes.constData()),
                                      static_cast<unsigned long>(seedBytes.size()), &prng));
        throwIfCryptError("chacha20_prng_ready", chacha20_prng_ready(&prng));
        unsigned long sigLen = 1024;
        QByteArray sig(static_cast<int>(sigLen), '\0');
        const int result = rsa_sign_hash_ex(
            reinterpret_cast<const unsigned char *>(digest.constData()),
            static_cast<unsigned long>(digest.size()), reinterpret_cast<unsigned char *>(sig.data()), &sigLen,
            LTC_PKCS_1_PSS, &prng, prngIndex, cryptSha1Index(), kPssSaltLength, &key.m_Key);
        chacha20_prng_done(&prng);
        throwIfCryptError("rsa_sign_hash", result);
        sig.resize(static_cast<int>(sigLen));
        *signature = sig;
        return true;
    } catch (const crypt_exception &e) {
        *why = std::string("cannot sign: ") + e.what();
        return false;
    }
}

bool signatureValid(const QByteArray &publicKeyDer, const QByteArray &data, const QByteArray &signature)
{
    try {
        initCrypto();
        RsaKey key;
        importRsaKey(key, reinterpret_cast<const unsigned char *>(publicKeyDer.constData()),
                     static_cast<unsigned long>(publicKeyDer.size()));
        return verifyRsaSignature(key, reinterpret_cast<const unsigned char *>(data.constData()),
                                  static_cast<unsigned long>(data.size()),
                                  reinterpret_cast<const unsigned char *>(signature.constData()),
                                  static_cast<unsigned long>(signature.size()));
    } catch (const crypt_exception &) {
        return false;
    }
}

} // namespace tools

// Release signatures: the private key of a PEM file, and RSASSA-PSS (SHA-1, MGF1-SHA-1, salt 8)
// signatures over files, checked as the updater checks them.
#pragma once

#include "net/crypt.h"

#include <QByteArray>
#include <string>

namespace tools {

// Reads an unencrypted PEM RSA private key (PKCS #1 or PKCS #8) into `key`.
bool loadPrivateKey(const std::string &pemPath, RsaKey &key, std::string *why);

// The signature of data whose SHA-1 digest is `digest`. Its salt is derived from the key and the
// digest, so the same file signed with the same key gives the same signature (a release tree
// built twice is byte-identical).
bool signDigest(RsaKey &key, const QByteArray &digest, QByteArray *signature, std::string *why);

// Whether `signature` verifies `data` with the public key `publicKeyDer`, as the updater checks.
bool signatureValid(const QByteArray &publicKeyDer, const QByteArray &data, const QByteArray &signature);

} // namespace tools

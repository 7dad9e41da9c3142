#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// An Ed25519 private key for signing the catalogue (OpenSSL underneath).
class SigningKey
{
public:
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey &&other) noexcept;
    SigningKey &operator=(SigningKey &&other) noexcept;

    // A PEM file ("-----BEGIN PRIVATE KEY-----", PKCS#8) or a file of the
    // 32 raw private key bytes. An invalid key with a reason on failure.
    static SigningKey fromFile(const QString &path, QString *error = nullptr);
    static SigningKey fromPem(const QByteArray &pem, QString *error = nullptr);
    static SigningKey fromRaw(const QByteArray &raw32, QString *error = nullptr);
    // A fresh random key pair.
    static SigningKey generate();

    bool isValid() const { return key != nullptr; }
    // The raw 32-byte public key; empty for an invalid key.
    QByteArray publicKey() const;
    // The raw 64-byte signature of data; empty for an invalid key.
    QByteArray sign(const QByteArray &data) const;

private:
    struct Free
    {
        void operator()(void *pkey) const;
    };
    std::unique_ptr<void, Free> key; // EVP_PKEY
};

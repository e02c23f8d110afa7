#include "core/kavri_crypto.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/deployment.h"
#include "platform/runtime/base64.h"
#include "platform/runtime/crypto_library.h"

namespace kavri {
namespace {

// libcrypto, loaded by the first use.
const CryptoLibrary& crypto() { return CryptoLibrary::shared(); }

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { crypto().EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { crypto().EVP_PKEY_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { crypto().EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { crypto().EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Algorithm objects fetched once per process; OpenSSL lets threads share them.
EVP_KDF* hkdf() {
    static EVP_KDF* kdf = crypto().EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* cipher = crypto().EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// X25519 of our private key with the peer's public key, then HKDF-SHA256.
bool deriveKey(EVP_PKEY* ours, std::string_view peerPublic, std::array<unsigned char, 32>& key) {
    if (!ours || peerPublic.size() != 32) return false;
    Pkey theirs(crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublic), peerPublic.size()));
    if (!theirs) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(crypto().EVP_PKEY_CTX_new(ours, nullptr));
    unsigned char shared[32];
    std::size_t sharedLength = sizeof shared;
    // Derivation fails for a low-order peer key (an all-zero shared secret).
    if (!ctx || crypto().EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        crypto().EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) <= 0 ||
        crypto().EVP_PKEY_derive(ctx.get(), shared, &sharedLength) <= 0 || sharedLength != sizeof shared) {
        crypto().OPENSSL_cleanse(shared, sizeof shared);
        return false;
    }

    bool ok = false;
    if (EVP_KDF* kdf = hkdf()) {
        std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(crypto().EVP_KDF_CTX_new(kdf));
        char digest[] = "SHA256";
        unsigned char emptySalt = 0;
        OSSL_PARAM params[] = {
            crypto().OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            crypto().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
            crypto().OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, &emptySalt, 0),
            crypto().OSSL_PARAM_construct_octet_string(
                OSSL_KDF_PARAM_INFO, const_cast<char*>(KavriCrypto::keyLabel.data()), KavriCrypto::keyLabel.size()),
            crypto().OSSL_PARAM_construct_end(),
        };
        ok = kctx && crypto().EVP_KDF_derive(kctx.get(), key.data(), key.size(), params) > 0;
    }
    crypto().OPENSSL_cleanse(shared, sizeof shared);
    return ok;
}

// AES-256-GCM of `length` bytes at `in` into `out` (which may be `in`
// itself), checked against the 16-byte tag that follows the ciphertext.
bool decrypt(const std::array<unsigned char, 32>& key, const std::array<std::uint8_t, 12>& nonce,
             const unsigned char* in, std::size_t length, unsigned char* out) {
    const EVP_CIPHER* cipher = aes256gcm();
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(crypto().EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || crypto().EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) <= 0)
        return false;
    unsigned char tag[KavriCrypto::tagLength];
    std::memcpy(tag, in + length, sizeof tag);
    int n = 0;
    std::size_t done = 0;
    // EVP lengths are int: feed very large bodies in pieces.
    constexpr std::size_t chunk = 1u << 30;
    while (done < length) {
        const std::size_t piece = std::min(chunk, length - done);
        if (crypto().EVP_DecryptUpdate(ctx.get(), out + done, &n, in + done, static_cast<int>(piece)) <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) > 0 &&
           crypto().EVP_DecryptFinal_ex(ctx.get(), out + done, &n) > 0;
}

// The reply's AES key, from the session and the server's base64 public key.
bool replyKey(const KavriCrypto::Session& session, std::string_view serverPublicKeyBase64,
              std::array<unsigned char, 32>& key) {
    const auto serverKey = Base64::decode(serverPublicKeyBase64);
    return serverKey && deriveKey(session.privateKey(), *serverKey, key);
}

}  // namespace

KavriCrypto::Session::Session()
    : privateKey_(crypto().EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), crypto().EVP_PKEY_free) {
    unsigned char publicKey[32];
    std::size_t publicLength = sizeof publicKey;
    if (!privateKey_ || crypto().RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1 ||
        crypto().EVP_PKEY_get_raw_public_key(privateKey_.get(), publicKey, &publicLength) != 1 || publicLength != 32)
        throw std::runtime_error("the secure random source failed");  // not expected to happen
    ephPubBase64_ = Base64::encode(std::string_view(reinterpret_cast<const char*>(publicKey), publicLength));
    nonceBase64_ = Base64::encode(std::string_view(reinterpret_cast<const char*>(nonce_.data()), nonce_.size()));
}

std::optional<std::string> KavriCrypto::open(std::string_view body, const Session& session) {
    if (body.size() < tagLength + 1) return std::nullopt;
    return open(body, session, Deployment::current().serverPublicKey);
}

std::optional<std::string> KavriCrypto::open(std::string_view body, const Session& session,
                                             std::string_view serverPublicKeyBase64) {
    if (body.size() < tagLength + 1) return std::nullopt;
    std::string plain(body);
    if (!openInPlace(plain, session, serverPublicKeyBase64)) return std::nullopt;
    return plain;
}

bool KavriCrypto::openInPlace(std::string& body, const Session& session) {
    if (body.size() < tagLength + 1) {
        body.clear();
        return false;
    }
    return openInPlace(body, session, Deployment::current().serverPublicKey);
}

bool KavriCrypto::openInPlace(std::string& body, const Session& session, std::string_view serverPublicKeyBase64) {
    std::array<unsigned char, 32> key{};
    auto* data = reinterpret_cast<unsigned char*>(body.data());
    const bool opened = body.size() >= tagLength + 1 && replyKey(session, serverPublicKeyBase64, key) &&
                        decrypt(key, session.nonce(), data, body.size() - tagLength, data);
    crypto().OPENSSL_cleanse(key.data(), key.size());
    if (opened) {
        body.resize(body.size() - tagLength);
        return true;
    }
    // What was decrypted before the tag refused it is not to be read.
    crypto().OPENSSL_cleanse(body.data(), body.size());
    body.clear();
    return false;
}

}  // namespace kavri

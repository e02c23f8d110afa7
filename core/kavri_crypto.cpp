/*
 * Opens sealed configuration replies. A Session's constructor draws an X25519 key pair and a
 * 12-byte nonce. deriveKey() combines the session's private key with the server's public key
 * through X25519 and HKDF-SHA256 into an AES-256 key. An Opening sets up AES-256-GCM decryption
 * with that key and the session nonce. advance() decrypts in place all but the body's last 16
 * bytes as the body grows, and finish() does the rest, checks the tag, then either trims the tag
 * or wipes the body. open() and openInPlace() build an Opening and call finish() at once, so one
 * pass decrypts everything.
 */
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

// Deleters that free each OpenSSL object through the loaded library on every return path.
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
    // The static is initialised once, thread-safely. A failed fetch stays null for the process,
    // and every later derivation then fails.
    static EVP_KDF* kdf = crypto().EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* cipher = crypto().EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// Reinterprets the view for OpenSSL's unsigned-char interfaces without copying.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// X25519 of our private key with the peer's public key, then HKDF-SHA256.
bool deriveKey(EVP_PKEY* ours, std::string_view peerPublic, std::array<unsigned char, 32>& key) {
    // X25519 public keys are exactly 32 bytes. A base64 key that decodes to any other length is
    // refused before OpenSSL sees it.
    if (!ours || peerPublic.size() != 32) return false;
    Pkey theirs(crypto().EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublic), peerPublic.size()));
    if (!theirs) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(crypto().EVP_PKEY_CTX_new(ours, nullptr));
    // The shared secret is cleansed on every path out, success or failure.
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
        // A writable array because the parameter constructor takes a non-const char*. A length of
        // 0 lets OpenSSL measure the string itself.
        char digest[] = "SHA256";
        // A zero-length salt; the variable only supplies a valid pointer.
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

// The reply's AES key, from the session and the server's base64 public key.
bool replyKey(const KavriCrypto::Session& session, std::string_view serverPublicKeyBase64,
              std::array<unsigned char, 32>& key) {
    // Text that is not valid base64 fails here, before any derivation.
    const auto serverKey = Base64::decode(serverPublicKeyBase64);
    return serverKey && deriveKey(session.privateKey(), *serverKey, key);
}

}  // namespace

KavriCrypto::Session::Session()
    : privateKey_(crypto().EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), crypto().EVP_PKEY_free) {
    unsigned char publicKey[32];
    std::size_t publicLength = sizeof publicKey;
    // Throws rather than yield a session without a key or with an unfilled nonce.
    if (!privateKey_ || crypto().RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1 ||
        crypto().EVP_PKEY_get_raw_public_key(privateKey_.get(), publicKey, &publicLength) != 1 || publicLength != 32)
        throw std::runtime_error("the secure random source failed");  // not expected to happen
    ephPubBase64_ = Base64::encode(std::string_view(reinterpret_cast<const char*>(publicKey), publicLength));
    nonceBase64_ = Base64::encode(std::string_view(reinterpret_cast<const char*>(nonce_.data()), nonce_.size()));
}

std::optional<std::string> KavriCrypto::open(std::string_view body, const Session& session) {
    // Bodies under 17 bytes (a tag plus at least one byte) are refused before
    // Deployment::current() takes its lock.
    if (body.size() < tagLength + 1) return std::nullopt;
    return open(body, session, Deployment::current().serverPublicKey);
}

std::optional<std::string> KavriCrypto::open(std::string_view body, const Session& session,
                                             std::string_view serverPublicKeyBase64) {
    if (body.size() < tagLength + 1) return std::nullopt;
    // The caller's bytes stay untouched: the copy is the one decrypted in place.
    std::string plain(body);
    if (!openInPlace(plain, session, serverPublicKeyBase64)) return std::nullopt;
    return plain;
}

bool KavriCrypto::openInPlace(std::string& body, const Session& session) {
    // Keeps the same rule as finish(): any failure leaves the body empty.
    if (body.size() < tagLength + 1) {
        body.clear();
        return false;
    }
    return openInPlace(body, session, Deployment::current().serverPublicKey);
}

bool KavriCrypto::openInPlace(std::string& body, const Session& session, std::string_view serverPublicKeyBase64) {
    Opening opening(session, serverPublicKeyBase64);
    return opening.finish(body);
}

// AES-256-GCM with the reply's key and the session's nonce.
struct KavriCrypto::Opening::State {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context;
    // Never more than the body's length minus the tag, as of the last advance().
    std::size_t opened = 0;  // bytes of the body decrypted so far
    bool failed = false;
};

KavriCrypto::Opening::Opening(const Session& session) : Opening(session, Deployment::current().serverPublicKey) {}

KavriCrypto::Opening::Opening(const Session& session, std::string_view serverPublicKeyBase64)
    : state_(std::make_unique<State>()) {
    std::array<unsigned char, 32> key{};
    const EVP_CIPHER* cipher = aes256gcm();
    state_->context.reset(crypto().EVP_CIPHER_CTX_new());
    // Any failed step marks the state. advance() then does nothing, and finish() returns false and
    // wipes the body.
    state_->failed =
        !cipher || !state_->context || !replyKey(session, serverPublicKeyBase64, key) ||
        crypto().EVP_DecryptInit_ex2(state_->context.get(), cipher, key.data(), session.nonce().data(), nullptr) <= 0;
    // The key lives on only inside the cipher context; the local copy is cleansed whether setup
    // succeeded or not.
    crypto().OPENSSL_cleanse(key.data(), key.size());
}

KavriCrypto::Opening::~Opening() = default;

void KavriCrypto::Opening::advance(std::string& body) {
    // Each call decrypts from where the last one stopped, so the body may only grow and its
    // earlier bytes must not change. For example, at 20 bytes the first 4 are decrypted; at 30,
    // bytes 4 to 13.
    if (state_->failed || body.size() < tagLength) return;
    auto* data = reinterpret_cast<unsigned char*>(body.data());
    const std::size_t end = body.size() - tagLength;
    // EVP lengths are int: very large bodies go in pieces.
    constexpr std::size_t chunk = 1u << 30;
    while (state_->opened < end) {
        const std::size_t piece = std::min(chunk, end - state_->opened);
        int n = 0;
        // GCM is a stream mode: an in-place update writes exactly as many bytes as it reads, so
        // any other count is a failure.
        if (crypto().EVP_DecryptUpdate(state_->context.get(), data + state_->opened, &n, data + state_->opened,
                                       static_cast<int>(piece)) <= 0 ||
            static_cast<std::size_t>(n) != piece) {
            state_->failed = true;
            return;
        }
        state_->opened += piece;
    }
}

// Reports 0 once the state is marked failed, which finish() does on every outcome, success
// included.
std::size_t KavriCrypto::Opening::opened() const { return state_->failed ? 0 : state_->opened; }

bool KavriCrypto::Opening::finish(std::string& body, const std::function<void()>& beforeWipe) {
    bool opened = false;
    if (body.size() >= tagLength + 1) {
        // Decrypts whatever remains up to the tag.
        advance(body);
        unsigned char tag[tagLength];
        std::memcpy(tag, body.data() + body.size() - tagLength, tagLength);
        int n = 0;
        opened =
            !state_->failed && state_->opened == body.size() - tagLength &&
            crypto().EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag) > 0 &&
            crypto().EVP_DecryptFinal_ex(state_->context.get(), reinterpret_cast<unsigned char*>(body.data()), &n) > 0;
    }
    // A second finish() or advance() on the same Opening does nothing; such a finish() returns
    // false and wipes the body.
    state_->failed = true;  // once only
    if (opened) {
        // For example, a 1000-byte body leaves 984 bytes of plaintext.
        body.resize(body.size() - tagLength);
        return true;
    }
    // What was decrypted before the tag refused it is not to be read.
    if (beforeWipe) beforeWipe();
    // Cleansed before clear(), which does not zero the buffer.
    crypto().OPENSSL_cleanse(body.data(), body.size());
    body.clear();
    return false;
}

}  // namespace kavri

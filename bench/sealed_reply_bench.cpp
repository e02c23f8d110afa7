// Opening a sealed configuration reply where it was received against a bare
// AES-256-GCM decryption of the same bytes in place: the key agreement and
// derivation per reply must stay small beside the decryption itself (goal:
// within 1.5x, at least 1 GB/s for a 1 MB reply). Each side first copies the
// sealed bytes into the buffer it opens, as a reply arrives in one.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

#include "bench/bench_goal.h"
#include "core/deployment.h"
#include "core/kavri_crypto.h"
#include "platform/runtime/base64.h"
#include "testing/sealing_key.h"

using namespace kavri;

namespace {

// The plaintext is 1 << 20 = 1,048,576 random bytes, so each side reports its rate against a 1 MB
// reply.
constexpr std::size_t replySize = 1 << 20;

// One reply sealed once for both benchmarks: `session` gives the ephemeral public key and nonce it
// is sealed against, and `key` is the AES key the bare side decrypts with.
struct Fixture {
    KavriCrypto::Session session;
    std::string sealed;
    unsigned char key[32];

    Fixture() {
        // The deployment's server public key becomes the development sealing key's, and it is
        // installed before anything is sealed or opened.
        Deployment d = Deployment::builtIn();
        d.serverPublicKey = SealingKey::development().publicKeyBase64();
        Deployment::install(d);
        std::string plain(replySize, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(plain.data()), static_cast<int>(plain.size()));
        sealed = *SealingKey::development().seal(plain, session.ephPubBase64(), session.nonceBase64());

        // The reply's AES key, derived once, for the bare decryption.
        const std::string priv = *Base64::decode(SealingKey::development().privateKeyBase64());
        const std::string peer = *Base64::decode(session.ephPubBase64());
        // X25519 agreement between the development private key and the session's ephemeral public
        // key, both 32 raw bytes, gives a 32-byte shared secret.
        EVP_PKEY* ours = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                      reinterpret_cast<const unsigned char*>(priv.data()), 32);
        EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                       reinterpret_cast<const unsigned char*>(peer.data()), 32);
        EVP_PKEY_CTX* agree = EVP_PKEY_CTX_new(ours, nullptr);
        unsigned char shared[32];
        std::size_t n = sizeof shared;
        EVP_PKEY_derive_init(agree);
        EVP_PKEY_derive_set_peer(agree, theirs);
        EVP_PKEY_derive(agree, shared, &n);
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
        char digest[] = "SHA256";
        // The info is passed without its terminating NUL (sizeof info - 1). No salt is set, and
        // the output is 32 bytes, the size of `key`.
        char info[] = "kavri-config-v1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, sizeof shared),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
            OSSL_PARAM_construct_end(),
        };
        EVP_KDF_derive(kctx, key, sizeof key, params);
        // Each handle is freed in the reverse order of its creation.
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
        EVP_PKEY_CTX_free(agree);
        EVP_PKEY_free(theirs);
        EVP_PKEY_free(ours);
    }
};

Fixture& fixture() {
    // The static is built on first use, so the sealing and key derivation stay outside both timed
    // loops.
    static Fixture f;
    return f;
}

void OpenSealedReply(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Opening works in place, so each iteration opens a fresh copy; both sides pay for this
        // copy.
        std::string body = f.sealed;
        if (!KavriCrypto::openInPlace(body, f.session)) state.SkipWithError("the reply did not open");
        benchmark::DoNotOptimize(body);
    }
    // Bytes per iteration are the sealed size, so the rate counts the whole sealed buffer rather
    // than the plaintext alone.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.sealed.size()));
}

void BareAesGcmDecrypt(benchmark::State& state) {
    Fixture& f = fixture();
    // The last 16 bytes of the sealed buffer are the GCM tag. A 1,048,592-byte buffer would leave
    // 1,048,576 bytes of ciphertext.
    const std::size_t length = f.sealed.size() - 16;
    for (auto _ : state) {
        std::string body = f.sealed;
        auto* data = reinterpret_cast<unsigned char*>(body.data());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, f.key, f.session.nonce().data());
        EVP_DecryptUpdate(ctx, data, &n, data, static_cast<int>(length));
        // The tag must be set before the final step, which checks it and fails if `key` or the
        // nonce do not match the seal.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, data + length);
        if (EVP_DecryptFinal_ex(ctx, data + n, &n) <= 0) state.SkipWithError("bare decryption failed");
        EVP_CIPHER_CTX_free(ctx);
        // Trimming the tag leaves only the plaintext, as opening does.
        body.resize(length);
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.sealed.size()));
}

}  // namespace

BENCHMARK(OpenSealedReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareAesGcmDecrypt)->Unit(benchmark::kMicrosecond);

namespace {
using kavri::bench::BenchGoal;
// The CPU-time goal has a baseline, so main's paired rounds judge it on the median ratio of
// alternating runs.
const bool goals = BenchGoal::cpuTimeWithin("opening a sealed 1 MB reply within 1.5x a bare AES-GCM decryption",
                                         "OpenSealedReply", "BareAesGcmDecrypt", 1.5) &&
                   BenchGoal::counterAtLeast("opening sealed replies at 1 GB/s or more", "OpenSealedReply",
                                             "bytes_per_second", 1e9);
}  // namespace

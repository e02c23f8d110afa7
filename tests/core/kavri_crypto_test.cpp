/*
 * Tests KavriCrypto sessions and the opening of replies sealed by the test control plane. Each
 * Session carries a fresh ephemeral public key and nonce. sealedReply sends these as headers so
 * that the plane seals a body for that session. open, openInPlace and the streaming Opening must
 * agree with one another: each returns the plaintext only for an intact body, its own session, and
 * the server key of the installed deployment, and refuses everything else. Because open reads the
 * server key from the installed deployment, each test installs the plane's deployment before it
 * opens anything.
 */
#include "core/kavri_crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "core/deployment.h"
#include "core/kavri_http.h"
#include "platform/runtime/base64.h"
#include "testing/sealing_key.h"
#include "testing/test_control_plane.h"

using namespace kavri;

namespace {

// A body sealed by the test control plane for `session`, fetched over HTTPS.
std::string sealedReply(TestControlPlane& plane, const KavriCrypto::Session& session, const std::string& body) {
    // The body is stored as the subscription for token "tok", which the request below fetches from
    // /sub/tok.
    plane.setSubscription("tok", body);
    HttpRequest request;
    request.url = plane.baseURL() + "/sub/tok";
    // The plane seals for the key and nonce sent in these headers; the X-Kavri-Enc value of "1"
    // checked below marks the reply as sealed.
    request.headers = {{"X-Kavri-EphPub", session.ephPubBase64()}, {"X-Kavri-Nonce", session.nonceBase64()}};
    const auto reply = KavriHTTP::api().send(request);
    EXPECT_EQ(reply.header("X-Kavri-Enc"), "1");
    return reply.body;
}

}  // namespace

TEST(KavriCrypto, SessionsAreFreshAndWellFormed) {
    std::set<std::string> keys, nonces;
    for (int i = 0; i < 32; ++i) {
        const KavriCrypto::Session s;
        // 44 base64 characters with one '=' pad encode 32 bytes (43 significant characters carry
        // 258 bits), while 16 characters with no pad encode 16 / 4 × 3 = 12 bytes.
        EXPECT_EQ(s.ephPubBase64().size(), 44u);
        EXPECT_EQ(s.ephPubBase64().back(), '=');
        EXPECT_EQ(s.nonceBase64().size(), 16u);
        EXPECT_EQ(s.nonceBase64().find('='), std::string::npos);
        EXPECT_EQ(Base64::decode(s.nonceBase64())->size(), 12u);
        keys.insert(s.ephPubBase64());
        nonces.insert(s.nonceBase64());
    }
    // 32 distinct keys and 32 distinct nonces from 32 sessions show that each Session draws new
    // values instead of reusing earlier ones.
    EXPECT_EQ(keys.size(), 32u);
    EXPECT_EQ(nonces.size(), 32u);
}

TEST(KavriCrypto, ReplySealedByTheControlPlaneOpensOnlyWithItsOwnSessionIntact) {
    TestControlPlane plane;
    Deployment::install(plane.deployment());
    const std::string config = R"({"outbounds":[{"type":"direct","tag":"d"}]})";
    const KavriCrypto::Session session;
    const std::string sealed = sealedReply(plane, session, config);
    // Sealing adds exactly tagLength bytes, so the ciphertext is as long as the config text.
    ASSERT_EQ(sealed.size(), config.size() + KavriCrypto::tagLength);

    EXPECT_EQ(KavriCrypto::open(sealed, session), config);

    // A one-bit change in the first, middle or last byte, covering both the ciphertext and the
    // tag, must make open return nothing.
    for (std::size_t byte : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {  // ciphertext and tag
        std::string flipped = sealed;
        flipped[byte] = static_cast<char>(flipped[byte] ^ 0x01);
        EXPECT_EQ(KavriCrypto::open(flipped, session), std::nullopt) << "bit flipped in byte " << byte;
    }
    // A new Session has a different key and nonce, so the same sealed bytes must not open with it.
    EXPECT_EQ(KavriCrypto::open(sealed, KavriCrypto::Session()), std::nullopt);

    // The server key of the deployment is what the reply is opened against.
    Deployment other = plane.deployment();
    // A key from another pair, a string that is not base64, and the base64 of 31 bytes are
    // installed in turn; with each of them the intact reply must be refused.
    other.serverPublicKey = SealingKey::generate().publicKeyBase64();
    Deployment::install(other);
    EXPECT_EQ(KavriCrypto::open(sealed, session), std::nullopt);
    other.serverPublicKey = "not base64!";
    Deployment::install(other);
    EXPECT_EQ(KavriCrypto::open(sealed, session), std::nullopt);
    other.serverPublicKey = Base64::encode(std::string(31, 'k'));
    Deployment::install(other);
    EXPECT_EQ(KavriCrypto::open(sealed, session), std::nullopt);
}

TEST(KavriCrypto, BodiesShorterThanSeventeenBytesAreNeverTried) {
    TestControlPlane plane;
    Deployment::install(plane.deployment());
    const KavriCrypto::Session session;
    // A genuine seal of the empty text is the bare 16-byte tag: it would
    // authenticate, so refusing it shows no attempt was made.
    const std::string emptySeal = *plane.sealingKey().seal("", session.ephPubBase64(), session.nonceBase64());
    // The bare tag is exactly 16 bytes, which is below the 17-byte minimum, so open must refuse it
    // without trying even though it is genuine.
    ASSERT_EQ(emptySeal.size(), 16u);
    EXPECT_EQ(KavriCrypto::open(emptySeal, session), std::nullopt);
    EXPECT_EQ(KavriCrypto::open("", session), std::nullopt);

    // One byte of ciphertext is the shortest body that is tried.
    const std::string oneByte = sealedReply(plane, session, "x");
    // 17 bytes is one byte of ciphertext plus the 16-byte tag.
    ASSERT_EQ(oneByte.size(), 17u);
    EXPECT_EQ(KavriCrypto::open(oneByte, session), "x");
}

// openInPlace must give the same result as open: on success it decrypts inside the caller's
// buffer, and on refusal it leaves the string empty. Opening must reach the same outcome when the
// body arrives in pieces.
TEST(KavriCrypto, ReplyOpenedWhereItLiesAsIntoANewBufferAndWipedWhenRefused) {
    TestControlPlane plane;
    Deployment::install(plane.deployment());
    const KavriCrypto::Session session;
    const std::string config(100'000, 'c');
    const std::string sealed = sealedReply(plane, session, config);
    auto flipped = [&](std::size_t byte) {
        std::string s = sealed;
        s[byte] = static_cast<char>(s[byte] ^ 0x01);
        return s;
    };
    struct Case {
        const char* name;
        std::string body;
        const KavriCrypto::Session* session;
    };
    const KavriCrypto::Session other;
    const Case cases[] = {
        {"intact", sealed, &session},
        {"ciphertext flipped", flipped(0), &session},
        {"tag flipped", flipped(sealed.size() - 1), &session},
        {"another session", sealed, &other},
        {"the bare tag", *plane.sealingKey().seal("", session.ephPubBase64(), session.nonceBase64()), &session},
        {"one byte", sealedReply(plane, session, "x"), &session},
        {"empty", "", &session},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result of open for each case is the reference that the in-place and streamed forms
        // are compared against.
        const auto expected = KavriCrypto::open(c.body, *c.session);
        std::string body = c.body;
        const char* where = body.data();
        EXPECT_EQ(KavriCrypto::openInPlace(body, *c.session), expected.has_value());
        EXPECT_EQ(body, expected.value_or(""));
        if (expected) {
            // An unchanged data pointer shows that the plaintext was written over the sealed bytes
            // without a reallocation.
            EXPECT_EQ(body.data(), where) << "opened into another buffer";
        }
        // The same when opened as it arrives, in pieces of any size.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{16'384}}) {
            SCOPED_TRACE(piece);
            KavriCrypto::Opening opening(*c.session);
            std::string arriving;
            // The whole of the growing buffer is passed to advance after each append; finish must
            // then leave either the plaintext or an empty string in it.
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                arriving.append(c.body, at, piece);
                opening.advance(arriving);
            }
            EXPECT_EQ(opening.finish(arriving), expected.has_value());
            EXPECT_EQ(arriving, expected.value_or(""));
        }
    }
    // The original sealed string still opens, showing that every case above worked on copies.
    EXPECT_EQ(KavriCrypto::open(sealed, session), config);
}

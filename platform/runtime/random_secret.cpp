/*
 * Draws 32 bytes from OpenSSL's generator through the shared crypto library and spells each byte
 * as two lower-case hex digits, so the secret is always 64 characters long.
 */
#include "platform/runtime/random_secret.h"

#include <array>
#include <stdexcept>

#include "platform/runtime/crypto_library.h"

namespace kavri {

std::string RandomSecret::make() {
    std::array<unsigned char, 32> bytes{};
    const auto& crypto = CryptoLibrary::shared();
    if (crypto.RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes for a secret");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    // Wipes the raw bytes, so that only the returned string still holds the secret.
    crypto.OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

}  // namespace kavri

/*
 * Makes a random UUID from 16 bytes of OpenSSL's generator, sets its version and variant bits, and
 * prints it as upper-case hex groups of 8-4-4-4-12 digits.
 */
#include "platform/runtime/uuid.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "platform/runtime/crypto_library.h"

namespace kavri {

std::string Uuid::make() {
    std::array<unsigned char, 16> b{};
    if (CryptoLibrary::shared().RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("no random bytes for a UUID");
    // A top nibble of 4 marks a random (version 4) UUID; the top bits 10 in byte 8 mark the
    // standard variant.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

}  // namespace kavri

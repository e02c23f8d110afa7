/*
 * Encodes and decodes Base64 with the crypto library's EVP block functions. decode first checks
 * the length, the alphabet and where padding may stand, because the library call counts padding
 * bytes in its result.
 */
#include "platform/runtime/base64.h"

#include "platform/runtime/crypto_library.h"

namespace kavri {
namespace {

bool isAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string Base64::encode(std::string_view bytes) {
    // Four characters per three bytes, rounded up: 5 bytes give 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = CryptoLibrary::shared().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                          reinterpret_cast<const unsigned char*>(bytes.data()),
                                                          static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // With "AB=C", the "=" sits at index 2 of 4, so 2 + 2 is not below 4 and it passes;
            // any later letter is then refused because padding is already counted.
            if (i + 2 < text.size()) return std::nullopt;  // "=" only in the last two places
            ++padding;
        } else if (padding > 0 || !isAlphabet(c)) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    // Empty input is valid and decodes to nothing without calling the library.
    if (text.empty()) return out;
    const int n = CryptoLibrary::shared().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                          reinterpret_cast<const unsigned char*>(text.data()),
                                                          static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // The library returns a multiple of 3 that includes padding: "QQ==" gives 3, minus 2 padding,
    // which leaves 1 byte.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace kavri

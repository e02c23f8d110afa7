/*
 * Turns any text into a short excerpt that stays on one line. Control bytes are escaped one at a
 * time. A text longer than maxBytes is first cut back to a UTF-8 character boundary and is then
 * escaped, with its full size added after the cut.
 */
#include "platform/runtime/log_excerpt.h"

#include <cstdio>

namespace kavri {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` with its control characters written as escapes.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 intact; only C0 controls
        // and DEL are escaped.
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::string LogExcerpt::of(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return escaped(text);
    // With maxBytes 3, "abéc" (5 bytes) has é's continuation byte at text[3], so the cut moves
    // back to 2, giving "ab…(5 bytes)".
    std::size_t cut = maxBytes;
    while (cut > 0 && isContinuation(text[cut])) --cut;  // the character text[cut] starts is left out whole
    return escaped(text.substr(0, cut)) + "…(" + std::to_string(text.size()) + " bytes)";
}

std::string LogExcerpt::of(const nlohmann::json& value, std::size_t maxBytes) {
    if (value.is_string()) return of(value.get_ref<const std::string&>(), maxBytes);
    // Values other than strings are dumped compactly, and invalid UTF-8 is replaced instead of
    // throwing.
    return of(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), maxBytes);
}

}  // namespace kavri

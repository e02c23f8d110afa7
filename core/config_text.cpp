#include "core/config_text.h"

#include <cstring>

namespace kavri {
namespace {

enum class Over { nothing, depth, values };

// Counts the values of a JSON text and its nesting in one pass over its
// bytes, as a parser would meet them (an object, an array, a key, a string,
// a number, true, false, null: one value each), and stops at the first limit
// passed. It builds nothing: a configuration is read this way in a tenth of
// the time a parse takes. Bytes that are no JSON are passed over; whoever
// parses the text refuses them.
Over measure(std::string_view text) {
    std::size_t values = 0, depth = 0;
    // Whether the last byte outside a string and outside whitespace began or
    // continued a number or a word (so that its other bytes are not counted
    // again).
    bool inScalar = false;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at < end) {
        const char c = *at++;
        switch (c) {
            case '{':
            case '[':
                inScalar = false;
                if (++depth > RuRules::kMaxNesting) return Over::depth;
                if (++values > ConfigText::maxValues) return Over::values;
                break;
            case '}':
            case ']':
                inScalar = false;
                if (depth > 0) --depth;
                break;
            case '"': {
                inScalar = false;
                if (++values > ConfigText::maxValues) return Over::values;
                // The string ends at the next quote after an even number of
                // backslashes (each pair one escaped backslash).
                for (;;) {
                    const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
                    if (!quote) return Over::nothing;
                    std::size_t backslashes = 0;
                    for (const char* b = quote; b > at && b[-1] == '\\'; --b) ++backslashes;
                    at = quote + 1;
                    if (backslashes % 2 == 0) break;
                }
                break;
            }
            case ',':
            case ':':
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                inScalar = false;
                break;
            default:
                if (!inScalar) {
                    inScalar = true;
                    if (++values > ConfigText::maxValues) return Over::values;
                }
                break;
        }
    }
    return Over::nothing;
}

}  // namespace

std::optional<std::string> ConfigText::refusal(std::string_view text) {
    if (text.size() > KavriConstants::maxConfigBytes)
        return "the configuration is " + std::to_string(text.size()) + " bytes, over the limit of " +
               std::to_string(KavriConstants::maxConfigBytes);
    switch (measure(text)) {
        case Over::depth:
            return "the configuration nests deeper than " + std::to_string(RuRules::kMaxNesting) + " levels";
        case Over::values:
            return "the configuration holds more than " + std::to_string(maxValues) + " values";
        case Over::nothing:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> ConfigText::refusal(std::string_view text, std::size_t values, std::size_t nesting) {
    if (text.size() <= KavriConstants::maxConfigBytes && values <= maxValues && nesting <= RuRules::kMaxNesting)
        return std::nullopt;
    return refusal(text);
}

}  // namespace kavri

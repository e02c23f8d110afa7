#include "core/config_text.h"

#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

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
                if (++depth > KavriConstants::maxConfigNesting) return Over::depth;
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

// The events of the JSON library's parser, counted as measure() counts the
// bytes, the values inside the top-level member "_kavri_meta" (by its
// decoded name, the last of equal ones as each) apart; the first limit
// passed stops the parse.
class ReplyCount final : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Over { nothing, depth, values, metaValues, notJson };
    Over over = Over::nothing;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (!counted()) return false;
        metaNext_ = depth_ == 1 && name == "_kavri_meta";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (over == Over::nothing) over = Over::notJson;
        return false;
    }

private:
    bool stop(Over why) {
        over = why;
        return false;
    }
    // One value more; a value of the top level's member "_kavri_meta" starts
    // the block.
    bool counted() {
        if (std::exchange(metaNext_, false)) inMeta_ = true;
        if (++values_ > ConfigText::maxReplyValues) return stop(Over::values);
        if (inMeta_ && ++metaValues_ > ConfigText::maxMetaValues) return stop(Over::metaValues);
        return true;
    }
    // A value ends: the block with it, when it is the block.
    void ended() {
        if (depth_ == 1) inMeta_ = false;
    }
    bool scalar() {
        if (!counted()) return false;
        ended();
        return true;
    }
    bool open() {
        if (!counted()) return false;
        if (++depth_ > KavriConstants::maxConfigNesting) return stop(Over::depth);
        return true;
    }
    bool close() {
        --depth_;
        ended();
        return true;
    }

    std::size_t values_ = 0, metaValues_ = 0, depth_ = 0;
    bool metaNext_ = false, inMeta_ = false;
};

}  // namespace

std::optional<std::string> ConfigText::replyRefusal(std::string_view reply, bool& json) {
    ReplyCount count;
    nlohmann::json::sax_parse(reply.begin(), reply.end(), &count);
    json = count.over != ReplyCount::Over::notJson;
    switch (count.over) {
        case ReplyCount::Over::depth:
            return "the reply nests deeper than " + std::to_string(KavriConstants::maxConfigNesting) + " levels";
        case ReplyCount::Over::values:
            return "the reply holds more than " + std::to_string(maxReplyValues) + " values";
        case ReplyCount::Over::metaValues:
            return "the reply's _kavri_meta holds more than " + std::to_string(maxMetaValues) + " values";
        case ReplyCount::Over::nothing:
        case ReplyCount::Over::notJson:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> ConfigText::refusal(std::string_view text) {
    if (text.size() > KavriConstants::maxConfigBytes)
        return "the configuration is " + std::to_string(text.size()) + " bytes, over the limit of " +
               std::to_string(KavriConstants::maxConfigBytes);
    switch (measure(text)) {
        case Over::depth:
            return "the configuration nests deeper than " + std::to_string(KavriConstants::maxConfigNesting) +
                   " levels";
        case Over::values:
            return "the configuration holds more than " + std::to_string(maxValues) + " values";
        case Over::nothing:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> ConfigText::refusal(std::string_view text, std::size_t values, std::size_t nesting) {
    if (text.size() <= KavriConstants::maxConfigBytes && values <= maxValues &&
        nesting <= KavriConstants::maxConfigNesting)
        return std::nullopt;
    return refusal(text);
}

}  // namespace kavri

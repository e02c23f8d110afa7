#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/kavri_constants.h"

namespace kavri::test {

// How far reading one of them may raise a process's resident memory: the
// app and durnel hold about 16 MB at rest, and stay under 64 MB. Under a
// sanitizer, whose own memory comes on top (and which keeps freed memory
// aside), far less than a tree of a whole reply would take (300 MB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t maxReplyGrowth = 192u << 20;
#else
inline constexpr std::size_t maxReplyGrowth = 48u << 20;
#endif

// Subscription replies as long as one may be: one long text, and the
// tiniest values a reader would build a tree of, in each shape a reader may
// take its own way: (name, text). `meta` is a usable "_kavri_meta" object,
// as text. Sent as they are (not compressed), so that the server's work
// stays out of what the client is measured to take.
inline std::vector<std::pair<std::string, std::string>> longestReplies(const std::string& meta) {
    const std::size_t size = KavriConstants::maxSubscriptionReplyBytes - 4096;
    // `head`, then `item` (separated by commas) until the text is `size`
    // long, then `tail`.
    const auto filled = [&](const std::string& head, const std::string& item, const std::string& tail) {
        std::string text = head;
        text.reserve(size + tail.size());
        for (bool first = true; text.size() + item.size() + 1 + tail.size() < size; first = false) {
            if (!first) text += ',';
            text += item;
        }
        return text + tail;
    };
    // Keys of their own, one to three letters each.
    const auto keyed = [&](const std::string& head, const std::string& tail) {
        std::string text = head;
        text.reserve(size + tail.size());
        for (std::size_t i = 0; text.size() + 12 + tail.size() < size; ++i) {
            if (i) text += ',';
            std::string key;
            for (std::size_t n = i; key.empty() || n; n /= 26) key += static_cast<char>('a' + n % 26);
            text += "\"" + key + "\":{}";
        }
        return text + tail;
    };
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    return {
        {"one long text", "{\"_kavri_meta\":" + meta + ",\"x\":\"" + std::string(size - meta.size() - 40, 'a') + "\"}"},
        {"metadata of empty objects",
         filled("{\"outbounds\":[],\"_kavri_meta\":{\"x\":[", "{}", "]," + meta.substr(1) + "}")},
        {"a configuration of empty objects", filled("{\"_kavri_meta\":" + meta + ",\"x\":[", "{}", "]}")},
        {"a configuration of empty texts", filled("{\"_kavri_meta\":" + meta + ",\"x\":[", "\"\"", "]}")},
        {"a configuration of keys", keyed("{\"_kavri_meta\":" + meta + ",\"x\":{", "}}")},
        {"nested deeper than a configuration may be",
         filled("{\"_kavri_meta\":" + meta + ",\"d\":" + deep + ",\"x\":[", "{}", "]}")},
        {"after a byte-order mark", filled("\xEF\xBB\xBF{\"_kavri_meta\":" + meta + ",\"x\":[", "{}", "]}")},
        {"without metadata", filled("{\"x\":[", "{}", "]}")},
        {"cut short", filled("{\"_kavri_meta\":" + meta + ",\"x\":[", "{}", "")},
    };
}

}  // namespace kavri::test

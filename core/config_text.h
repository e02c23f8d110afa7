#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/kavri_constants.h"
#include "core/ru_rules.h"

namespace kavri {

// What a configuration text (the engine's JSON) may be, wherever one enters
// (a subscription reply, the app's pull, a start's options): at most
// KavriConstants::maxConfigBytes long, nested at most
// KavriConstants::maxConfigNesting deep, and of at most maxValues values. A
// parsed value costs tens of bytes (an empty object about 80), so a text of
// nothing but tiny values would take tens of times its length each time it
// is parsed. The subscription reply that carries one is held to the same
// nesting and to maxReplyValues before any of it is parsed into a tree.
class ConfigText {
public:
    // Objects, arrays, keys and scalars: one for every 8 bytes of the cap (a
    // configuration has one for every 10 to 20 bytes).
    static constexpr std::size_t maxValues = KavriConstants::maxConfigBytes / 8;
    // The values of a reply's "_kavri_meta" block (a few hundred at most in
    // practice), which is parsed into a tree whole: about 5 MiB at most.
    static constexpr std::size_t maxMetaValues = 1 << 16;
    // A whole subscription reply: its configuration's and its block's.
    static constexpr std::size_t maxReplyValues = maxValues + maxMetaValues;

    // Why the text is refused ("the configuration is N bytes, over the limit
    // of 4194304", "... nests deeper than 512 levels", "... holds more than
    // 524288 values"); nothing when it is taken. Read in one pass that builds
    // nothing and stops at the first limit passed; text that is no JSON is
    // not refused here (whoever parses it says so).
    static std::optional<std::string> refusal(std::string_view text);
    // The same for a text already known to hold at most `values` values
    // nested at most `nesting` deep (counted as it was written): read again
    // only when those counts pass a limit.
    static std::optional<std::string> refusal(std::string_view text, std::size_t values, std::size_t nesting);

    // Why a subscription reply (the configuration with its "_kavri_meta"
    // block) may not be parsed into a tree: it nests deeper than
    // KavriConstants::maxConfigNesting ("the reply nests deeper than 512
    // levels"), holds more than maxReplyValues values, or its block more
    // than maxMetaValues. Read with the JSON library's event parser, which
    // builds nothing and stops at the first limit passed; `json` is set to
    // whether the text is JSON at all (then the refusal is nothing).
    static std::optional<std::string> replyRefusal(std::string_view reply, bool& json);
};

}  // namespace kavri

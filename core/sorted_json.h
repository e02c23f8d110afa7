#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/kavri_constants.h"

namespace kavri {

// A JSON object written again in one pass over its text, without building
// the JSON library's tree: compact, the keys of every object sorted (the
// last of equal keys kept), "/" written as "\/", one member of the top level
// taken out. The bytes are those the library gives when it parses the text,
// erases the member, dumps the rest and every "/" is escaped; whatever the
// writer is not certain to handle so (text that is not JSON, invalid UTF-8,
// deep nesting, more values than the caller allows) it leaves to the library.
class SortedJson {
public:
    // Values (as Split counts them) beyond which a text is left to the
    // library (whose caller then refuses it before it builds a tree): in the
    // whole text, and in the member's value, the one part made a tree here.
    struct Limits {
        std::size_t values = SIZE_MAX;
        std::size_t memberValues = SIZE_MAX;
    };

    struct Split {
        std::string rest;                      // the object without the member, written as above
        std::optional<nlohmann::json> member;  // the member's value (the last of its name), when present
        // The whole text's values (objects, arrays, keys, scalars) and its
        // deepest nesting, the member's own counted: the rest holds no more.
        std::size_t values = 0, nesting = 0;
    };
    // Nesting deeper than a configuration may have is left to the library,
    // whose caller's limits then apply.
    static constexpr std::size_t maxNesting = KavriConstants::maxConfigNesting;

    // The object `text` split around its top-level member `key`; nothing
    // when the text must go through the library instead.
    static std::optional<Split> withoutMember(std::string_view text, std::string_view key, Limits limits);
    static std::optional<Split> withoutMember(std::string_view text, std::string_view key) {
        return withoutMember(text, key, Limits{});
    }

    // A text still arriving, read as it comes: await(need) returns once at
    // least `need` of its bytes are there, or the text is whole, with how many
    // are there; they stay where they are, at data(), and keep their values.
    // await() may throw to end the writing (then nothing comes of it).
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::size_t await(std::size_t need) = 0;
        virtual const char* data() const = 0;
        // The size the text is likely to reach, for the room the result
        // takes at once; 0 when not known.
        virtual std::size_t expected() const { return 0; }
    };
    // The same from a text that arrives while it is written.
    static std::optional<Split> withoutMember(Source& text, std::string_view key, Limits limits);
    static std::optional<Split> withoutMember(Source& text, std::string_view key) {
        return withoutMember(text, key, Limits{});
    }

    // The writing on a thread of its own, beside the arrival of the text (a
    // reply's body as it is received and opened): by the time the text is
    // whole, most of it is written. The thread starts with the follower, so
    // that it runs by the time the text comes. The bytes handed over stay
    // where they are, unchanged, until finish() or abandon() has returned.
    class Follower : private Source {
    public:
        Follower(std::string_view key, Limits limits);
        explicit Follower(std::string_view key) : Follower(key, Limits{}) {}
        // Abandons the writing.
        ~Follower() override;
        Follower(const Follower&) = delete;
        Follower& operator=(const Follower&) = delete;

        // The text's first `available` bytes are final, at `text` (the same
        // place each time); `expected` is the size it is likely to reach.
        void grow(const char* text, std::size_t available, std::size_t expected = 0);
        // The text is whole, its `size` bytes at `text`: waits for the
        // writing and gives what withoutMember gives for that text (written
        // on the caller's thread when the writing was abandoned).
        std::optional<Split> finish(const char* text, std::size_t size);
        // Stops the writing and waits for its end: the text is read no more
        // until finish(), and what was written of it is wiped.
        void abandon();

    private:
        struct Abandoned {};

        // The thread's side of the text.
        std::size_t await(std::size_t need) override;
        const char* data() const override;
        std::size_t expected() const override;
        void hand(const char* text, std::size_t available, std::size_t expected, bool whole);

        const std::string key_;
        const Limits limits_;
        mutable std::mutex mutex_;
        std::condition_variable changed_;  // more of the text, or its end
        // The text as handed over, under mutex_.
        const char* text_ = nullptr;
        std::size_t expected_ = 0;
        std::size_t available_ = 0;
        bool whole_ = false;
        bool abandoned_ = false;  // also when the bytes moved
        std::optional<Split> result_;  // the thread's, read once it is joined
        std::jthread thread_;          // last: it starts once the rest is there
    };
};

}  // namespace kavri

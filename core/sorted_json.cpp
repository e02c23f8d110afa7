#include "core/sorted_json.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8.h"

namespace kavri {
namespace {

// The text is not one this writer takes: the library's path decides.
struct Decline {};

// Zeros a string's bytes, all its room, in a way the compiler keeps.
void wipe(std::string& s) {
    s.resize(s.capacity());
    ::explicit_bzero(s.data(), s.size());
    s.clear();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes of a string token that end it or ask for a closer look: the
// quote, the backslash, "/" (written escaped), control characters and the
// bytes of UTF-8 sequences.
constexpr auto plainInString = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '/';
    return plain;
}();

// Of eight bytes read as one word, the high bit of each that is one of
// those set. Each test marks the first such byte exactly (a byte above it
// may be marked by its borrow as well), so the lowest mark is the first one.
std::uint64_t notPlain(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const auto zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    return zero(word ^ (ones * '"')) | zero(word ^ (ones * '\\')) | zero(word ^ (ones * '/')) |
           ((word - ones * 0x20) & ~word & highs) | (word & highs);
}

// The first byte at or after `i` and before `length` that is not plain in a
// string; `length` when there is none.
std::size_t plainRunEnd(const char* text, std::size_t i, std::size_t length) {
#if defined(__SSE2__)
    // Sixteen at a time: a signed byte under 0x20 is a control character
    // or a byte of a UTF-8 sequence.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), slash = _mm_set1_epi8('/'),
                  space = _mm_set1_epi8(0x20);
    for (; i + 16 <= length; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i marked = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, slash), _mm_cmplt_epi8(bytes, space)));
        if (const int marks = _mm_movemask_epi8(marked))
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(marks)));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (std::uint64_t word; i + 8 <= length; i += 8) {
            std::memcpy(&word, text + i, 8);
            if (const std::uint64_t marks = notPlain(word))
                return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
    }
    while (i < length && plainInString[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

// Appends `bytes` with every "/" written as "\/".
void appendEscapingSlashes(std::string& out, std::string_view bytes) {
    for (;;) {
        const auto slash = bytes.find('/');
        if (slash == std::string_view::npos) {
            out.append(bytes);
            return;
        }
        out.append(bytes.substr(0, slash));
        out.append("\\/");
        bytes.remove_prefix(slash + 1);
    }
}

// Byte order of two keys, as the library's map sorts them.
bool keyLess(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// A scalar token as the library reads and writes it.
nlohmann::json libraryValue(std::string_view token) {
    auto value = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw Decline{};
    return value;
}

// Most of a configuration goes out as it came: the writer keeps a run of
// the text that is still to be copied and extends it token by token, so
// that a stretch with nothing to change is copied at once when the run
// ends (at a change, a reordered object, the end).
class Writer {
public:
    // The text whole, or arriving from `source`: then `text` is where its
    // bytes lie and `available` how many are there so far.
    Writer(const char* text, std::size_t available, SortedJson::Source* source, std::size_t sizeHint,
           std::string_view dropped, SortedJson::Limits limits, SortedJson::Split& split)
        : text_(text), available_(available), source_(source), dropped_(dropped), limits_(limits), split_(split) {
        split_.rest.reserve(sizeHint + sizeHint / 16);
    }

    void run() {
        // A byte-order mark is passed over, as the library does.
        if (has(2) && slice(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        skipSpace();
        if (next() != '{') throw Decline{};
        counted();
        object(1, true);
        skipSpace();
        if (has(at_)) throw Decline{};
        flush();
        split_.values = values_;
        split_.nesting = nesting_;
    }

private:
    struct Member {
        std::string_view key;    // as decoded
        std::size_t begin, end;  // of `"key":value` in the output
    };
    // How to write the members of an object whose keys came as `keys`: the
    // positions of those to write, in key order.
    struct Order {
        std::vector<std::string_view> keys;
        std::vector<std::size_t> written;
    };
    static constexpr std::size_t keptOrders = 4;
    // The object open at each depth: its members, and the orders most
    // recently worked out there.
    struct Level {
        // In blocks: an object of many members grows without copies of
        // them all (the text's values are bounded, not its objects' members).
        std::deque<Member> members;
        std::vector<Order> orders;
        std::size_t nextOrder = 0;
    };

    // Whether the text has a byte at `i`: at once for what is there, else
    // once its source brings it; false past the text's end.
    bool has(std::size_t i) { return i < available_ || (source_ && more(i + 1)); }
    [[gnu::noinline]] bool more(std::size_t need) {
        available_ = source_->await(need);
        return need <= available_;
    }
    std::string_view slice(std::size_t from, std::size_t length) const { return {text_ + from, length}; }

    char next() {
        if (!has(at_)) throw Decline{};
        return text_[at_];
    }
    // Compact text has no space between its tokens: that is looked at first.
    void skipSpace() {
        if (at_ < available_ && static_cast<unsigned char>(text_[at_]) > ' ') [[likely]]
            return;
        while (has(at_) && isSpace(text_[at_])) ++at_;
    }

    // The output so far: what is written, then the pending run of the text.
    std::size_t written() const { return out().size() + (runTo_ - runFrom_); }
    // The text's bytes [from, to) go out as they are.
    void copy(std::size_t from, std::size_t to) {
        if (from != runTo_) {
            flush();
            runFrom_ = from;
        }
        runTo_ = to;
    }
    // The character at `at_` goes out as it is; `at_` moves past it.
    void copyNext() {
        copy(at_, at_ + 1);
        ++at_;
    }
    void flush() {
        if (runTo_ != runFrom_) out().append(text_ + runFrom_, runTo_ - runFrom_);
        runFrom_ = runTo_ = 0;
    }
    // Bytes of the writer's own.
    void put(std::string_view bytes) {
        flush();
        out().append(bytes);
    }
    // The output cut back to `size` bytes.
    void cut(std::size_t size) {
        flush();
        out().resize(size);
    }

    // A string token at `at_`, written out; returns its decoded text.
    std::string_view string() {
        const std::size_t open = at_;
        const std::size_t length = available_;
        const char* const text = text_;
        // Runs of bytes that need no second look go by many at a time; most
        // strings are one such run.
        const std::size_t i = plainRunEnd(text, open + 1, length);
        if (i < length && text[i] == '"') [[likely]] {
            at_ = i + 1;
            copy(open, at_);  // quotes and all
            return slice(open + 1, i - open - 1);
        }
        return otherString(i);
    }

    // The rest of a string token at `at_` whose plain run ends at `i`.
    [[gnu::noinline]] std::string_view otherString(std::size_t i) {
        const std::size_t open = at_;
        const char* const text = text_;
        bool escaped = false, wide = false, slashed = false;
        for (;;) {
            while (has(i) && plainInString[static_cast<unsigned char>(text[i])]) ++i;
            if (!has(i)) throw Decline{};
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"') break;
            if (c < 0x20) throw Decline{};
            if (c == '\\') {
                escaped = true;
                i += 2;  // the escape itself is the library's to judge
                continue;
            }
            (c == '/' ? slashed : wide) = true;  // else a byte of a UTF-8 sequence
            ++i;
        }
        at_ = i + 1;
        const std::string_view raw = slice(open + 1, i - open - 1);
        if (!escaped) {
            if (wide && !Utf8::isValid(raw)) throw Decline{};
            if (!slashed) {
                copy(open, at_);  // quotes and all
                return raw;
            }
            flush();
            out().push_back('"');
            appendEscapingSlashes(out(), raw);
            out().push_back('"');
            return raw;
        }
        nlohmann::json value = libraryValue(slice(open, at_ - open));
        flush();
        appendEscapingSlashes(out(), value.dump());
        return decoded_.emplace_back(std::move(value.get_ref<std::string&>()));
    }

    void number() {
        const std::size_t start = at_;
        bool plain = true;  // an integer the library writes back as it came
        if (text_[at_] == '-') ++at_;
        const std::size_t digits = at_;
        while (has(at_) && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::size_t count = at_ - digits;
        if (count == 0 || (count > 1 && text_[digits] == '0')) throw Decline{};
        if (count > 18) plain = false;  // may leave the 64-bit range
        if (has(at_) && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
            plain = false;
            while (has(at_) && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' || text_[at_] == 'e' ||
                                text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
        }
        const std::string_view token = slice(start, at_ - start);
        if (!plain)
            put(libraryValue(token).dump());
        else if (token == "-0")
            put("0");
        else
            copy(start, at_);
    }

    void literal(std::string_view word) {
        if (!has(at_ + word.size() - 1) || slice(at_, word.size()) != word) throw Decline{};
        copy(at_, at_ + word.size());
        at_ += word.size();
    }

    // One value more, within the limit.
    void counted() {
        if (++values_ > limits_.values) throw Decline{};
    }

    void value(std::size_t depth) {
        counted();
        skipSpace();
        const char first = next();
        if (first == '"') {  // the most common value
            string();
            return;
        }
        switch (first) {
            case '{': object(depth + 1, false); break;
            case '[': array(depth + 1); break;
            case 't': literal("true"); break;
            case 'f': literal("false"); break;
            case 'n': literal("null"); break;
            default:
                if (next() != '-' && (next() < '0' || next() > '9')) throw Decline{};
                number();
        }
    }

    void array(std::size_t depth) {
        if (depth > SortedJson::maxNesting) throw Decline{};
        nesting_ = std::max(nesting_, depth);
        copyNext();  // [
        skipSpace();
        if (next() == ']') {
            copyNext();
            return;
        }
        for (;;) {
            value(depth);
            skipSpace();
            if (next() == ']') break;
            if (next() != ',') throw Decline{};
            copyNext();
        }
        copyNext();  // ]
    }

    void object(std::size_t depth, bool top) {
        if (depth > SortedJson::maxNesting) throw Decline{};
        nesting_ = std::max(nesting_, depth);
        const std::size_t start = written();
        copyNext();  // {
        Level& level = levels_[depth - 1];  // this depth's, reused
        std::deque<Member>& members = level.members;
        members.clear();
        skipSpace();
        if (next() == '}') {
            copyNext();
            return;
        }
        std::size_t comma = 0;  // where the comma before this member stands in the text
        for (;;) {
            skipSpace();
            if (next() != '"') throw Decline{};
            const std::size_t before = written();
            if (!members.empty()) copy(comma, comma + 1);
            const std::size_t begin = written();
            const std::string_view key = string();
            counted();
            skipSpace();
            if (next() != ':') throw Decline{};
            copyNext();
            skipSpace();
            const std::size_t valueAt = at_, valuesBefore = values_;
            value(depth);
            if (top && key == dropped_) {
                if (values_ - valuesBefore > limits_.memberValues) throw Decline{};
                split_.member = libraryValue(slice(valueAt, at_ - valueAt));
                cut(before);
            } else {
                members.push_back({key, begin, written()});
            }
            skipSpace();
            if (next() == '}') break;
            if (next() != ',') throw Decline{};
            comma = at_++;
        }
        const std::size_t close = at_++;
        if (members.empty() && written() > start + 1) cut(start + 1);
        // Usually sorted already, each key once: then the output stands.
        bool ordered = true;
        for (std::size_t i = 1; i < members.size() && ordered; ++i) ordered = keyLess(members[i - 1].key, members[i].key);
        if (!ordered) reorder(start, level, orderOf(level));
        copy(close, close + 1);
    }

    // The order to write `level`'s members in. A configuration repeats the
    // same objects (its outbounds, say), so the orders worked out last at
    // this depth are kept and taken again for the same keys in the same order.
    const Order& orderOf(Level& level) {
        const std::deque<Member>& members = level.members;
        for (const Order& order : level.orders) {
            if (order.keys.size() != members.size()) continue;
            std::size_t i = 0;
            while (i < members.size() && order.keys[i] == members[i].key) ++i;
            if (i == members.size()) return order;
        }
        if (level.orders.size() < keptOrders) level.orders.emplace_back();
        Order& order = level.orders[level.nextOrder++ % keptOrders];
        order.keys.clear();
        order.keys.reserve(members.size());
        for (const Member& m : members) order.keys.push_back(m.key);
        std::vector<std::size_t>& sorted = order.written;
        sorted.resize(members.size());
        for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](std::size_t a, std::size_t b) { return keyLess(members[a].key, members[b].key); });
        // Of equal keys the last one stays, as in the library's map.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < sorted.size(); ++i)
            if (i + 1 == sorted.size() || members[sorted[i + 1]].key != members[sorted[i]].key)
                sorted[kept++] = sorted[i];
        sorted.resize(kept);
        return order;
    }

    // Rewrites the members after `start` ("{" there) in `order`. Written
    // straight from the text when the object still lies in the pending run,
    // else moved within the output. Never more bytes than the object had.
    void reorder(std::size_t start, const Level& level, const Order& order) {
        const std::size_t origin = start + 1;
        const std::size_t base = out().size();  // where the pending run would go
        // The object's bytes after its "{", as they stand.
        const char* from = nullptr;
        std::size_t length = 0;
        if (runTo_ != runFrom_ && start >= base) {
            const std::size_t open = runFrom_ + (start - base);  // the "{" in the text
            out().append(text_ + runFrom_, open + 1 - runFrom_);
            from = text_ + open + 1;
            length = runTo_ - (open + 1);
            runFrom_ = runTo_ = 0;
            out().resize(origin + length);
        } else {
            flush();
            scratch_.assign(out(), origin);
            from = scratch_.data();
            length = scratch_.size();
        }
        char* const begin = out().data() + origin;
        char* to = begin;
        for (const std::size_t i : order.written) {
            const Member& m = level.members[i];
            if (to != begin) *to++ = ',';
            std::memcpy(to, from + (m.begin - origin), m.end - m.begin);
            to += m.end - m.begin;
        }
        out().resize(origin + static_cast<std::size_t>(to - begin));
    }

    std::string& out() { return split_.rest; }
    const std::string& out() const { return split_.rest; }

    const char* text_;
    std::size_t available_;  // bytes of the text there so far
    SortedJson::Source* source_;  // what brings the rest; null when the text is whole
    std::string_view dropped_;
    const SortedJson::Limits limits_;
    SortedJson::Split& split_;
    std::size_t at_ = 0;
    std::size_t runFrom_ = 0, runTo_ = 0;  // the pending run of the text
    std::size_t values_ = 0, nesting_ = 0;  // of the text so far
    std::deque<std::string> decoded_;  // keys that held escapes, decoded
    // Sized once, so that no frame's reference moves.
    std::vector<Level> levels_ = std::vector<Level>(SortedJson::maxNesting);
    std::string scratch_;
};

}  // namespace

std::optional<SortedJson::Split> SortedJson::withoutMember(std::string_view text, std::string_view key,
                                                          Limits limits) {
    Split split;
    try {
        Writer(text.data(), text.size(), nullptr, text.size(), key, limits, split).run();
    } catch (const Decline&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return split;
}

std::optional<SortedJson::Split> SortedJson::withoutMember(Source& text, std::string_view key, Limits limits) {
    Split split;
    try {
        const std::size_t available = text.await(1);
        Writer(text.data(), available, &text, text.expected(), key, limits, split).run();
    } catch (...) {
        // A text that ends the writing may be one not to be read (a reply
        // whose seal then fails): what was written of it goes.
        wipe(split.rest);
        return std::nullopt;
    }
    return split;
}

SortedJson::Follower::Follower(std::string_view key, Limits limits) : key_(key), limits_(limits) {
    try {
        thread_ = std::jthread([this] { result_ = withoutMember(static_cast<Source&>(*this), key_, limits_); });
    } catch (const std::system_error&) {
        // No thread to be had: the text is written once whole.
    }
}

SortedJson::Follower::~Follower() { abandon(); }

std::size_t SortedJson::Follower::await(std::size_t need) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return available_ >= need || whole_ || abandoned_; });
    if (abandoned_) throw Abandoned{};
    return available_;
}

const char* SortedJson::Follower::data() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::size_t SortedJson::Follower::expected() const {
    std::lock_guard lock(mutex_);
    return expected_;
}

void SortedJson::Follower::hand(const char* text, std::size_t available, std::size_t expected, bool whole) {
    {
        std::lock_guard lock(mutex_);
        if (!text_) {
            text_ = text;
            expected_ = expected;
        }
        if (text != text_) abandoned_ = true;  // the bytes moved: not to be followed
        available_ = std::max(available_, available);
        whole_ = whole_ || whole;
    }
    changed_.notify_one();
}

void SortedJson::Follower::grow(const char* text, std::size_t available, std::size_t expected) {
    if (thread_.joinable()) hand(text, available, expected, false);
}

std::optional<SortedJson::Split> SortedJson::Follower::finish(const char* text, std::size_t size) {
    if (thread_.joinable()) {
        hand(text, size, size, true);
        thread_.join();
        // Only this thread sets the flag, and the writing is over.
        if (!abandoned_) return std::exchange(result_, std::nullopt);
    }
    // Abandoned, handed bytes that moved, or without a thread: written now.
    return withoutMember(std::string_view(text, size), key_, limits_);
}

void SortedJson::Follower::abandon() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    changed_.notify_one();
    thread_.join();
    if (result_) wipe(result_->rest);  // written in full before it was stopped
    result_.reset();
}

}  // namespace kavri

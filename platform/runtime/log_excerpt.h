#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavri {

// A value from outside (a start option, a server name from a configuration, a
// provider's error) as a log line shows it: whole when short, else its first
// bytes (never half a character) followed by "…" and its size, so that no
// input can make one line long. Line breaks and other control characters are
// escaped ("\n", "\x07"): an outside value never starts a line of its own.
class LogExcerpt {
public:
    static constexpr std::size_t defaultBytes = 120;
    // For an error text, which may quote outside values of its own.
    static constexpr std::size_t errorBytes = 400;

    // "example.org"; "aaaa…(1048576 bytes)".
    static std::string of(std::string_view text, std::size_t maxBytes = defaultBytes);
    static std::string of(const std::string& text, std::size_t maxBytes = defaultBytes) {
        return of(std::string_view(text), maxBytes);
    }
    static std::string of(const char* text, std::size_t maxBytes = defaultBytes) {
        return of(std::string_view(text), maxBytes);
    }
    // A text as its characters, anything else as its JSON text (invalid
    // UTF-8 replaced), cut as above.
    static std::string of(const nlohmann::json& value, std::size_t maxBytes = defaultBytes);
};

}  // namespace kavri

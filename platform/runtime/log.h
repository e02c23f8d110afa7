#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavri {

// The process log: one line per entry, written whole (one write) to standard
// error after the moment it was logged, in UTC to the millisecond, and after
// it the program's name when the program gave one, so that the logs of
// several programs merged still say whose each line is
// ("2024-12-10T12:00:00.123Z durnel: [Kavri] ..."); the journal collects it
// when the program runs as a service. Callers write the line's own prefix
// ("[Kavri] ", "[Kavri][hb] ", ...); captures receive the text as logged.
class Log {
public:
    static void line(std::string_view text);
    // Silences standard error (captures still receive every line).
    static void setQuiet(bool quiet);

    // Where standard error is the file `ownFile` (durnel's log, which the app
    // opens for it alone): once it holds `capBytes`, it is renamed with ".1"
    // added (replacing the one before) and a new file takes its place, so
    // that the log never holds more than twice `capBytes` (and a line).
    // False, and nothing happens, when standard error is anything else (a
    // terminal, the journal, a file it shares with the app).
    static bool rotateAt(std::uintmax_t capBytes, const std::string& ownFile);
    // durnel's cap.
    static constexpr std::uintmax_t durnelCapBytes = 8u << 20;

    // Names the program in every line written from now on: lower-case
    // letters, digits and "-" ("app", "durnel"); any other name is ignored.
    // When KAVRI_LOG_DEVICE names a device of a local run ("second"), it goes
    // before the program's name ("second-app"). Empty: no name.
    static void setProgram(std::string_view name);
    static std::string program();

    // "YYYY-MM-DDTHH:MM:SS.mmmZ" of a moment.
    static std::string stamp(std::chrono::system_clock::time_point when);
    // A written line without its leading time stamp, the program's name
    // after it and the blanks between; a line without a stamp, unchanged.
    static std::string_view withoutStamp(std::string_view written);
};

// Collects every line logged while it exists, for tests to assert on.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view exactLine) const;
    bool containsText(std::string_view fragment) const;
    std::size_t count(std::string_view fragment) const;
    // Waits (real time) until a line containing `fragment` was logged.
    bool waitForText(std::string_view fragment,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    friend class Log;
    void append(std::string_view text);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<std::string> lines_;
};

}  // namespace kavri

/*
 * Writes stamped lines to standard error and hands each logged text to every live LogCapture. One
 * mutex, sinkMutex, guards the program field, the capture list and the rotation state, so lines
 * from different threads never mix. Log::line builds its whole output first, writes it, then
 * counts those bytes toward rotation. Rotation happens only after rotateAt has recorded the file
 * that standard error writes to. The atomic quiet flag silences standard error only, never the
 * captures.
 */
#include "platform/runtime/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavri {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> list;
    return list;
}

// The program's name with its ": ", as written after the stamp.
std::string& programField() {
    static std::string field;
    return field;
}

bool programName(std::string_view name) {
    // At most 40 lower-case letters, digits or '-'; "durnel" passes, "Durnel" and "" do not, and
    // "[Kavri] x" is never taken for a program field.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The file standard error writes to, when it rotates (sinkMutex() held).
struct Rotation {
    std::string path;
    std::uintmax_t cap = 0;  // 0: no rotation
    // Bytes written since the last rotation, counted from what Log::line wrote rather than read
    // from the file.
    std::uintmax_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

Rotation& rotation() {
    static Rotation r;
    return r;
}

// Moves a full log aside and writes to a new one (sinkMutex() held). Only
// while standard error is still the file it was, so that nothing that took
// its place is moved.
void rotateIfFull() {
    Rotation& r = rotation();
    if (r.cap == 0 || r.size < r.cap) return;
    struct stat now {};
    // If standard error now refers to another file (different device or inode), rotation is
    // switched off for good instead of renaming that file.
    if (::fstat(STDERR_FILENO, &now) != 0 || now.st_dev != r.device || now.st_ino != r.inode) {
        r.cap = 0;
        return;
    }
    const std::string old = r.path + ".1";
    ::rename(r.path.c_str(), old.c_str());
    // O_TRUNC empties any file that appeared at the path in the meantime, and O_NOFOLLOW refuses a
    // symbolic link placed there.
    const int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // The old file goes on; the next full turn tries again.
        r.size = 0;
        return;
    }
    struct stat made {};
    ::fstat(fd, &made);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    r.device = made.st_dev;
    r.inode = made.st_ino;
    r.size = 0;
}

std::atomic<bool>& quietFlag() {
    // Read once, on first use: any value of KAVRI_LOG_QUIET, even an empty one, starts the log
    // quiet.
    static std::atomic<bool> quiet{std::getenv("KAVRI_LOG_QUIET") != nullptr};
    return quiet;
}

}  // namespace

std::string Log::stamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // Floors toward the earlier second before the epoch: ms = -1 gives second -1 and, below, 999
    // ms, that is 1969-12-31T23:59:59.999Z.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(((ms % 1000) + 1000) % 1000));
    return text;
}

std::string_view Log::withoutStamp(std::string_view written) {
    // 'd' matches any digit and every other character must match exactly: 25 bytes, the stamp and
    // one blank.
    static constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (written.size() < form.size()) return written;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = written[i];
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) return written;
    }
    std::string_view text = written.substr(form.size());
    // The name is dropped only when the text before the first ": " is a valid program name, so
    // "durnel: [Kavri] up" leaves "[Kavri] up".
    if (const auto end = text.find(": "); end != std::string_view::npos && programName(text.substr(0, end)))
        text.remove_prefix(end + 2);
    return text;
}

void Log::setProgram(std::string_view name) {
    std::string field;
    if (programName(name)) {
        const char* device = std::getenv("KAVRI_LOG_DEVICE");
        // Name "app" with KAVRI_LOG_DEVICE=second gives "second-app: "; an invalid device is left
        // out, and an invalid name leaves the field empty.
        field = (device && programName(device) ? std::string(device) + "-" : std::string()) + std::string(name) + ": ";
    }
    std::lock_guard lock(sinkMutex());
    programField() = std::move(field);
}

std::string Log::program() {
    std::lock_guard lock(sinkMutex());
    const std::string& field = programField();
    return field.empty() ? field : field.substr(0, field.size() - 2);
}

void Log::line(std::string_view text) {
    // Stamped before the lock is taken, so a line that waits for the lock keeps the moment it was
    // logged.
    const std::string when = stamp(std::chrono::system_clock::now());
    std::lock_guard lock(sinkMutex());
    if (!quietFlag().load()) {
        // Each line of a text that holds line breaks is stamped, so that no
        // line of the log lacks its time; a break at the end adds no line.
        std::string out;
        out.reserve(when.size() + 1 + programField().size() + text.size() + 1);
        std::string_view rest = text;
        do {
            const std::size_t end = rest.find('\n');
            out.append(when).append(" ").append(programField()).append(rest.substr(0, end)).push_back('\n');
            // "a\nb\n" yields two stamped lines; an empty text yields one stamped empty line,
            // since the body runs once.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        } while (!rest.empty());
        // One write per line where the system allows, so that processes
        // sharing a log file never interleave within a line.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Counts the bytes meant to be written, even when the write stopped short.
        rotation().size += out.size();
        rotateIfFull();
    }
    // Captures receive the unstamped text even while quiet, under sinkMutex, so a capture being
    // destroyed is never called.
    for (LogCapture* c : captures()) c->append(text);
}

void Log::setQuiet(bool quiet) { quietFlag().store(quiet); }

bool Log::rotateAt(std::uintmax_t capBytes, const std::string& ownFile) {
    struct stat st {}, own {};
    if (ownFile.empty() || ::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::stat(ownFile.c_str(), &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino)
        return false;
    std::lock_guard lock(sinkMutex());
    Rotation& r = rotation();
    r.path = ownFile;
    r.cap = capBytes;
    // The existing size counts toward the cap, so a file already past it is rotated at once below.
    r.size = static_cast<std::uintmax_t>(st.st_size);
    r.device = st.st_dev;
    r.inode = st.st_ino;
    rotateIfFull();
    return true;
}

LogCapture::LogCapture() {
    std::lock_guard lock(sinkMutex());
    captures().push_back(this);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(sinkMutex());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void LogCapture::append(std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
    changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(std::string_view exactLine) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), exactLine) != lines_.end();
}

bool LogCapture::containsText(std::string_view fragment) const { return count(fragment) > 0; }

std::size_t LogCapture::count(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
        return l.find(fragment) != std::string::npos;
    }));
}

bool LogCapture::waitForText(std::string_view fragment, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Every line collected so far is checked, so a line logged before this call also satisfies the
    // wait.
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace kavri

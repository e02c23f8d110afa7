// durnel's log never fills the disk: its file rotates at a cap, and the
// engine's output reaches it cut and rate-limited.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/engine/engine_process.h"
#include "platform/runtime/log.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Standard error goes to `file` while it exists, as durnel's does when the
// app starts it.
class StandardErrorToFile {
public:
    explicit StandardErrorToFile(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

std::uintmax_t sizeOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

TEST(LogBound, TheLogFileRotatesAtItsCapKeepingOneOldFile) {
    const test::TempDir dir;
    const auto file = dir / "durnel.log";
    constexpr std::uintmax_t cap = 64 * 1024;
    const std::string line(500, 'x');
    {
        StandardErrorToFile redirected(file);
        ASSERT_TRUE(Log::rotateAt(cap, file.string()));
        for (int i = 0; i < 2000; ++i) Log::line(line);  // about 1 MB
    }
    EXPECT_LE(sizeOf(file), cap + 1024);
    EXPECT_GT(sizeOf(dir / "durnel.log.1"), cap / 2);
    EXPECT_LE(sizeOf(dir / "durnel.log.1"), cap + 1024);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Nothing but the file and the one before it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    EXPECT_FALSE(Log::rotateAt(cap, file.string())) << "standard error is that file no more";
}

TEST(LogBound, AHundredMegabytesOfEngineOutputLeaveTheLogUnderItsCap) {
    const test::TempDir dir;
    const auto file = dir / "durnel.log";
    constexpr std::uintmax_t cap = 1 << 20;
    LogCapture log;
    {
        StandardErrorToFile redirected(file);
        ASSERT_TRUE(Log::rotateAt(cap, file.string()));
        // Short lines, then one of 10 MB.
        const std::string script = "yes 'engine: a line of output of the kind a busy engine writes' | head -c 90000000;"
                                   "head -c 10000000 /dev/zero | tr '\\0' y; echo";
        std::promise<void> ended;
        EngineProcess engine("/bin/sh", {"-c", script}, dir.path(), [&](const EngineProcess::Exit&) { ended.set_value(); });
        ASSERT_EQ(ended.get_future().wait_for(300s), std::future_status::ready);
    }
    EXPECT_LE(sizeOf(file) + sizeOf(dir / "durnel.log.1"), 2 * cap);
    EXPECT_LE(log.count("engine: "), EngineProcess::Options{}.logBudget);
    // Every line was read: those logged and those said to be left out.
    std::size_t seen = log.count("engine: ");
    for (const auto& line : log.lines())
        if (line.find("line(s) of the engine's output left out of the log") != std::string::npos)
            seen += std::stoul(line.substr(std::string("[engine] ").size()));
    // The whole short lines, then the last one cut short, joined to the long one.
    EXPECT_EQ(seen, 90000000u / 58 + 1);
}

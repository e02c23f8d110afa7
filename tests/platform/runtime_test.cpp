/*
 * Unit tests for the runtime helpers. They cover clock sleeps that a stop token can end, Task
 * ownership of a running loop, and the Spawner and BoundedWorker lifecycles with their failure
 * logging. They also cover SharedCall's joining of concurrent callers and the text helpers
 * LogExcerpt, Base64, JsonDepth and Uuid. The Log tests send standard error into a temporary file
 * through stderrLines to check stamps, whole lines and the program field.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "platform/runtime/base64.h"
#include "platform/runtime/bounded_worker.h"
#include "platform/runtime/fake_clock.h"
#include "platform/runtime/json_depth.h"
#include "platform/runtime/log.h"
#include "platform/runtime/log_excerpt.h"
#include "platform/runtime/shared_call.h"
#include "platform/runtime/spawner.h"
#include "platform/runtime/task.h"
#include "platform/runtime/uuid.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenAdvancedPastDeadline) {
    FakeClock clock;
    std::atomic<int> woke{0};
    Task t("the test loop", [&](std::stop_token st) {
        // woke is counted only when sleepFor returns true, meaning the deadline was reached rather
        // than the sleep being stopped.
        if (clock.sleepFor(5s, st)) ++woke;
    });
    // Advancing before the thread sleeps would let the sleep start from the later time and push
    // its deadline back.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(4999ms);
    // The 20 ms give a wrongly woken sleeper time to count before the check.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woke, 0);
    clock.advance(1ms);
    t.cancelAndJoin();
    EXPECT_EQ(woke, 1);
}

TEST(FakeClock, StopEndsSleepAtOnce) {
    FakeClock clock;
    std::atomic<bool> result{true};
    // A 24 h sleep that returns false right after cancelAndJoin shows the stop ended it, not the
    // clock.
    Task t("the test loop", [&](std::stop_token st) { result = clock.sleepFor(24h, st); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    t.cancelAndJoin();
    EXPECT_FALSE(result);
}

TEST(SystemClock, SleepIsCancellable) {
    std::atomic<bool> result{true};
    const auto start = std::chrono::steady_clock::now();
    Task t("the test loop", [&](std::stop_token st) { result = Clock::system().sleepFor(1h, st); });
    std::this_thread::sleep_for(20ms);
    t.cancelAndJoin();
    EXPECT_FALSE(result);
    // The 5 s bound shows the one-hour sleep was cut short by the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Task, ReplacingCancelsThePreviousLoop) {
    std::atomic<int> exits{0};
    auto loop = [&](std::stop_token st) {
        while (Clock::system().sleepFor(1h, st)) {
        }
        ++exits;
    };
    Task t("the test loop", loop);
    // Assigning the new Task cancels and joins the old loop before the assignment returns, so
    // exits is already 1.
    t = Task("the test loop", loop);
    EXPECT_EQ(exits, 1);
    t.cancelAndJoin();
    EXPECT_EQ(exits, 2);
}

TEST(Task, ARetiredLoopIsAskedToStopAndJoinedByItsNewOwner) {
    std::atomic<int> exits{0};
    std::vector<Task> retired;
    Task t("the test loop", [&](std::stop_token st) {
        while (Clock::system().sleepFor(1h, st)) {
        }
        ++exits;
    });
    // retireInto moves the running loop into the vector and leaves t inactive; clearing the vector
    // later stops and joins the loop, giving exits 1.
    t.retireInto(retired);
    EXPECT_FALSE(t.active());
    ASSERT_EQ(retired.size(), 1u);
    t.retireInto(retired);  // nothing runs: nothing is handed over
    EXPECT_EQ(retired.size(), 1u);
    retired.clear();
    EXPECT_EQ(exits, 1);
}

TEST(Task, ALoopMayEndItself) {
    std::atomic<bool> done{false}, ready{false};
    auto holder = std::make_unique<Task>();
    Task* self = holder.get();
    *self = Task("a loop that ends itself", [&, self](std::stop_token) {
        while (!ready) std::this_thread::yield();
        self->cancelAndJoin();  // from its own thread: must not deadlock
        done = true;
    });
    ready = true;
    // Polls for up to about 500 ms.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(done);
}

TEST(Spawner, DrainWaitsForAllWork) {
    Spawner spawner;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i)
        spawner.spawn("test work", [&] {
            std::this_thread::sleep_for(10ms);
            ++finished;
        });
    // drain returns true only after all eight have finished and the running count is back to zero.
    EXPECT_TRUE(spawner.drain());
    EXPECT_EQ(finished, 8);
    EXPECT_EQ(spawner.running(), 0u);
}

TEST(Spawner, StopAllCancelsSleepingWork) {
    Spawner spawner;
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 3; ++i)
        spawner.spawn("test work", [&](std::stop_token st) {
            if (!Clock::system().sleepFor(1h, st)) ++cancelled;
        });
    // stopAll stops the sleeps and waits for them, so all three are counted when it returns.
    spawner.stopAll();
    EXPECT_EQ(cancelled, 3);
}

// Work that throws ends by itself: the process goes on, the failure is
// logged with the work's name, and the work is no longer counted.
TEST(Spawner, WorkThatThrowsIsLoggedByNameAndNoLongerCounted) {
    LogCapture log;
    Spawner spawner;
    // Both overloads are covered, with and without a stop token; a thrown value of a type other
    // than std::exception is logged as an exception of no known type.
    ASSERT_TRUE(spawner.spawn("the member probe", []() -> void { throw std::runtime_error("no memory"); }));
    ASSERT_TRUE(spawner.spawn("a reply", [](std::stop_token) -> void { throw 42; }));
    EXPECT_TRUE(spawner.drain());
    EXPECT_EQ(spawner.running(), 0u);
    EXPECT_TRUE(log.containsText("[Kavri] !! the member probe failed: no memory"));
    EXPECT_TRUE(log.containsText("[Kavri] !! a reply failed: an exception of no known type"));
}

TEST(BoundedWorker, AStoppedWorkerTakesNoWorkUntilReopened) {
    BoundedWorker worker(2, 4);
    std::atomic<int> ran{0};
    // post returns false after stop() until reopen(), so only the first and third pieces of work
    // run.
    ASSERT_TRUE(worker.post([&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(worker.drain());
    worker.stop();
    // Between the stop and the next start nothing slips in.
    EXPECT_FALSE(worker.post([&](std::stop_token) { ++ran; }));
    worker.reopen();
    ASSERT_TRUE(worker.post([&](std::stop_token) { ++ran; }));
    ASSERT_TRUE(worker.drain());
    EXPECT_EQ(ran, 2);
}

TEST(BoundedWorker, WorkThatThrowsIsLoggedAndTheNextRuns) {
    LogCapture log;
    BoundedWorker worker(1, 4);
    std::atomic<bool> next{false};
    // The first piece of work throws; the second must still run on the same worker.
    ASSERT_TRUE(worker.post([](std::stop_token) -> void { throw std::runtime_error("no memory"); }));
    ASSERT_TRUE(worker.post([&](std::stop_token) { next = true; }));
    ASSERT_TRUE(worker.drain());
    EXPECT_TRUE(next);
    EXPECT_TRUE(log.containsText("[Kavri] !! queued work failed: no memory"));
}

// A thread the system refuses leaves nothing counted: waiting for the work
// and stopping it end at once, and later work runs as before.
TEST(Spawner, WorkWhoseThreadCannotStartIsNeverCountedAndIsLoggedByName) {
    LogCapture log;
    std::atomic<bool> refuse{true};
    // The thread factory throws system_error with EAGAIN while refuse is set, the same error
    // std::thread uses when the system cannot create a thread.
    Spawner spawner([&](std::function<void(std::stop_token)> body) {
        if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        return std::jthread(std::move(body));
    });
    std::atomic<int> ran{0};
    EXPECT_FALSE(spawner.spawn("test work", [&] { ++ran; }));
    EXPECT_TRUE(log.containsText("[Kavri] !! cannot start a thread: "));
    EXPECT_TRUE(log.containsText("Resource temporarily unavailable (for test work)"));
    EXPECT_EQ(spawner.running(), 0u);
    // Nothing was counted, so draining with no time to wait still succeeds.
    EXPECT_TRUE(spawner.drain(0ms));
    refuse = false;
    EXPECT_TRUE(spawner.spawn("test work", [&] { ++ran; }));
    EXPECT_TRUE(spawner.drain());
    spawner.stopAll();
    EXPECT_EQ(ran, 1);
}

// Everyone who asks while the call runs gets its result; the call runs once.
TEST(SharedCall, CallersThatComeMeanwhileShareTheCall) {
    SharedCall<int> shared;
    std::mutex m;
    std::condition_variable cv;
    bool running = false, release = false;
    int calls = 0, joined = 0;
    // The first caller runs the call and blocks inside it until release is set; running tells the
    // test the call has begun.
    auto call = [&] {
        std::unique_lock lock(m);
        ++calls;
        running = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return 42;
    };
    // Called for each caller that joins a running call instead of starting its own; the test waits
    // for four joins before releasing.
    auto onJoin = [&] {
        std::lock_guard lock(m);
        ++joined;
        cv.notify_all();
    };
    std::vector<std::optional<int>> results(5);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { results[0] = shared.run(call, {}, onJoin); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return running; });
    }
    // These four start while the first call is blocked, so all of them join it and receive its 42.
    for (int i = 1; i < 5; ++i) callers.emplace_back([&, i] { results[i] = shared.run(call, {}, onJoin); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return joined == 4; });
        release = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();
    for (const auto& r : results) EXPECT_EQ(r, 42);
    EXPECT_EQ(calls, 1);

    // A caller that stops waiting gets nothing; the next call runs anew.
    std::stop_source stop;
    release = false;
    running = false;
    std::thread owner([&] { shared.run(call, {}); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return running; });
    }
    // The quitter's onJoin stops its own token, so it gives up right after joining and gets
    // nullopt while the owner's call keeps running. The call count reaches 2 because this owner
    // ran a new call.
    std::thread quitter([&] { results[0] = shared.run(call, stop.get_token(), [&] { stop.request_stop(); }); });
    quitter.join();
    EXPECT_EQ(results[0], std::nullopt);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    owner.join();
    EXPECT_EQ(calls, 2);
}

TEST(LogExcerpt, ShortValuesWholeLongOnesCutWithTheirSize) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    // max counts bytes, and a cut value gets the whole value's size appended. "абв" is 6 bytes, so
    // a limit of 3 keeps only the 2-byte "а". Control characters are written as escapes.
    const Case cases[] = {
        {"example.org", 120, "example.org"},
        {std::string(1'000'000, 'a'), 4, "aaaa…(1000000 bytes)"},
        {"абв", 3, "а…(6 bytes)"},  // never half a character
        {"a\nb\x07", 120, "a\\nb\\x07"},  // no outside value starts a line of its own
    };
    for (const auto& c : cases) EXPECT_EQ(LogExcerpt::of(c.text, c.max), c.shown) << c.text.substr(0, 20);
    EXPECT_EQ(LogExcerpt::of(nlohmann::json(443)), "443");
    EXPECT_EQ(LogExcerpt::of(nlohmann::json("host")), "host");
    // The array serializes to "[1,2,3]", which is 7 bytes; a limit of 3 keeps "[1,".
    EXPECT_EQ(LogExcerpt::of(nlohmann::json::array({1, 2, 3}), 3), "[1,…(7 bytes)");
}

TEST(Base64, EncodesAndDecodesStrictly) {
    EXPECT_EQ(Base64::encode(""), "");
    EXPECT_EQ(Base64::encode("f"), "Zg==");
    EXPECT_EQ(Base64::encode("fo"), "Zm8=");
    EXPECT_EQ(Base64::encode("foo"), "Zm9v");
    EXPECT_EQ(Base64::decode("Zg==").value(), "f");
    EXPECT_EQ(Base64::decode("Zm8=").value(), "fo");
    EXPECT_EQ(Base64::decode("").value(), "");
    const std::string binary("\x00\xff\x10\x80", 4);
    EXPECT_EQ(Base64::decode(Base64::encode(binary)).value(), binary);
    // Rejected forms: missing padding, a newline or space, a character outside the alphabet, too
    // much padding, data after padding and padding before data.
    for (const char* bad : {"Zg=", "Zm9v\n", " Zm9v", "Zm9*", "Z===", "Zg==Zg==", "Zm=v"})
        EXPECT_FALSE(Base64::decode(bad).has_value()) << bad;
}

TEST(JsonDepth, CountsOnlyTheNestingOutsideStrings) {
    // Depth is the deepest nesting of brackets and braces, and brackets inside strings do not
    // count. In "]]][[", the closers with nothing open leave the two openers after them at depth
    // 2.
    const std::pair<std::string, std::size_t> cases[] = {
        {"42", 0},
        {"[]", 1},
        {R"({"a":[1,{"b":[]}],"c":{}})", 4},
        {R"(["[[[", "{{"])", 1},
        {R"(["a \"[[[\" b", [[]]])", 3},
        {R"(["\\", [[]]])", 3},  // an escaped backslash does not escape the quote after it
        {"]]][[", 2},
        {std::string(100'000, '['), 100'000},
    };
    for (const auto& [text, depth] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(JsonDepth::of(text), depth);
        // within holds at the exact depth and fails one below it, so a depth limit rejects only
        // text nested deeper.
        EXPECT_TRUE(JsonDepth::within(text, depth));
        if (depth > 0) {
            EXPECT_FALSE(JsonDepth::within(text, depth - 1));
        }
    }
}

TEST(Uuid, UpperCaseVersion4Text) {
    // Eight-four-four-four-twelve hexadecimal digits in capitals, with version digit 4 and a
    // variant digit from 8 to B.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const auto a = Uuid::make(), b = Uuid::make();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(Log, StampsInUtcToTheMillisecond) {
    using namespace std::chrono;
    const struct {
        sys_time<milliseconds> when;
        const char* text;
    } cases[] = {
        {sys_days{2024y / 12 / 10} + 12h + 3min + 4s + 5ms, "2024-12-10T12:03:04.005Z"},
        {sys_days{1970y / 1 / 1} + 0ms, "1970-01-01T00:00:00.000Z"},
        {sys_days{2038y / 1 / 19} + 3h + 14min + 7s + 999ms, "2038-01-19T03:14:07.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Log::stamp(c.when), c.text);
        // withoutStamp removes only a leading stamp of this exact form followed by a space; a
        // stamp later in the line, or one in another form, is left as is.
        EXPECT_EQ(Log::withoutStamp(std::string(c.text) + " [Kavri] x"), "[Kavri] x");
    }
    EXPECT_EQ(Log::withoutStamp("[Kavri] 2024-12-10T12:03:04.005Z"), "[Kavri] 2024-12-10T12:03:04.005Z");
    EXPECT_EQ(Log::withoutStamp("2024-12-10 12:03:04 [Kavri] x"), "2024-12-10 12:03:04 [Kavri] x");
}

// The lines `write` sends to standard error.
std::vector<std::string> stderrLines(const std::function<void()>& write) {
    // Points descriptor 2 at a file for the length of write and then restores the saved
    // descriptor. Quiet mode is turned off meanwhile so the lines are written.
    test::TempDir dir;
    const auto file = dir / "stderr.log";
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Quiet mode is put back as the environment variable had set it, so later tests keep their
    // setting.
    const bool wasQuiet = std::getenv("KAVRI_LOG_QUIET") != nullptr;
    Log::setQuiet(false);
    write();
    Log::setQuiet(wasQuiet);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Log, LinesFromManyThreadsReachStandardErrorWholeAndStamped) {
    const auto lines = stderrLines([] {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([t] {
                // Each thread writes lines of 2000 copies of its own letter, so any interleaving
                // of two lines would break the pattern below.
                for (int i = 0; i < 100; ++i) Log::line("[Kavri] " + std::string(2000, static_cast<char>('a' + t)));
            });
    });
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[Kavri\] ([a-h])\1{1999})");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, form)) << line;
    // 8 threads times 100 lines makes 800.
    EXPECT_EQ(lines.size(), 800u);
}

TEST(Log, EveryLineOfATextWithLineBreaksIsStamped) {
    LogCapture capture;
    const auto lines = stderrLines([] {
        // The trailing newline adds no line, so this text gives two; the empty text below gives
        // one empty stamped line.
        Log::line("[Qt] first\nsecond\n");
        Log::line("");
        Log::line("[Kavri] a\n\nb");
    });
    const std::vector<std::string> texts = {"[Qt] first", "second", "", "[Kavri] a", "", "b"};
    ASSERT_EQ(lines.size(), texts.size());
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .*)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], stamp)) << lines[i];
        EXPECT_EQ(Log::withoutStamp(lines[i]), texts[i]) << lines[i];
    }
    EXPECT_TRUE(capture.contains("[Qt] first\nsecond\n"));  // captures get the text as logged
}

// Each line names its program after the stamp, and a local run's second
// device before it; the system's own text follows unchanged.
TEST(Log, LinesNameTheirProgram) {
    struct Case {
        const char* device;  // KAVRI_LOG_DEVICE, or none
        const char* program;
        std::string field;
    } cases[] = {
        {nullptr, "durnel", "durnel: "},
        {"second", "app", "second-app: "},
        {nullptr, "Not A Name", ""},
        {"two words", "app", "app: "},
        {nullptr, "", ""},
    };
    // A null shared_ptr with a deleter works as a scope guard: the variable and the program name
    // are reset even when an ASSERT returns early.
    const std::shared_ptr<void> restore(nullptr, [](void*) {
        ::unsetenv("KAVRI_LOG_DEVICE");
        Log::setProgram("");
    });
    for (const auto& c : cases) {
        if (c.device)
            ::setenv("KAVRI_LOG_DEVICE", c.device, 1);
        else
            ::unsetenv("KAVRI_LOG_DEVICE");
        Log::setProgram(c.program);
        LogCapture capture;
        const auto lines = stderrLines([] { Log::line("[Kavri][hb] beat\nsecond: line"); });
        ASSERT_EQ(lines.size(), 2u) << c.program;
        // The prefix skipped is the width of one stamp, whatever its digits. After it come the
        // expected program field and then the text.
        EXPECT_EQ(lines[0].substr(std::string_view("2024-12-10T12:03:04.005Z ").size()), c.field + "[Kavri][hb] beat");
        EXPECT_EQ(Log::withoutStamp(lines[0]), "[Kavri][hb] beat") << lines[0];
        // The second line's own "second: " text must survive withoutStamp when a program field
        // comes before it.
        if (!c.field.empty()) {
            EXPECT_EQ(Log::withoutStamp(lines[1]), "second: line") << lines[1];
        }
        EXPECT_TRUE(capture.contains("[Kavri][hb] beat\nsecond: line"));
    }
}

TEST(Log, CaptureSeesWholeLines) {
    LogCapture capture;
    Log::line("[Kavri] >> старт");
    Log::line("[Kavri][hb] beat");
    EXPECT_TRUE(capture.contains("[Kavri] >> старт"));
    EXPECT_EQ(capture.count("[Kavri]"), 2u);
    // The text is already captured, so the 10 ms wait succeeds at once.
    EXPECT_TRUE(capture.waitForText("beat", 10ms));
}
